// The HART pass-through of the HART input module: its two HART steps (the request, "#AAHTA",
// and the poll for the answer, "#AAHTR"), the decoding of an answer into the frame buffer,
// the error callback and the operations of the HART blocks.
#include "platform/io/sbus/sbus_hart.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/ce_base.h"
#include "platform/io/sbus/sbus_classes.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/sbus/sbus_io.h"

namespace {

constexpr uint32_t kRequestTimeoutMs = 65;
constexpr uint32_t kLongAnswerTimeoutMs = 80;
constexpr int kShortReply = 4;

SbusHart& hart(SbusModule* m) { return m->data.ai.hart; }
bool is_hart(const SbusModule* m) { return m && m->kind == SBUS_KIND_94Q62; }

int build_request(SbusBus* bus, SbusModule* m);
int build_poll(SbusBus* bus, SbusModule* m);

// The cyclic analog read is where a HART exchange leaves the module's program, and comes back.
int back_to_analog(SbusModule* m) {
  int read = sbus_find_step(m, sbus_build_ai_read);
  if (read >= 0) m->current_step = read;
  return 2;
}

// The analog read of the HART module: as any 8-channel read, then the next step by the HART
// state, so that an exchange adds at most one transaction to each module turn.
int parse_hart_ai(SbusBus* bus, SbusModule* m, int received) {
  int r = sbus_parse_ai(bus, m, received);
  if (r < 0) return r;
  int next = -1;
  switch (hart(m).state) {
    case HART_STATE_QUEUED: next = sbus_find_step(m, build_request); break;
    case HART_STATE_ACCEPTED:
    case HART_STATE_POLLING: next = sbus_find_step(m, build_poll); break;
    default: break;
  }
  if (next < 0) return back_to_analog(m);
  m->current_step = next;
  return 2;
}

// "#AAHTA", channel, preambles, delimiter, the address (one byte, or five with bit 7 of the
// delimiter), the command, then the data as hexadecimal pairs and CR.
int build_request(SbusBus* bus, SbusModule* m) {
  SbusHart& h = hart(m);
  const uint8_t* f = h.frame;
  const int a = sbus_address(m);
  const unsigned ch = h.channel & 7u;
  int n = f[1] & 0x80
              ? sbus_format(bus, "#%02XHTA%02X%02X%02X%02X%02X%02X%02X%02X%02X", a, ch, f[0], f[1],
                            f[2], f[3], f[4], f[5], f[6], f[7])
              : sbus_format(bus, "#%02XHTA%02X%02X%02X%02X%02X", a, ch, f[0], f[1], f[2], f[7]);
  // At most 255 data bytes: the request stays well inside the buffer.
  for (int i = 0; i < f[8] && n + 3 < SBUS_BUFFER; ++i)
    n += snprintf(bus->request + n, size_t(SBUS_BUFFER - n), "%02X", unsigned(f[HART_HEAD + i]));
  if (n + 1 < SBUS_BUFFER) bus->request[n++] = '\r';
  bus->request[n] = '\0';
  h.send_time = GetTickCount();
  sbus_set_reply_timeout(kRequestTimeoutMs);
  return n;
}

// ">" and four characters: taken; "?AA": refused. Either way the exchange goes on from the
// analog read.
int parse_request(SbusBus* bus, SbusModule* m, int n) {
  const char* r = bus->reply;
  if (n == 6 && r[0] == '>' && r[5] == '\r') hart(m).state = HART_STATE_ACCEPTED;
  else if (n == 4 && r[0] == '?' && r[3] == '\r') hart(m).state = HART_STATE_REFUSED;
  else return -1;
  sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS);
  return back_to_analog(m);
}

int build_poll(SbusBus* bus, SbusModule* m) {
  SbusHart& h = hart(m);
  h.state = HART_STATE_POLLING;
  // A poll's reply is short until it says it is a long answer.
  sbus_set_reply_length(&m->steps[m->current_step], kShortReply);
  return sbus_format(bus, "#%02XHTR%01X\r", sbus_address(m), h.channel & 7u);
}

// The answer text behind ">LLLL": preambles ("FF" each), delimiter, the address (five bytes
// with bit 7 of the delimiter, else one), then command, byte count, status and data. False
// when it is not whole hexadecimal pairs, too short, or more than the frame buffer holds.
bool decode_answer(SbusHart& h, const char* text, int length) {
  int f = 0;
  while (f < length && (text[f] == 'F' || text[f] == 'f')) ++f;
  const int rest = length - f;
  if (rest <= 0 || rest % 2 != 0) return false;
  uint8_t bytes[SBUS_BUFFER / 2];
  const int count = rest / 2;
  for (int i = 0; i < count; ++i) {
    uint32_t v;
    if (!sbus_hex(text + f + 2 * i, 2, &v)) return false;
    bytes[i] = uint8_t(v);
  }
  const int address = bytes[0] & 0x80 ? 5 : 1;
  const int tail = count - 1 - address;  // command, byte count, status and data
  if (tail < 2 || 7 + tail > HART_FRAME_SIZE) return false;
  std::memset(h.frame, 0, sizeof h.frame);
  h.frame[0] = uint8_t(std::min(f / 2, 255));
  h.frame[1] = bytes[0];
  std::memcpy(h.frame + 2, bytes + 1, size_t(address));
  std::memcpy(h.frame + 7, bytes + 1 + address, size_t(tail));
  return true;
}

// An answer that cannot be used ends the exchange with -1 and the program goes back to its
// analog read; polling on would replace the state the application may already have seen.
int answer_unusable(SbusModule* m) {
  hart(m).state = HART_STATE_NO_ANSWER;
  sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS);
  return back_to_analog(m);
}

// The poll's reply, decided by its length: not yet, the module's error number, nothing to
// answer, or the answer (a long one is collected within this transaction).
int parse_poll(SbusBus* bus, SbusModule* m, int n) {
  SbusHart& h = hart(m);
  const char* r = bus->reply;
  const bool cr = r[n - 1] == '\r';
  if (r[0] == '>' && n == 5 && cr) {
    if (GetTickCount() - h.send_time > h.answer_timeout) h.state = HART_STATE_NO_ANSWER;
    return back_to_analog(m);
  }
  if (r[0] == '?' && (n == 8 || n == 9) && cr) {
    // The decimal number from the 6th character.
    int value = 0, i = 5;
    const bool negative = r[i] == '-';
    if (negative) ++i;
    if (i >= n - 1) return -1;
    for (; i < n - 1; ++i) {
      if (r[i] < '0' || r[i] > '9') return -1;
      value = value * 10 + (r[i] - '0');
    }
    h.error = int16_t(negative ? -value : value);
    h.state = HART_STATE_MODULE_ERROR;
    return 1;
  }
  if (r[0] == '?' && n == 4 && cr) {
    h.state = HART_STATE_IDLE;
    sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS);
    return 1;
  }
  if (r[0] != '>' || n <= 5) return -1;
  // ">", the answer's length L (4 hexadecimal digits), L - 2 characters of text, CR. L comes
  // from the module: an answer longer than the reply buffer can never be whole.
  uint32_t length;
  if (!sbus_hex(r + 1, 4, &length)) return -1;
  const uint32_t whole = length + 4;
  SbusStep& step = m->steps[m->current_step];
  if (!cr) {
    if (whole > uint32_t(SBUS_BUFFER - 1) || uint32_t(n) >= whole) return answer_unusable(m);
    // The rest is still arriving: the reception goes on without a new request.
    sbus_set_reply_length(&step, int(whole));
    sbus_set_reply_timeout(kLongAnswerTimeoutMs);
    bus->awaiting = 1;
    bus->deadline = GetTickCount() + kLongAnswerTimeoutMs;
    return 0;
  }
  if (n <= 9) return -1;
  sbus_set_reply_length(&step, kShortReply);
  if (uint32_t(n) != whole || !decode_answer(h, r + 5, n - 6)) return answer_unusable(m);
  h.state = HART_STATE_READY;
  sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS);
  return 1;
}

// A transaction of the module failed: while its data is not valid the module is offline.
void on_failure(SbusBus*, SbusModule* m, int) {
  if (!sbus_data_valid(m)) hart(m).state = HART_STATE_OFFLINE;
}

}  // namespace

void sbus_hart_add_steps(SbusModule* m) {
  sbus_cyclic(m, sbus_build_ai_read, parse_hart_ai, 34);
  // Their replies vary in length: each is complete at its CR.
  SbusStep* s = sbus_add_cyclic_step(m, build_request, parse_request);
  sbus_set_reply_length(s, kShortReply);
  if (s) s->until_cr = 1;
  s = sbus_add_cyclic_step(m, build_poll, parse_poll);
  sbus_set_reply_length(s, kShortReply);
  if (s) s->until_cr = 1;
  sbus_set_error_callback(m, on_failure);
}

int hart_send_request(SbusModule* m, int channel, const HartRequest* request) {
  if (!is_hart(m)) return -1;
  if (channel < 0 || channel > 7) return -2;
  if (!request) return -4;
  if (request->preambles < 5 || request->preambles > 20) return -3;
  SbusHart& h = hart(m);
  if (h.state > 0) return -5;
  if (!sbus_data_valid(m)) return -6;
  h.channel = uint8_t(channel);
  std::memset(h.frame, 0, sizeof h.frame);
  std::memcpy(h.frame, request, size_t(HART_HEAD + request->count));
  h.answer_timeout = HART_ANSWER_TIMEOUT_MS;
  h.state = HART_STATE_QUEUED;
  return 1;
}

int hart_read_reply(SbusModule* m, const uint8_t** out) {
  if (!is_hart(m)) return -1;
  if (!out) return -2;
  SbusHart& h = hart(m);
  if (h.state <= 0) return -4;
  if (h.state != HART_STATE_READY) return -3;
  if (!sbus_data_valid(m)) return -5;
  *out = h.frame;
  h.state = HART_STATE_IDLE;
  return 1;
}

int hart_read_state(SbusModule* m) {
  if (!is_hart(m)) return HART_STATE_NO_MODULE;
  SbusHart& h = hart(m);
  const int state = h.state == HART_STATE_MODULE_ERROR ? h.error : h.state;
  if (h.state < 0) h.state = HART_STATE_IDLE;
  return state;
}

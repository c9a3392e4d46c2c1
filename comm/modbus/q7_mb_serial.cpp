// Modbus RTU and ASCII master transport on a serial port of the serial layer. Frames are
// built as RTU frames; ASCII is encoded while sending and decoded while receiving. The
// answer's length is predicted from its first three bytes, so nothing past it is read.
#include <cstring>

#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"
#include "platform/com_port.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// Characters of an ASCII frame taken per step: a whole frame and its framing.
constexpr int kAsciiPerStep = 2 * Q7MB_FRAME_SIZE + 8;

bool ascii(const Q7MbNode* n) { return (n->serial_mode & Q7MB_SM_ASCII) != 0; }

int hex_value(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

int serial_open(Q7MbNode* n, const Q7MbSrcNode& src) {
  int is_ascii = 0;
  const char* text = q7mb_serial_text(src.text, &is_ascii);
  int port = q7mb_settings_port(text);
  if (port < 1 || port > COM_MAX_PORT || !Q7Mb_GetSwitchState()->com_enabled[port])
    return Q7MB_ST_LINK_ERROR;
  com_init_port(&n->com);
  if (!com_open(&n->com, text)) return Q7MB_ST_LINK_ERROR;
  n->serial_mode = is_ascii ? Q7MB_SM_ASCII : 0;
  return Q7MB_ST_IDLE;
}

void serial_close(Q7MbNode* n) {
  if (com_is_open(&n->com)) com_close(&n->com);
  n->serial_mode = 0;
}

void serial_check(Q7MbNode*) {}

void serial_send(Q7MbNode* n, const Q7MbSrcNode&) {
  if (!com_is_open(&n->com) || n->length < 3) return;
  com_purge_rx(&n->com);  // whatever waits belongs to no request of ours
  bool queued;
  if (ascii(n)) {
    char text[2 * Q7MB_FRAME_SIZE + 8];
    int k = 0;
    text[k++] = ':';
    uint16_t body = uint16_t(n->length - 2);  // the CRC's place carries no ASCII byte
    uint8_t sum = 0;
    for (uint16_t i = 0; i < body; ++i) {
      text[k++] = kHex[n->frame[i] >> 4];
      text[k++] = kHex[n->frame[i] & 15];
      sum = uint8_t(sum + n->frame[i]);
    }
    uint8_t lrc = uint8_t(-sum);
    text[k++] = kHex[lrc >> 4];
    text[k++] = kHex[lrc & 15];
    text[k++] = '\r';
    text[k++] = '\n';
    queued = com_send(&n->com, k, text) == k;
  } else {
    queued = com_send(&n->com, n->length, n->frame) == n->length;
  }
  if (!queued) return;  // the ring is full: again next cycle
  n->state = Q7MB_ST_SENT;
  n->done = n->length = 0;
  n->serial_mode &= ~(Q7MB_SM_HALF_IN | Q7MB_SM_HALF_OUT | 0xFu);
}

// After the first three bytes: the answer's length, or the head is dropped.
void predict(Q7MbNode* n) {
  uint16_t len = q7mb_rtu_answer_length(n->frame);
  if (len && ascii(n)) --len;
  if (len == 0 || len > Q7MB_FRAME_SIZE) {
    n->done = 0;  // garbage: dropped three bytes at a time
    return;
  }
  n->length = len;
}

void receive_rtu(Q7MbNode* n) {
  for (;;) {
    uint16_t want = n->length ? uint16_t(n->length - n->done) : uint16_t(3 - n->done);
    int got = com_recv(&n->com, want, n->frame + n->done);
    if (got <= 0) return;
    n->done = uint16_t(n->done + got);
    if (n->length == 0 && n->done == 3) predict(n);
    if (n->length && n->done >= n->length) {
      n->state = Q7MB_ST_COMPLETE;
      return;
    }
  }
}

void receive_ascii(Q7MbNode* n) {
  n->lrc = 1;
  for (int i = 0; i < kAsciiPerStep; ++i) {
    uint8_t ch;
    if (com_recv(&n->com, 1, &ch) != 1) return;
    if (ch == ':') {  // a new frame begins: what came before is dropped
      n->done = n->length = 0;
      n->serial_mode &= ~(Q7MB_SM_HALF_IN | 0xFu);
      continue;
    }
    int v = hex_value(ch);
    if (v < 0) continue;  // CR, LF and noise
    if (!(n->serial_mode & Q7MB_SM_HALF_IN)) {
      n->serial_mode = (n->serial_mode & ~0xFu) | Q7MB_SM_HALF_IN | uint32_t(v);
      continue;
    }
    uint8_t byte = uint8_t((n->serial_mode & 0xFu) << 4 | uint32_t(v));
    n->serial_mode &= ~(Q7MB_SM_HALF_IN | 0xFu);
    if (n->done >= Q7MB_FRAME_SIZE) n->done = n->length = 0;
    n->frame[n->done++] = byte;
    if (n->length == 0 && n->done == 3) predict(n);
    if (n->length && n->done >= n->length) {
      n->state = Q7MB_ST_COMPLETE;
      return;
    }
  }
}

void serial_receive(Q7MbNode* n, const Q7MbSrcNode&) {
  if (!com_is_open(&n->com)) return;
  if (ascii(n)) receive_ascii(n);
  else receive_rtu(n);
}

}  // namespace

const Q7MbTransport q7mb_serial_transport = {serial_open, serial_close, serial_check,
                                             serial_send, serial_receive, 0};

// The GSM modem driver's state machine. Every operation takes the modem (busy, operation)
// at its step 0 and gives it back with step 0, so one step counter serves them all.
#include "fblib/gsm_modem.h"

#include <cstdio>
#include <cstring>

#include "host/ce_base.h"
#include "platform/report.h"

namespace {

constexpr int kContexts = 1;  // one modem for the whole system
GsmContext g_contexts[kContexts];

// The PIN the SIM last refused: not sent again until GSM_OPEN's PIN input differs from it
// (three wrong PINs lock a SIM). Kept across a close, so that opening again does not retry it.
char g_refused_pin[GSM_PIN_SIZE];

constexpr char kEscapeChar = 0x1B;
constexpr char kCtrlZ = 0x1A;
constexpr uint32_t kSignalPeriod = 5000;

uint32_t since(uint32_t stamp) { return GetTickCount() - stamp; }

void start_wait(GsmContext* c, uint16_t timeout, uint16_t silence) {
  c->timeout = timeout;
  c->silence = silence;
  c->receiving = 0;
  c->stamp = GetTickCount();
  c->received = 0;
  c->reply[0] = 0;
}

void take(GsmContext* c, uint8_t operation, uint32_t owner) {
  c->busy = 1;
  c->operation = operation;
  c->owner = owner;
  c->step = 0;
}

void release(GsmContext* c) {
  c->busy = 0;
  c->operation = GSM_OP_NONE;
  c->owner = 0;
  c->step = 0;
  c->waiting = 0;
  c->tries = 0;
}

// Wipes a buffer that held the PIN.
void wipe(char* p, size_t n) {
  volatile char* v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

bool pin_ok(const char* pin) {
  size_t n = strnlen(pin, GSM_PIN_SIZE);
  if (n < 4 || n > 8) return false;
  for (size_t i = 0; i < n; ++i)
    if (pin[i] < '0' || pin[i] > '9') return false;
  return true;
}

// A decimal number at p (at most three digits), -1 when there is none.
int small_number(const char* p) {
  int v = -1;
  for (int k = 0; k < 4 && *p >= '0' && *p <= '9'; ++k, ++p) v = (v < 0 ? 0 : v * 10) + (*p - '0');
  return v;
}

// Enters a new-message notice. With 8 waiting, the oldest makes way for the new one; that
// is reported once until the ring has room again.
void notice(GsmContext* c, int index) {
  if (index < 0 || index > 254) return;  // the ring holds index + 1 in a byte
  uint8_t entry = uint8_t(index + 1);
  if (c->count < GSM_RING_SIZE) {
    c->ring[(c->read_pos + c->count) % GSM_RING_SIZE] = entry;
    c->count++;
    return;
  }
  int dropped = c->ring[c->read_pos] - 1;
  c->ring[c->read_pos] = entry;
  c->read_pos = uint8_t((c->read_pos + 1) % GSM_RING_SIZE);
  if (!c->ring_full_reported) {
    c->ring_full_reported = 1;
    platform_report("GSM: 8 new SMS are waiting; the notice of SIM message %d made way for a "
                    "newer one (that message stays on the SIM)", dropped);
  }
}

// Every "+CMTI: <storage>,<index>" of the reply.
void scan_notices(GsmContext* c) {
  for (const char* p = strstr(c->reply, "+CMTI:"); p; p = strstr(p + 1, "+CMTI:")) {
    const char* comma = p;
    while (*comma && *comma != ',' && *comma != '\r' && *comma != '\n') ++comma;
    if (*comma == ',') notice(c, small_number(comma + 1));
  }
}

// Finds the PDU of a "+CMGR:" reply: the length after the second ',' and the hexadecimal
// line that follows (past empty lines and notices). 0 when the PDU is there whole and decodes.
int parse_message(GsmContext* c) {
  const char* p = strstr(c->reply, "+CMGR:");
  if (!p) return -1;
  const char* line_end = p + strcspn(p, "\r\n");
  const char* comma = nullptr;
  for (const char* q = p; q < line_end && !comma; ++q)
    if (*q == ',') comma = q;  // the first ','
  if (comma) {
    const char* second = nullptr;
    for (const char* q = comma + 1; q < line_end && !second; ++q)
      if (*q == ',') second = q;
    comma = second;
  }
  if (!comma) return -1;
  int length = small_number(comma + 1);
  if (length < 0) return -1;
  const char* q = line_end;
  for (;;) {
    while (*q == '\r' || *q == '\n') ++q;
    if (std::strncmp(q, "+CMTI:", 6) != 0) break;
    q += strcspn(q, "\r\n");
  }
  int hex = int(strcspn(q, "\r\n"));
  int n = gsm_hex_to_bytes(q, hex, c->pdu, GSM_PDU_SIZE);
  // The modem's length counts the message without its service-centre part: the line must
  // hold exactly that many bytes after it.
  if (n < 1 || n != 1 + c->pdu[0] + length) return -1;
  return gsm_decode_deliver(c->pdu, n, &c->message) == 0 ? 0 : -1;
}

}  // namespace

int32_t gsm_open(int port) {
  GsmContext* c = &g_contexts[0];
  if (com_is_open(&c->port)) return 1;
  if (port < 1 || port > COM_MAX_PORT) return 0;
  std::memset(c, 0, sizeof *c);
  com_init_port(&c->port);
  char settings[32];
  snprintf(settings, sizeof settings, "COM%d:115200,N,8,1", port);
  if (!com_open(&c->port, settings)) {
    std::memset(c, 0, sizeof *c);
    return 0;
  }
  com_purge_rx(&c->port);
  c->operation = GSM_OP_NONE;
  return 1;
}

void gsm_close(int32_t token) {
  GsmContext* c = gsm_context(token);
  if (!c) return;
  com_close(&c->port);
  wipe(c->pin, sizeof c->pin);
  std::memset(c, 0, sizeof *c);
}

int32_t gsm_get_open() { return com_is_open(&g_contexts[0].port) ? 1 : 0; }

GsmContext* gsm_context(int32_t token) {
  if (token < 1 || token > kContexts) return nullptr;
  GsmContext* c = &g_contexts[token - 1];
  return com_is_open(&c->port) ? c : nullptr;
}

void gsm_set_pin(GsmContext* c, const char* pin, int n) {
  char now[GSM_PIN_SIZE] = {};
  if (pin && n > 0) std::memcpy(now, pin, size_t(n < GSM_PIN_SIZE - 1 ? n : GSM_PIN_SIZE - 1));
  if (n >= GSM_PIN_SIZE) now[0] = 0;  // longer than any PIN: none
  if (std::strcmp(now, c->pin) != 0) {
    std::memcpy(c->pin, now, sizeof now);
    c->sim_reported = 0;
  }
  wipe(now, sizeof now);
}

void gsm_poll(GsmContext* c) {
  if (c->ready && (!c->signal_read || since(c->signal_stamp) > kSignalPeriod)) gsm_signal_step(c);
  if (!c->ready) gsm_init_step(c);
  gsm_listen_step(c);
}

int gsm_command(GsmContext* c, const char* text, uint16_t timeout, uint16_t silence,
                const char* expected, int tries) {
  if (!c->waiting) {
    size_t n = strnlen(text, GSM_COMMAND_SIZE);
    char line[GSM_COMMAND_SIZE + 2];
    std::memcpy(line, text, n);
    // A PDU ends with its Ctrl-Z; a command line with a carriage return.
    if (n == 0 || text[n - 1] != kCtrlZ) line[n++] = '\r';
    int queued = com_send(&c->port, int(n), line);
    wipe(line, sizeof line);
    if (queued != int(n)) return GSM_PENDING;  // the ring is full: again at the next call
    c->sent += uint32_t(n);
    c->waiting = 1;
    c->tries++;
    start_wait(c, timeout, silence);
    return GSM_PENDING;
  }
  int r = gsm_check_reply(c, expected);
  if (r == GSM_PENDING) return GSM_PENDING;
  if (r == GSM_TIMEOUT && c->tries < tries) {
    c->waiting = 0;
    return GSM_PENDING;
  }
  c->tries = 0;
  c->waiting = 0;
  return r;
}

int gsm_check_reply(GsmContext* c, const char* expected) {
  int r = gsm_receive(c);
  if (r == 0) return GSM_PENDING;
  if (r == 4) return GSM_TIMEOUT;
  scan_notices(c);
  return std::strstr(c->reply, expected) ? GSM_EXPECTED : GSM_OTHER;
}

int gsm_receive(GsmContext* c) {
  char chunk[128];
  int got = 0;
  // What is waiting, at most a reply's worth per call; what does not fit is dropped.
  while (got < GSM_REPLY_SIZE) {
    int n = com_recv(&c->port, int(sizeof chunk), chunk);
    if (n <= 0) break;
    got += n;
    for (int i = 0; i < n; ++i) {
      if (chunk[i] == 0 || c->received >= GSM_REPLY_SIZE - 1) continue;
      c->reply[c->received++] = chunk[i];
    }
    c->reply[c->received] = 0;
  }
  if (got > 0) {
    c->receiving = 1;
    c->stamp = GetTickCount();
    return 0;
  }
  if (!c->receiving) return since(c->stamp) >= c->timeout ? 4 : 0;
  if (since(c->stamp) < c->silence) return 0;
  if (c->received == 2 && c->reply[0] == '\r' && c->reply[1] == '\n') {
    // A bare line end: the reply has not started yet.
    c->receiving = 0;
    c->received = 0;
    c->reply[0] = 0;
    return 0;
  }
  return 1;
}

int gsm_init_step(GsmContext* c) {
  struct Command {
    const char* text;
    uint16_t timeout, silence;
  };
  static constexpr Command kSteps[10] = {
      {"AT", 500, 100},        {"AT&F", 1000, 100},      {"ATE0", 500, 50},
      {"AT+CPIN?", 500, 50},   {nullptr, 5000, 100},     {"AT+CLIP=1", 500, 50},
      {"AT+CMEE=1", 500, 50},  {"AT+CMGF=0", 500, 50},   {"AT+CPMS=\"SM\",\"SM\",\"SM\"", 500, 50},
      {"AT+CNMI=2,1", 500, 50},
  };
  if (c->busy && c->operation != GSM_OP_INIT) return 0;
  if (!c->busy) take(c, GSM_OP_INIT, 0);

  auto fail = [c](int status) {
    c->status = status;
    release(c);
    return -1;
  };
  int step = c->step;
  if (step > 9) return fail(-4);
  int r;
  if (step == 4) {
    // The PIN, once: a refused one is not sent again until the input changes.
    if (!c->waiting) {
      if (!pin_ok(c->pin) || std::strcmp(c->pin, g_refused_pin) == 0) {
        if (!c->sim_reported) {
          c->sim_reported = 1;
          platform_report(pin_ok(c->pin)
                              ? "GSM: the SIM asks for its PIN; the PIN it refused is not sent "
                                "again until GSM_OPEN's PIN input changes"
                              : "GSM: the SIM asks for its PIN and GSM_OPEN's PIN input is not "
                                "4 to 8 digits");
        }
        return fail(-3);
      }
      snprintf(c->command, sizeof c->command, "AT+CPIN=\"%s\"", c->pin);
    }
    r = gsm_command(c, c->command, kSteps[4].timeout, kSteps[4].silence, "OK", 1);
    if (c->waiting) wipe(c->command, sizeof c->command);  // queued: no copy stays here
    if (r == GSM_PENDING) return 0;
    if (r == GSM_OTHER) {
      std::memcpy(g_refused_pin, c->pin, sizeof g_refused_pin);
      c->sim_reported = 1;
      platform_report("GSM: the SIM refused the PIN; it is not sent again until GSM_OPEN's PIN "
                      "input changes");
    }
    if (r != GSM_EXPECTED) return fail(-3);
    c->step = 5;
    return 0;
  }

  r = gsm_command(c, kSteps[step].text, kSteps[step].timeout, kSteps[step].silence, "OK", 3);
  if (r == GSM_PENDING) return 0;
  if (r != GSM_EXPECTED) return fail(step == 0 ? -1 : step == 3 ? -2 : -4);
  if (step == 3) {
    bool wants_pin = std::strstr(c->reply, "SIM PIN") != nullptr;
    if (!wants_pin && !std::strstr(c->reply, "READY")) {
      // A PUK, no SIM, or an answer without the SIM's state: a PIN sent now could count as
      // a wrong PUK.
      if (!c->sim_reported) {
        c->sim_reported = 1;
        platform_report("GSM: the SIM is neither ready nor asking for its PIN (locked or "
                        "missing)");
      }
      return fail(-2);
    }
    c->step = uint8_t(wants_pin ? 4 : 5);
    return 0;
  }
  if (step == 7) c->text_mode = 0;
  if (step < 9) {
    c->step = uint8_t(step + 1);
    return 0;
  }
  release(c);
  c->ready = 1;
  c->status = 0;
  c->signal_read = 0;  // a first reading at once
  return 1;
}

int gsm_signal_step(GsmContext* c) {
  if (!c->ready) return 0;
  if (c->busy && c->operation != GSM_OP_SIGNAL) return 0;
  if (!c->busy) take(c, GSM_OP_SIGNAL, 0);
  auto end = [c]() {
    release(c);
    c->signal_read = 1;
    c->signal_stamp = GetTickCount();
    return 1;
  };
  if (c->step == 1) return end();  // the reading of the last call
  int r = gsm_command(c, "AT+CSQ", 1000, 100, "OK", 1);
  if (r == GSM_PENDING) return 0;
  if (r == GSM_EXPECTED) {
    if (const char* p = std::strstr(c->reply, "+CSQ:")) {
      p += 5;
      while (*p == ' ') ++p;
      int v = small_number(p);
      if (v >= 0 && v <= 99) c->signal = uint8_t(v);
    }
    c->step = 1;
    return 0;
  }
  if (r == GSM_TIMEOUT) {
    // A modem that no longer answers is initialised anew.
    c->ready = 0;
    c->signal = 0;
    c->status = -1;
  }
  return end();
}

void gsm_listen_step(GsmContext* c) {
  if (!c->ready) return;
  if (c->busy && c->operation != GSM_OP_LISTEN) return;
  if (!c->busy) {
    take(c, GSM_OP_LISTEN, 0);
    start_wait(c, 1000, 650);
    c->step = 1;
    return;
  }
  if (gsm_check_reply(c, "") != GSM_PENDING) release(c);
}

int gsm_send_sms(GsmContext* c, uint32_t owner, const char* number, const uint8_t* text,
                 int length, int coding) {
  if (!c->ready) return c->status != 0 ? -10 : 0;
  if (c->busy && (c->operation != GSM_OP_SEND || c->owner != owner)) return 0;
  if (!c->busy) take(c, GSM_OP_SEND, owner);
  auto failed = [c](int step) {
    if (step == 2) {
      // The modem may still show its prompt: the escape leaves it without sending.
      char esc = kEscapeChar;
      com_send(&c->port, 1, &esc);
    }
    release(c);
    return -step;
  };
  int r;
  switch (c->step) {
    case 0:
      r = gsm_command(c, "AT+CMGF=0", 500, 50, "OK", 3);
      if (r == GSM_PENDING) return 0;
      if (r != GSM_EXPECTED) return failed(0);  // 0: tried again from the start
      c->step = 1;
      return 0;
    case 1: {
      int n = gsm_encode_submit(number, coding, text, length, c->pdu, GSM_PDU_SIZE);
      if (n < 2) return failed(1);
      c->pdu_length = uint16_t(n);
      snprintf(c->command, sizeof c->command, "AT+CMGS=%d", n - 1);
      c->step = 2;
      return 0;
    }
    case 2:
      r = gsm_command(c, c->command, 1000, 500, ">", 3);
      if (r == GSM_PENDING) return 0;
      if (r != GSM_EXPECTED) return failed(2);
      c->step = 3;
      return 0;
    case 3:
      gsm_bytes_to_hex(c->pdu, c->pdu_length, c->command);
      c->command[2 * c->pdu_length] = kCtrlZ;
      c->command[2 * c->pdu_length + 1] = 0;
      c->step = 4;
      return 0;
    case 4:
      r = gsm_command(c, c->command, 30000, 10, "+CMGS", 1);
      if (r == GSM_PENDING) return 0;
      if (r != GSM_EXPECTED) return failed(4);
      c->step = 5;
      return 0;
    default:
      release(c);
      return 1;
  }
}

int gsm_read_sms(GsmContext* c, uint32_t owner, int entry) {
  if (!c->ready) return -1;
  if (c->busy && (c->operation != GSM_OP_READ || c->owner != owner)) return -1;
  if (entry <= 0 || entry > 255) return -3;
  if (!c->busy) {
    take(c, GSM_OP_READ, owner);
    snprintf(c->command, sizeof c->command, "AT+CMGR=%d", entry - 1);
    c->step = 1;
    return 0;
  }
  int r;
  if (c->step == 1) {
    r = gsm_command(c, c->command, 5000, 500, "+CMGR", 3);
    if (r == GSM_PENDING) return 0;
    if (r != GSM_EXPECTED || parse_message(c) != 0) {
      release(c);
      return -2;
    }
    snprintf(c->command, sizeof c->command, "AT+CMGD=%d", entry - 1);
    c->step = 2;
    return 0;
  }
  r = gsm_command(c, c->command, 5000, 50, "OK", 3);
  if (r == GSM_PENDING) return 0;
  release(c);
  if (r != GSM_EXPECTED) return -2;  // not deleted: read again
  gsm_ring_drop(c, entry);
  return 1;
}

void gsm_abandon(GsmContext* c, int operation, uint32_t owner) {
  if (!c || !c->busy || c->operation != operation || c->owner != owner) return;
  if (operation == GSM_OP_SEND && (c->step == 2 || c->step == 3)) {
    char esc = kEscapeChar;
    com_send(&c->port, 1, &esc);
  }
  release(c);
}

int gsm_ring_next(const GsmContext* c) { return c->count > 0 ? c->ring[c->read_pos] : 0; }

bool gsm_ring_holds(const GsmContext* c, int entry) {
  for (int k = 0; k < c->count; ++k)
    if (c->ring[(c->read_pos + k) % GSM_RING_SIZE] == entry) return true;
  return false;
}

void gsm_ring_drop(GsmContext* c, int entry) {
  if (c->count == 0 || c->ring[c->read_pos] != entry) return;
  c->count--;
  if (c->count > 0) c->read_pos = uint8_t((c->read_pos + 1) % GSM_RING_SIZE);
  c->ring_full_reported = 0;
}

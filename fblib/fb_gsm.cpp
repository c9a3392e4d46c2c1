// The SMS blocks: GSM_OPEN drives the modem driver every cycle, GSM_SEND_SMS sends one
// message per rising edge of SEND, GSM_READ_SMS hands over received messages one at a time.
// Instance data holds flags, numbers and the driver's token; it is copied in and out, since
// an instance may lie at any byte offset.
#include "fblib/fb_gsm.h"

#include <cstring>

#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"
#include "fblib/gsm_modem.h"
#include "host/codepage.h"
#include "platform/report.h"

namespace {

struct OpenState {
  uint8_t open;
  uint8_t spare[3];
  int32_t context;  // the driver's token
};
static_assert(sizeof(OpenState) == 8);

struct SendState {
  uint32_t sender;   // this instance's number, 1..
  uint8_t pending;
  uint8_t previous;  // SEND of the last call
  uint8_t coding;    // 0 7-bit, 8 UCS-2
  uint8_t length;    // characters of text
  char number[GSM_MAX_DIGITS + 4];
  uint8_t text[2 * GSM_MAX_UCS2 > GSM_MAX_SEPTETS ? 2 * GSM_MAX_UCS2 : GSM_MAX_SEPTETS];
  uint8_t spare[200 - 8 - (GSM_MAX_DIGITS + 4) - GSM_MAX_SEPTETS];
};
static_assert(sizeof(SendState) == 200);

struct ReadState {
  uint8_t reading;
  uint8_t entry;   // the ring entry being read
  uint8_t coding;  // of the last message handed over
  uint8_t tries;   // failed reads of this entry
  uint32_t reader;
  uint8_t spare[196];
};
static_assert(sizeof(ReadState) == 204);

// Block numbers only rise, so that an instance that goes never hands its number to another
// one that still runs.
uint32_t g_next_sender;
uint32_t g_next_reader;
uint32_t g_send_owner;  // the sender that holds the modem for sending, 0 none

constexpr int kReadTries = 3;  // a message that fails this often is left on the SIM

uint32_t next_number(uint32_t* counter) {
  if (++*counter == 0) ++*counter;
  return *counter;
}

template <class T> T load(const void* instance) {
  T s;
  std::memcpy(&s, instance, sizeof s);
  return s;
}
template <class T> void store(void* instance, const T& s) { std::memcpy(instance, &s, sizeof s); }

void set_int(Q7Database* db, uint32_t i, int16_t v) {
  if (uint8_t* p = fb::p16(db, i)) std::memcpy(p, &v, 2);
}
void set_byte(Q7Database* db, uint32_t i, uint8_t v) {
  if (uint8_t* p = fb::p8(db, i)) *p = v;
}

uint32_t answer(int command, uint32_t size) {
  if (command == Q7FB_INSTANCE_SIZE) return size;
  return command == Q7FB_CHECK_ARGS ? 1 : 0;
}

GsmContext* open_context() { return gsm_context(gsm_get_open()); }

// GSM_SEND_SMS: the text of TEXT as it will be sent; false when CODEPAGE names a code page
// this system does not know.
bool prepare_text(const Q7String* text, int32_t codepage, SendState* s) {
  const char* chars = text ? Q7Str_Text(text) : "";
  int n = text ? text->length : 0;
  if (codepage != 0) {
    uint16_t wide[GSM_MAX_UCS2];
    int count = ce_codepage_to_wide(uint32_t(codepage), chars, uint32_t(n), wide, GSM_MAX_UCS2);
    if (count < 0) return false;
    for (int k = 0; k < count; ++k) {
      s->text[2 * k] = uint8_t(wide[k] >> 8);
      s->text[2 * k + 1] = uint8_t(wide[k]);
    }
    s->coding = GSM_CODING_UCS2;
    s->length = uint8_t(count);
    return true;
  }
  // The characters that fit one message once mapped to the 7-bit alphabet.
  uint8_t septets[GSM_MAX_SEPTETS];
  int taken = 0;
  gsm_latin1_to_septets(reinterpret_cast<const uint8_t*>(chars), n, septets, GSM_MAX_SEPTETS,
                        &taken);
  std::memcpy(s->text, chars, size_t(taken));
  s->coding = GSM_CODING_7BIT;
  s->length = uint8_t(taken);
  return true;
}

// GSM_READ_SMS: a received text as the application gets it, at most `max` bytes. A code page
// converts both codings (TEXT does not say which one came); without one, 7-bit text is
// Latin-1 and UCS-2 text the controller's code page.
int deliver_text(const GsmDeliver& m, int32_t codepage, char* out, int max) {
  if (m.coding != GSM_CODING_7BIT && m.coding != GSM_CODING_UCS2) return 0;
  if (codepage != 0 || m.coding == GSM_CODING_UCS2) {
    int n = ce_wide_to_codepage(uint32_t(codepage), m.text, m.length, out, uint32_t(max));
    if (n >= 0) return n;
  }
  return gsm_wide_to_latin1(m.text, m.length, reinterpret_cast<uint8_t*>(out), max);
}

}  // namespace

namespace fbh {

// GSM_OPEN (EN, PORT, PIN, READY, SIGNAL, STATUS).
FB_HANDLER(gsm_open) {
  if (command == Q7FB_INSTANCE_INIT) {
    if (instance_data) store(instance_data, OpenState{});
    return 0;
  }
  if (command == Q7FB_HOT_RESTART || command == Q7FB_INSTANCE_EXIT) {
    if (!instance_data) return 0;
    OpenState s = load<OpenState>(instance_data);
    // A warm start after the driver had ended finds no open context: the block opens anew.
    if (command == Q7FB_INSTANCE_EXIT && s.open) gsm_close(s.context);
    if (command == Q7FB_INSTANCE_EXIT || !gsm_context(s.context)) store(instance_data, OpenState{});
    return 0;
  }
  if (command != Q7FB_RUN) return answer(command, sizeof(OpenState));
  if (!instance_data) return 0;
  auto in = [&](int k) { return fb::word(args, k); };
  OpenState s = load<OpenState>(instance_data);
  GsmContext* c = s.open ? gsm_context(s.context) : nullptr;
  if (s.open && !c) s = OpenState{};  // closed by another GSM_OPEN
  const Q7String* pin = fb::string(db, in(2));
  bool en = fb::get_bool(db, in(0));
  if (en && !s.open) {
    int32_t token = ::gsm_open(fb::get_dint(db, in(1)));
    if ((c = gsm_context(token))) {
      s.open = 1;
      s.context = token;
    } else {
      set_int(db, in(5), -5);
    }
  } else if (!en && s.open && !c->busy) {
    gsm_close(s.context);
    s = OpenState{};
    c = nullptr;
    set_int(db, in(5), 0);
  }
  if (c) {
    gsm_set_pin(c, pin ? Q7Str_Text(pin) : "", pin ? pin->length : 0);
    set_int(db, in(5), int16_t(c->status));
    gsm_poll(c);
  }
  fb::set_bool(db, in(3), c && c->ready);
  set_byte(db, in(4), c ? c->signal : 0);
  store(instance_data, s);
  return 0;
}

// GSM_SEND_SMS (SEND, NUMBER, TEXT, CODEPAGE, STATUS).
FB_HANDLER(gsm_send_sms) {
  if (command == Q7FB_INSTANCE_INIT) {
    if (!instance_data) return 0;
    SendState s{};
    s.sender = next_number(&g_next_sender);
    store(instance_data, s);
    return 0;
  }
  if (command == Q7FB_HOT_RESTART) {
    if (!instance_data) return 0;
    SendState s = load<SendState>(instance_data);
    // A number from before the driver started again could be handed out anew.
    if (s.sender == 0 || s.sender > g_next_sender) {
      s.sender = next_number(&g_next_sender);
      s.pending = 0;
    }
    store(instance_data, s);
    return 0;
  }
  if (command == Q7FB_INSTANCE_EXIT) {
    if (!instance_data) return 0;
    SendState s = load<SendState>(instance_data);
    if (s.sender != 0 && g_send_owner == s.sender) {
      gsm_abandon(open_context(), GSM_OP_SEND, s.sender);
      g_send_owner = 0;
    }
    return 0;
  }
  if (command != Q7FB_RUN) return answer(command, sizeof(SendState));
  if (!instance_data) return 0;
  auto in = [&](int k) { return fb::word(args, k); };
  SendState s = load<SendState>(instance_data);
  bool send = fb::get_bool(db, in(0));
  bool rising = send && !s.previous;
  s.previous = send ? 1 : 0;
  if (rising && !s.pending) {
    const Q7String* number = fb::string(db, in(1));
    int n = number ? number->length : 0;
    if (!number || !gsm_number_ok(Q7Str_Text(number), n)) {
      set_int(db, in(4), -6);  // empty, or not a number this driver sends to
      store(instance_data, s);
      return 0;
    }
    std::memset(s.number, 0, sizeof s.number);
    std::memcpy(s.number, Q7Str_Text(number), size_t(n));
    if (!prepare_text(fb::string(db, in(2)), fb::get_dint(db, in(3)), &s)) {
      set_int(db, in(4), -7);  // a code page this system cannot convert
      store(instance_data, s);
      return 0;
    }
    s.pending = 1;
    set_int(db, in(4), 1);
  }
  if (s.pending) {
    GsmContext* c = open_context();
    if (!c) {
      set_int(db, in(4), -5);
      s.pending = 0;
      if (g_send_owner == s.sender) g_send_owner = 0;
    } else if (g_send_owner != 0 && g_send_owner != s.sender) {
      set_int(db, in(4), 2);
    } else {
      g_send_owner = s.sender;
      int rc = ::gsm_send_sms(c, s.sender, s.number, s.text, s.length, s.coding);
      set_int(db, in(4), rc == 1 ? 4 : rc == 0 ? 3 : rc == -10 ? int16_t(c->status) : -7);
      if (rc != 0) {
        s.pending = 0;
        g_send_owner = 0;
      }
    }
  }
  store(instance_data, s);
  return 0;
}

// GSM_READ_SMS (EN, CODEPAGE, NEW, NUMBER, TEXT).
FB_HANDLER(gsm_read_sms) {
  if (command == Q7FB_INSTANCE_INIT || command == Q7FB_HOT_RESTART) {
    if (!instance_data) return 0;
    ReadState s = command == Q7FB_HOT_RESTART ? load<ReadState>(instance_data) : ReadState{};
    s.reading = 0;
    if (s.reader == 0 || s.reader > g_next_reader) s.reader = next_number(&g_next_reader);
    store(instance_data, s);
    return 0;
  }
  if (command == Q7FB_INSTANCE_EXIT) {
    if (instance_data) gsm_abandon(open_context(), GSM_OP_READ, load<ReadState>(instance_data).reader);
    return 0;
  }
  if (command != Q7FB_RUN) return answer(command, sizeof(ReadState));
  if (!instance_data) return 0;
  GsmContext* c = open_context();
  if (!c) return 0;
  auto in = [&](int k) { return fb::word(args, k); };
  ReadState s = load<ReadState>(instance_data);
  if (fb::get_bool(db, in(2))) fb::set_bool(db, in(2), false);
  if (fb::get_bool(db, in(0)) && !s.reading) {
    if (int entry = gsm_ring_next(c)) {
      s.reading = 1;
      s.entry = uint8_t(entry);
      s.tries = 0;
    }
  }
  bool mine = c->busy && c->operation == GSM_OP_READ && c->owner == s.reader;
  if (s.reading && !mine && !gsm_ring_holds(c, s.entry)) s.reading = 0;  // read by another
  if (s.reading) {
    int rc = ::gsm_read_sms(c, s.reader, s.entry);
    if (rc == 1) {
      const GsmDeliver& m = c->message;
      if (Q7String* number = fb::string(db, in(3)))
        fb::set_chars(number, m.number, uint32_t(strnlen(m.number, sizeof m.number)));
      if (Q7String* text = fb::string(db, in(4))) {
        char out[256];
        int n = deliver_text(m, fb::get_dint(db, in(1)), out, text->capacity);
        fb::set_chars(text, out, uint32_t(n));
      }
      fb::set_bool(db, in(2), true);
      s.coding = m.coding;
      s.reading = 0;
    } else if (rc == -2 || rc == -3) {
      if (++s.tries >= kReadTries) {
        platform_report("GSM: SIM message %d could not be read or deleted %d times; it is left "
                        "on the SIM", s.entry - 1, kReadTries);
        gsm_ring_drop(c, s.entry);
        s.reading = 0;
      }
    }
  }
  store(instance_data, s);
  return 0;
}

}  // namespace fbh

// The slot kinds, the digital, analog-output and analog-input module classes, their command
// builders and reply parsers, and the steps several classes share. The bridge and
// multi-function classes are in sbus_class_mixed.cpp, the counter classes in
// sbus_class_counter.cpp, the HART steps of the HART input module in sbus_hart.cpp.
#include "platform/io/sbus/sbus_classes.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/ce_base.h"
#include "platform/io/sbus/sbus_class_counter.h"
#include "platform/io/sbus/sbus_class_mixed.h"
#include "platform/io/sbus/sbus_hart.h"

namespace {

constexpr int16_t kRangeCode = -1;  // TT: the module's range code
constexpr int16_t kNoCheck = -2;

struct Kind {
  const char* name;
  SbusClassId cls;
  SbusClass make;
  int16_t tt_check;  // TT the configuration check expects
  int16_t tt_write;  // TT the configuration write sends
  uint8_t format;    // FF
};

using C = SbusClassId;
constexpr Kind kKinds[SBUS_KINDS] = {
    {"94329", C::Do, sbus_class_do, 0, 0, 0},                         // 0: 16 DO
    {"94345", C::Dio8, sbus_class_dio8, 0, 0, 0},                     // 1: 8 DI + 8 DO
    {"94592", C::Dio8, sbus_class_dio8, 0, 0, 0},                     // 2
    {"94395", C::Ao4, sbus_class_ao4, kRangeCode, kRangeCode, 0x00},  // 3: 4 AO
    {"94362", C::Ai, sbus_class_ai, kRangeCode, kRangeCode, 0x02},    // 4: 8 AI
    {"94362D5", C::Ai, sbus_class_ai, kRangeCode, kRangeCode, 0x02},  // 5
    {"94362K", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},    // 6: 10 or 20 AI
    {"94415", C::Ai, sbus_class_ai, kRangeCode, kRangeCode, 0x02},    // 7
    {"94216", C::Di, sbus_class_di, 0, 0, 0},                         // 8: 16 DI
    {"94143", C::Di, sbus_class_di, 0, 0, 0},                         // 9: 32 DI
    {"94314", C::Dio16, sbus_class_dio16, 0, 0, 0},                   // 10: 16 DI + 16 DO
    {"94362SF", C::Ai, sbus_class_ai, kRangeCode, kRangeCode, 0x02},  // 11
    {"94415K", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},    // 12: 10 AI
    {"94452T", C::Ao8, sbus_class_ao8, 0x00, 0x00, 0x00},             // 13: 8 AO
    {"94452T", C::Ao8, sbus_class_ao8, 0x00, 0x00, 0x00},             // 14: with open wire
    {"94452F", C::Ao8, sbus_class_ao8, 0x3F, 0x00, 0x00},             // 15
    {"94326", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},     // 16: 8 AI + 8 DO
    {"94354", C::Bridge, sbus_class_bridge, kNoCheck, 0x00, 0x02},    // 17
    {"94235", C::Ai, sbus_class_ai, kRangeCode, kRangeCode, 0x02},    // 18: 4 AI
    {"94293", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},     // 19: 7 AI
    {"94152", C::Dio4, sbus_class_dio4, 0, 0, 0},                     // 20: 4 DI + 4 DO
    {"94965", C::Do, sbus_class_do, 0, 0, 0},                         // 21: 8 DO
    {"94261", C::Do, sbus_class_do, 0, 0, 0},                         // 22
    {"94524", C::Do, sbus_class_do, 0, 0, 0},                         // 23
    {"94325", C::Do, sbus_class_do, 0, 0, 0},                         // 24
    {"94634", C::Do, sbus_class_do, 0, 0, 0},                         // 25
    {"94362A", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},    // 26: 8 or 16 AI
    {"94395T", C::Ao8, sbus_class_ao8, 0x00, 0x00, 0x00},             // 27: 4 AO
    {"94395T", C::Ao8, sbus_class_ao8, 0x00, 0x00, 0x00},             // 28: with open wire
    {"94539K", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},    // 29: 10 AI
    {"94452M", C::Ao8, sbus_class_ao8, 0x00, 0x00, 0x00},             // 30: 8 AO
    {"94452M2", C::Ao8, sbus_class_ao8, 0x00, 0x00, 0x00},            // 31
    {"94164N", C::Multi, sbus_class_multi, 0x00, 0x00, 0x02},         // 32
    {"94164N", C::Multi, sbus_class_multi, 0x00, 0x00, 0x02},         // 33: with open wire
    {"94539S", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},    // 34: 8 AI
    {"94596", C::Cnt2, sbus_class_cnt2, 0x51, 0x51, 0x00},            // 35: 2 frequencies
    {"94596", C::Cnt2, sbus_class_cnt2, 0x50, 0x50, 0x00},            // 36: 2 counters
    {"94361", C::Cnt8, sbus_class_cnt8, 0x00, 0x00, 0x02},            // 37: 8 frequencies
    {"94361", C::Cnt8, sbus_class_cnt8, 0x00, 0x00, 0x02},            // 38: 8 counters
    {"94361", C::Cnt8, sbus_class_cnt8, 0x00, 0x00, 0x02},            // 39: 4 counters
    {"94415N", C::AiRange, sbus_class_ai_range, 0x00, 0x00, 0x02},    // 40: 8 AI
    {"94Q62", C::Ai, sbus_class_ai, kRangeCode, kRangeCode, 0x02},    // 41: 8 AI + HART
    {"94526", C::Do, sbus_class_do, 0, 0, 0},                         // 42: 32 DO
    {"94914", C::Do, sbus_class_do, 0, 0, 0},                         // 43: 16 DO
};

const Kind& kind_of(const SbusModule* m) { return kKinds[m->kind < SBUS_KINDS ? m->kind : 0]; }

// ---- the data of a reply ---------------------------------------------------------------------

int reply_length(const SbusModule* m) { return m->steps[m->current_step].reply_length; }

// The input ranges of a module's set-up: the next channel and the codes.
struct Ranges {
  uint8_t* next;
  uint8_t* codes;
};

bool input_ranges(SbusModule* m, Ranges* out) {
  switch (kind_of(m).cls) {
    case C::AiRange: *out = {&m->data.air.range_next, m->data.air.range}; return true;
    case C::Bridge: *out = {&m->data.br.range_next, m->data.br.range}; return true;
    case C::Multi: *out = {&m->data.mu.range_next, m->data.mu.range}; return true;
    default: return false;
  }
}

// ---- the digital classes --------------------------------------------------------------------

int build_do_write(SbusBus* bus, SbusModule* m) {
  const uint32_t out = m->data.dig.out;
  const int a = sbus_address(m);
  switch (m->kind) {
    case SBUS_KIND_94345: case SBUS_KIND_94592: case SBUS_KIND_94965: case SBUS_KIND_94261:
    case SBUS_KIND_94524: case SBUS_KIND_94325: case SBUS_KIND_94634:
      return sbus_format(bus, "@%02X%02X\r", a, unsigned(out & 0xFF));
    case SBUS_KIND_94526:
      return sbus_format(bus, "@%02X%04X%04X\r", a, unsigned(out >> 16), unsigned(out & 0xFFFF));
    // Its four outputs are one hexadecimal digit: the bits above them are not its.
    case SBUS_KIND_94152: return sbus_format(bus, "@%02X%01X\r", a, unsigned(out & 0x0F));
    default: return sbus_format(bus, "@%02X%04X\r", a, unsigned(out & 0xFFFF));
  }
}

int build_di_read(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02X\r", sbus_address(m)); }

// '>' and the input word as 4 or 8 hexadecimal digits.
int parse_di(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  uint32_t word;
  if (!sbus_hex(bus->reply + 1, reply_length(m) - 2, &word)) return -1;
  m->data.dig.in = word;
  m->status |= SBUS_DATA_VALID;
  return 1;
}

// '>', the outputs' state, then the input word; the two fields are of one width.
int parse_dio(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  int width = (reply_length(m) - 2) / 2;
  uint32_t outputs, inputs;
  if (width < 1 || !sbus_hex(bus->reply + 1, width, &outputs) ||
      !sbus_hex(bus->reply + 1 + width, width, &inputs))
    return -1;
  m->data.dig.in = inputs;
  m->status |= SBUS_DATA_VALID;
  return 1;
}

// ---- the analog-output classes --------------------------------------------------------------

// "#AA", the channel, the value with sign and three decimals.
int build_ao_write(SbusBus* bus, SbusModule* m) {
  const bool four = m->kind == SBUS_KIND_94395;
  uint8_t ch = four ? m->data.ao4.next & 3 : m->data.ao8.next & 7;
  float v = four ? m->data.ao4.value[ch] : m->data.ao8.value[ch];
  if (!std::isfinite(v)) v = 0.0f;  // stored values are clamped; this is the last guard
  return sbus_format(bus, "#%02X%1X%+07.3f\r", sbus_address(m), unsigned(ch), double(v));
}

int build_orange(SbusBus* bus, SbusModule* m) {
  uint8_t ch = m->data.ao8.range_next & 7;
  return sbus_format(bus, "$%02X9%01X%01X0\r", sbus_address(m), unsigned(ch),
                     unsigned(m->data.ao8.range[ch] & 0x0F));
}

// The output-range acknowledge: the channel index advances on a good one.
int parse_orange_ack(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return -1;
  SbusAo8& d = m->data.ao8;
  ++d.range_next;
  if (d.range_next >= sbus_ao_channels(m->kind)) {
    d.range_next = 0;
    return 1;
  }
  return 0;
}

// ---- the analog-input classes ---------------------------------------------------------------

int build_mode(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XS\r", sbus_address(m)); }

// "!AA" and the channel mode; the analog read's length follows it.
int parse_mode(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return -1;
  uint32_t address, mode;
  if (!sbus_hex(bus->reply + 1, 2, &address) || !sbus_hex(bus->reply + 3, 1, &mode)) return -1;
  m->data.air.mode = uint8_t(mode);
  int read = sbus_find_step(m, sbus_build_ai_read);
  if (read >= 0) {
    int length = m->kind == SBUS_KIND_94362K ? (mode ? 82 : 42) : (mode ? 66 : 34);
    sbus_set_reply_length(&m->steps[read], length);
  }
  return 1;
}

int build_status(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XOD\r", sbus_address(m)); }

// "!AA" and the status byte; a reply that is not an acknowledge leaves the step as it is.
int parse_status(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return 0;
  uint32_t address, status;
  if (!sbus_hex(bus->reply + 1, 2, &address) || !sbus_hex(bus->reply + 3, 1, &status)) return -1;
  m->data.air.status = uint8_t(status);
  return 1;
}

int build_do_byte(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XDO%02X\r", sbus_address(m), unsigned(m->data.air.do_byte));
}

// The digital outputs of the 94326 written: written again when changed or after 1000 reads.
int parse_do_ack(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return -1;
  m->data.air.do_changed = 0;
  m->data.air.refresh = 0;
  return 1;
}

}  // namespace

// ---- shared helpers -------------------------------------------------------------------------

// The start of every class: a module object of the kind with its data cleared, addressed as
// module 00, its name check and status reset.
SbusModule* sbus_begin_class(SbusBus* bus, int slot, int kind) {
  if (kind < 0 || kind >= SBUS_KINDS) return nullptr;
  SbusModule* m = sbus_add_module(bus, slot);
  if (!m) return nullptr;
  m->use_address = 0;
  m->kind = uint16_t(kind);
  sbus_clear_data(m);
  m->data.cfg.format = kKinds[kind].format;
  if (kind == SBUS_KIND_94235) m->data.cfg.type = 0x20;
  // The name reply: "!AA", the name, CR; a longer name of the same stem is read to its CR.
  SbusStep* s = sbus_add_step(m, sbus_build_name, sbus_parse_name);
  sbus_set_reply_length(s, 4 + int(std::strlen(kKinds[kind].name)));
  if (s) s->until_cr = 1;
  sbus_set_reply_length(sbus_add_step(m, sbus_build_reset, sbus_parse_ack), 4);
  return m;
}

void sbus_step(SbusModule* m, SbusBuilder b, SbusParser p, int reply) {
  sbus_set_reply_length(sbus_add_step(m, b, p), reply);
}

void sbus_cyclic(SbusModule* m, SbusBuilder b, SbusParser p, int reply) {
  sbus_set_reply_length(sbus_add_cyclic_step(m, b, p), reply);
}

// The configuration read and write, the last start-up work of the classes that have them.
void sbus_config_steps(SbusModule* m) {
  sbus_step(m, sbus_build_cfg_read, sbus_parse_cfg_check, 10);
  sbus_step(m, sbus_build_cfg_write, sbus_parse_ack, 4);
}

uint8_t sbus_lowest_bit(uint8_t mask) {
  for (uint8_t i = 0; i < 8; ++i)
    if (mask & (1u << i)) return i;
  return 0;
}


int sbus_format(SbusBus* bus, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(bus->request, sizeof bus->request, format, args);
  va_end(args);
  return n < 0 ? 0 : n >= int(sizeof bus->request) ? int(sizeof bus->request) - 1 : n;
}

bool sbus_reply_framed(const SbusBus* bus, const SbusModule* m, char first) {
  int length = m->steps[m->current_step].reply_length;
  return length >= 2 && bus->received >= length && bus->reply[0] == first &&
         bus->reply[length - 1] == '\r';
}

bool sbus_hex(const char* p, int digits, uint32_t* out) {
  if (digits < 1 || digits > 8) return false;
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    char c = p[i];
    uint32_t d = c >= '0' && c <= '9'   ? uint32_t(c - '0')
                 : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                 : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                                        : 16u;
    if (d > 15) return false;
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

const char* sbus_model_name(int kind) { return kind >= 0 && kind < SBUS_KINDS ? kKinds[kind].name : ""; }

SbusClassId sbus_kind_class(int kind) {
  return kind >= 0 && kind < SBUS_KINDS ? kKinds[kind].cls : SbusClassId::Do;
}

SbusClass sbus_kind_constructor(int kind) {
  return kind >= 0 && kind < SBUS_KINDS ? kKinds[kind].make : nullptr;
}

int sbus_ai_channels(const SbusModule* m) {
  switch (m->kind) {
    case SBUS_KIND_94362: case SBUS_KIND_94362D5: case SBUS_KIND_94415: case SBUS_KIND_94362SF:
    case SBUS_KIND_94326: case SBUS_KIND_94539S: case SBUS_KIND_94415N: case SBUS_KIND_94Q62:
      return 8;
    case SBUS_KIND_94362K: return m->data.air.mode ? 20 : 10;
    case SBUS_KIND_94415K: case SBUS_KIND_94539K: return 10;
    case SBUS_KIND_94354: return 2;
    case SBUS_KIND_94235: return 4;
    case SBUS_KIND_94293: return 7;
    case SBUS_KIND_94362A: return m->data.air.mode ? 16 : 8;
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW: return 6;
    default: return 0;
  }
}

int sbus_range_channels(const SbusModule* m) {
  return m->kind == SBUS_KIND_94Q62 || kind_of(m).cls == C::Ai ? 0 : sbus_ai_channels(m);
}

int sbus_ao_channels(int kind) {
  switch (kind) {
    case SBUS_KIND_94395: case SBUS_KIND_94395T: case SBUS_KIND_94395T_OPW: return 4;
    case SBUS_KIND_94452T: case SBUS_KIND_94452T_OPW: case SBUS_KIND_94452F:
    case SBUS_KIND_94452M: case SBUS_KIND_94452M2: return 8;
    case SBUS_KIND_94354: return 1;
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW: return 2;
    default: return 0;
  }
}

// ---- shared steps ---------------------------------------------------------------------------

int sbus_build_opw(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "$%02XB\r", sbus_address(m)); }

// "!AA" and the open-wire bits. No channel pending: the status is read again next turn,
// until the 1000th read marks every channel for writing again.
int sbus_parse_opw(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return -1;
  uint32_t address, bits;
  if (!sbus_hex(bus->reply + 1, 2, &address) || !sbus_hex(bus->reply + 3, 2, &bits)) return -1;
  if (kind_of(m).cls == C::Multi) {
    m->data.mu.opw_bits = uint8_t(bits);
    return 1;
  }
  if (kind_of(m).cls != C::Ao8) return 0;
  SbusAo8& d = m->data.ao8;
  d.opw_bits = uint8_t(bits);
  m->status |= SBUS_DATA_VALID;
  if (d.pending) {
    d.next = sbus_lowest_bit(d.pending);
    d.pending &= uint8_t(~(1u << d.next));
    return 1;
  }
  if (++d.opw_reads >= 1000) {
    d.next = 0;
    d.opw_reads = 0;
    d.pending = m->kind == SBUS_KIND_94395T || m->kind == SBUS_KIND_94395T_OPW ? 0x0F : 0xFF;
    return 1;
  }
  return 2;
}


int sbus_build_name(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "$%02XM\r", sbus_address(m)); }

// "!AA", the module's name, CR. A few names of other modules that begin with this kind's name
// are refused by name; otherwise the name must begin with the kind's.
int sbus_parse_name(SbusBus* bus, SbusModule* m, int received) {
  struct Refusal {
    uint16_t kind;
    const char* name;
  };
  static constexpr Refusal kRefused[] = {
      {SBUS_KIND_94415, "94415K"},  {SBUS_KIND_94362, "94362SF"}, {SBUS_KIND_94362, "94362D5"},
      {SBUS_KIND_94362, "94362K"},  {SBUS_KIND_94362, "94362A"},  {SBUS_KIND_94395, "94395T"},
  };
  const char* model = kind_of(m).name;
  const size_t model_length = std::strlen(model);
  bool match = received >= 4 && bus->reply[0] == '!' && bus->reply[received - 1] == '\r';
  std::string_view name;
  if (match) name = std::string_view(bus->reply + 3, size_t(received - 4));
  for (const Refusal& r : kRefused)
    if (match && r.kind == m->kind && name == r.name) match = false;
  if (match) match = name.size() >= model_length && name.compare(0, model_length, model) == 0;
  if (!match) {
    m->status = 0;
    m->retry_time = GetTickCount() + SBUS_RETRY_MS;
    return -1;
  }
  // Found: the start-up runs anew, with every output written again.
  m->status = SBUS_FOUND;
  m->timeouts = 0;
  SbusData& d = m->data;
  switch (kind_of(m).cls) {
    case C::AiRange: d.air.range_next = 0; break;
    case C::Ao8: d.ao8.range_next = 0; break;
    case C::Bridge: d.br.range_next = 0; break;
    case C::Multi: d.mu.range_next = 0; break;
    case C::Cnt2: d.c2.channel = 0; d.c2.found = 1; break;
    case C::Cnt8: d.c8.index = 0; d.c8.found = 1; break;
    default: break;
  }
  switch (m->kind) {
    case SBUS_KIND_94452T: case SBUS_KIND_94452T_OPW: case SBUS_KIND_94452F:
    case SBUS_KIND_94452M: case SBUS_KIND_94452M2: d.ao8.pending = 0xFF; break;
    case SBUS_KIND_94395T: case SBUS_KIND_94395T_OPW: d.ao8.pending = 0x0F; break;
    case SBUS_KIND_94326: d.air.do_changed = 1; break;
    case SBUS_KIND_94354: d.br.do_changed = d.br.exc_changed = 1; break;
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW:
      d.mu.do_changed = 1;
      d.mu.ao_pending = 3;
      break;
    // A module found again may have lost its power, and its outputs with it.
    case SBUS_KIND_94596_FREQ: case SBUS_KIND_94596_COUNT: d.c2.do_changed = 1; break;
    default: break;
  }
  return 1;
}

int sbus_build_reset(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "~%02X1\r", sbus_address(m));
}

int sbus_parse_ack(SbusBus* bus, SbusModule* m, int) {
  return sbus_reply_framed(bus, m, '!') ? 1 : -1;
}

int sbus_build_cfg_read(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X2\r", sbus_address(m));
}

// "!AA", TT, CC, FF. A module configured as the kind wants it goes on to its cyclic steps;
// any other is written its configuration by the next step.
int sbus_parse_cfg_check(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return -1;
  uint32_t address, tt, cc, ff;
  const char* p = bus->reply + 1;
  if (!sbus_hex(p, 2, &address) || !sbus_hex(p + 2, 2, &tt) || !sbus_hex(p + 4, 2, &cc) ||
      !sbus_hex(p + 6, 2, &ff))
    return -1;
  const Kind& k = kind_of(m);
  const int expected = k.tt_check == kRangeCode ? m->data.cfg.type : k.tt_check;
  if (int(tt) == expected && ff == m->data.cfg.format && cc == 0x0A) {
    m->current_step = m->first_cyclic;
    return 2;
  }
  m->data.cfg.baud = 0x0A;
  return 1;
}

int sbus_build_cfg_write(SbusBus* bus, SbusModule* m) {
  const Kind& k = kind_of(m);
  const int tt = k.tt_write == kRangeCode ? m->data.cfg.type : k.tt_write;
  return sbus_format(bus, "%%0000%02X%02X%02X\r", unsigned(tt), 0x0Au, unsigned(m->data.cfg.format));
}

int sbus_build_range(SbusBus* bus, SbusModule* m) {
  Ranges r;
  if (!input_ranges(m, &r)) return sbus_format(bus, "$%02X7C0R00\r", sbus_address(m));
  uint8_t ch = *r.next < 20 ? *r.next : 0;
  if (m->kind == SBUS_KIND_94362K && m->data.air.mode)
    return sbus_format(bus, "$%02X7C%02XR%02X\r", sbus_address(m), unsigned(ch), unsigned(r.codes[ch]));
  return sbus_format(bus, "$%02X7C%01XR%02X\r", sbus_address(m), unsigned(ch), unsigned(r.codes[ch]));
}

// The input-range acknowledge: the channel index advances on a good one; the set-up is done
// once every channel of the kind has its range.
int sbus_parse_range_ack(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '!')) return -1;
  Ranges r;
  if (!input_ranges(m, &r)) return 1;
  ++*r.next;
  if (*r.next >= sbus_range_channels(m)) {
    *r.next = 0;
    return 1;
  }
  return 0;
}

int sbus_build_ai_read(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "#%02X\r", sbus_address(m));
}

// '>' and one field of 4 hexadecimal digits per channel of the kind, as 16-bit signed values.
int sbus_parse_ai(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  const int channels = sbus_ai_channels(m);
  if (channels == 0 || reply_length(m) != 2 + 4 * channels) return -1;
  int16_t raw[20];
  for (int i = 0; i < channels; ++i) {
    uint32_t v;
    if (!sbus_hex(bus->reply + 1 + 4 * i, 4, &v)) return -1;
    raw[i] = int16_t(uint16_t(v));
  }
  SbusData& d = m->data;
  int16_t* to = kind_of(m).cls == C::Ai       ? d.ai.raw
                : kind_of(m).cls == C::Bridge ? d.br.raw
                : kind_of(m).cls == C::Multi  ? d.mu.raw
                                              : d.air.raw;
  std::memcpy(to, raw, sizeof raw[0] * size_t(channels));
  m->status |= SBUS_DATA_VALID;
  if (m->kind == SBUS_KIND_94326 && !d.air.do_changed) {
    // The outputs follow once every 1000 reads when they do not change.
    if (d.air.refresh < 1000) ++d.air.refresh;
    return d.air.refresh >= 1000 ? 1 : 2;
  }
  return 1;
}

// '>' and CR: an output write taken.
int sbus_parse_out_ack(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  m->status |= SBUS_DATA_VALID;
  if (m->kind == SBUS_KIND_94395) {
    m->data.ao4.next = uint8_t((m->data.ao4.next + 1) % 4);
    return 1;
  }
  if (kind_of(m).cls != C::Ao8) return 1;
  SbusAo8& d = m->data.ao8;
  if (d.pending == 0) {
    d.next = 0;
    return 1;
  }
  uint8_t found = 8;
  for (uint8_t ch = d.next; ch < 8 && found == 8; ++ch)
    if (d.pending & (1u << ch)) found = ch;
  if (found < 8) {
    d.pending &= uint8_t(~(1u << found));
    d.next = found;
  } else {
    d.next = 0;
  }
  return 2;
}

// ---- class constructors ---------------------------------------------------------------------

SbusModule* sbus_class_do(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (m) sbus_cyclic(m, build_do_write, sbus_parse_out_ack, 2);
  return m;
}

SbusModule* sbus_class_di(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (m) sbus_cyclic(m, build_di_read, parse_di, kind == SBUS_KIND_94143 ? 10 : 6);
  return m;
}

namespace {
// The combined modules differ only in the length of their input reply.
SbusModule* dio_class(SbusBus* bus, int slot, int kind, int input_reply) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  sbus_cyclic(m, build_do_write, sbus_parse_out_ack, 2);
  sbus_cyclic(m, build_di_read, parse_dio, input_reply);
  return m;
}
}  // namespace

SbusModule* sbus_class_dio8(SbusBus* bus, int slot, int kind) {
  return dio_class(bus, slot, kind, 6);
}

SbusModule* sbus_class_dio16(SbusBus* bus, int slot, int kind) {
  return dio_class(bus, slot, kind, 10);
}

SbusModule* sbus_class_dio4(SbusBus* bus, int slot, int kind) {
  return dio_class(bus, slot, kind, 6);
}

SbusModule* sbus_class_ao4(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  sbus_config_steps(m);
  sbus_cyclic(m, build_ao_write, sbus_parse_out_ack, 2);
  return m;
}

SbusModule* sbus_class_ao8(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  if (kind != SBUS_KIND_94452M && kind != SBUS_KIND_94452M2) {
    sbus_step(m, build_orange, parse_orange_ack, 4);
    sbus_config_steps(m);
  }
  sbus_cyclic(m, build_ao_write, sbus_parse_out_ack, 2);
  if (kind == SBUS_KIND_94452T_OPW || kind == SBUS_KIND_94395T_OPW)
    sbus_cyclic(m, sbus_build_opw, sbus_parse_opw, 6);
  SbusAo8& d = m->data.ao8;
  const uint8_t range =
      kind == SBUS_KIND_94452F || kind == SBUS_KIND_94452M || kind == SBUS_KIND_94452M2 ? 0x00
                                                                                      : 0x02;
  std::memset(d.range, range, sizeof d.range);
  d.pending = kind == SBUS_KIND_94395T || kind == SBUS_KIND_94395T_OPW ? 0x0F : 0xFF;
  return m;
}

SbusModule* sbus_class_ai(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  sbus_config_steps(m);
  if (kind == SBUS_KIND_94Q62) sbus_hart_add_steps(m);  // its analog read chooses the HART steps
  else sbus_cyclic(m, sbus_build_ai_read, sbus_parse_ai, kind == SBUS_KIND_94235 ? 18 : 34);
  return m;
}

SbusModule* sbus_class_ai_range(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  if (kind == SBUS_KIND_94362K || kind == SBUS_KIND_94362A)
    sbus_step(m, build_mode, parse_mode, 5);
  sbus_step(m, sbus_build_range, sbus_parse_range_ack, 4);
  sbus_config_steps(m);
  int read = kind == SBUS_KIND_94326 || kind == SBUS_KIND_94539S || kind == SBUS_KIND_94415N ? 34
             : kind == SBUS_KIND_94293                                                     ? 30
                                                                                           : 42;
  sbus_cyclic(m, sbus_build_ai_read, sbus_parse_ai, read);
  if (kind == SBUS_KIND_94326) sbus_cyclic(m, build_do_byte, parse_do_ack, 4);
  if (kind == SBUS_KIND_94362A) sbus_cyclic(m, build_status, parse_status, 5);
  SbusAiRange& d = m->data.air;
  const uint8_t range = kind == SBUS_KIND_94415K ? 0x05
                        : kind == SBUS_KIND_94326 ? 0x60
                        : kind == SBUS_KIND_94293 ? 0x20
                                                  : 0x08;
  std::memset(d.range, range, sizeof d.range);
  if (kind == SBUS_KIND_94326) d.do_changed = 1;
  return m;
}

// The set-up of slot serial-bus modules from the application's I/O configuration records:
// the table of module type codes, the factory, the per-record set-ups that validate the
// record's parameters into the module, and the closing at stop.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/vm/q7_database.h"
#include "platform/io/io_records.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_classes.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/sbus/sbus_io.h"
#include "platform/io/sbus/sbus_setup.h"
#include "platform/io/slot_io.h"
#include "platform/io/slot_state.h"

namespace {

constexpr const char* kBusSettings = "COM0:115200,N,8,1";

using Setup = int (*)(const IoDeviceRecord& r, SbusModule* m);

// What a type code is: the main record of a module (made by the factory, set up from the
// record's parameters, exchanged through the I/O callback) or a further part of one (served
// by the main record's I/O callback, by its type code).
struct ModuleType {
  int32_t code;
  uint8_t kind;
  bool main;
  Setup setup;        // main records: the parameters into the module
  SbusIoCallback io;  // main records
  uint8_t channels;   // of the record
  bool bools;         // BOOL channels, else 32-bit (REAL or DINT)
  // A further part that also carries parameters for the slot's module (the output ranges of
  // the multi-function module): handed to the module, which it does not make.
  bool params = false;
};

int setup_none(const IoDeviceRecord&, SbusModule*) { return 1; }

int low_byte(const IoDeviceRecord& r, uint32_t n) { return io_param(r, n) & 0xFF; }

// Output range codes 0x30..0x35 (else 0x33) as the module's type code; the 94395's channels
// start at 4.0 in range 0x31.
int setup_ao(const IoDeviceRecord& r, SbusModule* m) {
  int32_t code = io_param(r, 0);
  m->data.cfg.type = uint8_t(code >= 0x30 && code <= 0x35 ? code : 0x33);
  if (m->kind == SBUS_KIND_94395)
    for (float& v : m->data.ao4.value) v = m->data.cfg.type == 0x31 ? 4.0f : 0.0f;
  return 1;
}

// A range code per channel: 0..5 (else 2), for 0x94452F 0..1 (else 0); a channel in range 1
// starts at 4.0.
int setup_ao_range(const IoDeviceRecord& r, SbusModule* m) {
  const bool two = r.type == 0x94452F;
  const uint32_t n = std::min<uint32_t>(r.count, uint32_t(sbus_ao_channels(m->kind)));
  for (uint32_t i = 0; i < n; ++i) {
    int code = low_byte(r, i);
    if (two ? code > 1 : code > 5) code = two ? 0 : 2;
    m->data.ao8.range[i] = uint8_t(code);
    if (code == 1) m->data.ao8.value[i] = 4.0f;
  }
  return 1;
}

bool fahrenheit_asked(const IoDeviceRecord& r) { return low_byte(r, 0) == 2; }

// One range code for all channels, the module's type code.
int setup_ai(const IoDeviceRecord& r, SbusModule* m) {
  int code = 0;
  switch (r.type) {
    case 0x94235:
      code = low_byte(r, 1);
      if (!((code >= 0x20 && code <= 0x2F) || code == 0x80 || code == 0x81)) code = 0x20;
      break;
    case 0x94362: {
      int32_t p = io_param(r, 0);
      code = p >= 8 && p <= 13 ? p : 8;
      break;
    }
    case 0x94415:
      code = low_byte(r, 1);
      if (!(code <= 6 || (code >= 14 && code <= 25))) code = 5;
      break;
    case 0x94362F: {
      int32_t p = io_param(r, 0);
      code = p == 7 || p == 13 || p == 26 ? p : 13;
      break;
    }
    case 0x94362D5: {
      int32_t p = io_param(r, 0);
      code = p == 27 || p == 28 ? p : 27;
      break;
    }
    default: code = 7; break;
  }
  m->data.cfg.type = uint8_t(code);
  if (r.type == 0x94235 || r.type == 0x94415) sbus_set_unit(m, fahrenheit_asked(r));
  return 1;
}

// The input range codes of a module with a code per channel, and how many it has.
uint8_t* input_ranges(SbusModule* m, uint32_t* channels) {
  switch (sbus_kind_class(m->kind)) {
    case SbusClassId::AiRange: *channels = 20; return m->data.air.range;
    case SbusClassId::Bridge: *channels = 2; return m->data.br.range;
    case SbusClassId::Multi: *channels = 6; return m->data.mu.range;
    default: *channels = 0; return nullptr;
  }
}

// A range code per channel of the record, its own valid set per type code.
int setup_ai_range(const IoDeviceRecord& r, SbusModule* m) {
  bool units = false;
  uint32_t channels = 0;
  uint8_t* ranges = input_ranges(m, &channels);
  const uint32_t n = std::min<uint32_t>(r.count, channels);
  for (uint32_t i = 0; i < n; ++i) {
    int code = 0;
    switch (r.type) {
      case 0x94293:
        code = low_byte(r, i + 1);
        if (!((code >= 0x20 && code <= 0x2F) || code == 0x80 || code == 0x81)) code = 0x20;
        units = true;
        break;
      case 0x943261:
        code = low_byte(r, i + 1);
        if (!((code >= 0x60 && code <= 0x6C) || (code >= 0x70 && code <= 0x77))) code = 0x60;
        units = true;
        break;
      case 0x94415B: case 0x94415CD:
        code = low_byte(r, i + 1);
        if ((code >= 7 && code <= 13) || code > 25) code = 5;
        units = true;
        break;
      case 0x94539B: case 0x94539CD:
        code = low_byte(r, i + 1);
        if (code > 26) code = 8;
        units = true;
        break;
      case 0x943541:
        code = low_byte(r, i);
        if (code > 6) code = 5;
        break;
      default:  // 0x94362CD/CE, 0x94362A1/A2, 0x94164B1/B5
        code = low_byte(r, i);
        if (!((code >= 7 && code <= 13) || code == 26)) code = 8;
        break;
    }
    ranges[i] = uint8_t(code);
  }
  if (units) sbus_set_unit(m, fahrenheit_asked(r));
  return 1;
}

// The multi-function module's two output range codes: 0x30..0x35, else 0x33.
void multi_ao_ranges(const IoDeviceRecord& r, uint8_t codes[2]) {
  for (uint32_t ch = 0; ch < 2; ++ch) {
    int code = low_byte(r, ch);
    codes[ch] = uint8_t(code >= 0x30 && code <= 0x35 ? code : 0x33);
  }
}

// The 2-channel counter module: frequency format (0x94596CD), signal mode and trigger levels.
int setup_cnt2(const IoDeviceRecord& r, SbusModule* m) {
  if (r.type == 0x94596CD) sbus_set_freq_format(m, io_param(r, 0) == 0 ? 4 : 0);
  const bool a = io_param(r, 1) != 0, b = io_param(r, 2) != 0;
  sbus_set_signal_mode(m, a && b ? 1 : a ? 3 : b ? 2 : 0);
  const float high = io_param_real(r, 3), low = io_param_real(r, 4);
  auto inside = [](float v) { return v > -0.001f && v < 5.001f; };
  if (inside(high) && inside(low) && high - low >= 0.1f) {
    sbus_set_high_level(m, uint8_t(int(high * 10.0f)));
    sbus_set_low_level(m, uint8_t(int(low * 10.0f)));
  } else {
    sbus_set_high_level(m, 24);
    sbus_set_low_level(m, 8);
  }
  return 1;
}

// The 8-channel counter module: thresholds; frequency time base and modes (0x94361CD); the
// counting mode of each of the four counters (0x94361FE).
int setup_cnt8(const IoDeviceRecord& r, SbusModule* m) {
  uint16_t thresholds[3];
  uint8_t enable = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    int32_t v = io_param(r, i);
    thresholds[i] = uint16_t(v >= 0 && v <= 32767 ? v : 0);
    if (thresholds[i]) enable |= i == 0 ? 0x03 : i == 1 ? 0x0C : 0xF0;
  }
  sbus_set_thresholds(m, thresholds, enable);
  if (r.type == 0x94361CD) {
    int32_t base = io_param(r, 3);
    sbus_set_time_base(m, uint8_t(base >= 1 && base <= 255 ? base : 255));
    uint8_t freq = 0, high = 0;
    for (uint32_t ch = 0; ch < 8; ++ch) {
      int32_t mode = io_param(r, 4 + ch);
      if (mode < 0 || mode > 2) mode = 2;
      if (mode == 2) freq |= uint8_t(1u << ch);
      if (mode == 1) high |= uint8_t(1u << ch);
    }
    sbus_set_freq_modes(m, freq, high);
  } else if (r.type == 0x94361FE) {
    for (uint32_t n = 0; n < 4; ++n) {
      int32_t code = io_param(r, 3 + n);
      if (code < 0x54 || code > 0x56) code = 0x55;
      m->data.c8.chan_type[2 * n] = m->data.c8.chan_type[2 * n + 1] = uint8_t(code);
    }
  }
  return 1;
}

constexpr ModuleType kTypes[] = {
    // Digital outputs.
    {0x94329, SBUS_KIND_94329, true, setup_none, sbus_io_write_do, 16, true},
    {0x94965, SBUS_KIND_94965, true, setup_none, sbus_io_write_do, 8, true},
    {0x94261, SBUS_KIND_94261, true, setup_none, sbus_io_write_do, 8, true},
    {0x94524, SBUS_KIND_94524, true, setup_none, sbus_io_write_do, 8, true},
    {0x94325, SBUS_KIND_94325, true, setup_none, sbus_io_write_do, 8, true},
    {0x94634, SBUS_KIND_94634, true, setup_none, sbus_io_write_do, 8, true},
    {0x94526, SBUS_KIND_94526, true, setup_none, sbus_io_write_do, 32, true},
    {0x94914, SBUS_KIND_94914, true, setup_none, sbus_io_write_do, 16, true},
    // Digital inputs.
    {0x94216, SBUS_KIND_94216, true, setup_none, sbus_io_read_di, 16, true},
    {0x94143, SBUS_KIND_94143, true, setup_none, sbus_io_read_di, 32, true},
    // Digital inputs (D, the main record) and outputs (E).
    {0x94345D, SBUS_KIND_94345, true, setup_none, sbus_io_dio, 8, true},
    {0x94345E, SBUS_KIND_94345, false, nullptr, nullptr, 8, true},
    {0x94592D, SBUS_KIND_94592, true, setup_none, sbus_io_dio, 8, true},
    {0x94592E, SBUS_KIND_94592, false, nullptr, nullptr, 8, true},
    {0x94314D, SBUS_KIND_94314, true, setup_none, sbus_io_dio, 16, true},
    {0x94314E, SBUS_KIND_94314, false, nullptr, nullptr, 16, true},
    {0x94152D, SBUS_KIND_94152, true, setup_none, sbus_io_dio, 4, true},
    {0x94152E, SBUS_KIND_94152, false, nullptr, nullptr, 4, true},
    // Analog outputs; the open-wire status of two of them as BOOL records (...2).
    {0x94395, SBUS_KIND_94395, true, setup_ao, sbus_io_write_ao, 4, false},
    {0x94452B, SBUS_KIND_94452M, true, setup_ao, sbus_io_write_ao, 8, false},
    {0x94452A, SBUS_KIND_94452M2, true, setup_ao, sbus_io_write_ao, 8, false},
    {0x94452, SBUS_KIND_94452T, true, setup_ao_range, sbus_io_write_ao, 8, false},
    {0x94395E, SBUS_KIND_94395T, true, setup_ao_range, sbus_io_write_ao, 4, false},
    {0x94452F, SBUS_KIND_94452F, true, setup_ao_range, sbus_io_write_ao, 8, false},
    {0x944521, SBUS_KIND_94452T_OPW, true, setup_ao_range, sbus_io_ao_opw, 8, false},
    {0x944522, SBUS_KIND_94452T_OPW, false, nullptr, nullptr, 8, true},
    {0x94395E1, SBUS_KIND_94395T_OPW, true, setup_ao_range, sbus_io_ao_opw, 4, false},
    {0x94395E2, SBUS_KIND_94395T_OPW, false, nullptr, nullptr, 4, true},
    // Analog inputs with one range.
    {0x94362, SBUS_KIND_94362, true, setup_ai, sbus_io_read_ai, 8, false},
    {0x94362D5, SBUS_KIND_94362D5, true, setup_ai, sbus_io_read_ai, 8, false},
    {0x94415, SBUS_KIND_94415, true, setup_ai, sbus_io_read_ai, 8, false},
    {0x94362F, SBUS_KIND_94362SF, true, setup_ai, sbus_io_read_ai, 8, false},
    {0x94235, SBUS_KIND_94235, true, setup_ai, sbus_io_read_ai, 4, false},
    // Analog inputs with a range per channel; the 94326's outputs and the 94362A's status bits
    // as BOOL records.
    {0x94362CD, SBUS_KIND_94362K, true, setup_ai_range, sbus_io_read_ai, 20, false},
    {0x94362CE, SBUS_KIND_94362K, true, setup_ai_range, sbus_io_read_ai, 20, false},
    {0x94415CD, SBUS_KIND_94415K, true, setup_ai_range, sbus_io_read_ai, 10, false},
    {0x943261, SBUS_KIND_94326, true, setup_ai_range, sbus_io_ai_do, 8, false},
    {0x943262, SBUS_KIND_94326, false, nullptr, nullptr, 8, true},
    {0x94293, SBUS_KIND_94293, true, setup_ai_range, sbus_io_read_ai, 7, false},
    {0x94362A1, SBUS_KIND_94362A, true, setup_ai_range, sbus_io_ai_status, 16, false},
    {0x94362A2, SBUS_KIND_94362A, true, setup_ai_range, sbus_io_ai_status, 16, false},
    {0x94362A3, SBUS_KIND_94362A, false, nullptr, nullptr, 4, true},
    {0x94539CD, SBUS_KIND_94539K, true, setup_ai_range, sbus_io_read_ai, 10, false},
    {0x94539B, SBUS_KIND_94539S, true, setup_ai_range, sbus_io_read_ai, 8, false},
    {0x94415B, SBUS_KIND_94415N, true, setup_ai_range, sbus_io_read_ai, 8, false},
    // With HART on its channels.
    {0x94C62, SBUS_KIND_94Q62, true, setup_ai, sbus_io_read_ai, 8, false},
    // The bridge module: its two inputs (the main record), digital inputs and outputs, the
    // excitation output.
    {0x943541, SBUS_KIND_94354, true, setup_ai_range, sbus_io_bridge, 2, false},
    {0x943542, SBUS_KIND_94354, false, nullptr, nullptr, 8, true},
    {0x943543, SBUS_KIND_94354, false, nullptr, nullptr, 8, true},
    {0x943544, SBUS_KIND_94354, false, nullptr, nullptr, 1, false},
    // The multi-function module (B5: with its open-wire status): six inputs, digital inputs
    // and outputs, two analog outputs with their ranges, the open-wire bits.
    {0x94164B1, SBUS_KIND_94164N, true, setup_ai_range, sbus_io_multi, 6, false},
    {0x94164B5, SBUS_KIND_94164N_OPW, true, setup_ai_range, sbus_io_multi, 6, false},
    {0x94164B2, SBUS_KIND_94164N, false, nullptr, nullptr, 8, true},
    {0x94164B3, SBUS_KIND_94164N, false, nullptr, nullptr, 8, true},
    {0x94164B4, SBUS_KIND_94164N, false, nullptr, nullptr, 2, false, true},
    {0x94164B6, SBUS_KIND_94164N, false, nullptr, nullptr, 8, true},
    // Counter modules: frequencies (DINT) and outputs; the counters reach the application
    // through the counter functions, and their BOOL records read FALSE.
    {0x94596CD, SBUS_KIND_94596_FREQ, true, setup_cnt2, sbus_io_cnt2, 2, false},
    {0x94596CE, SBUS_KIND_94596_FREQ, false, nullptr, nullptr, 8, true},
    {0x94596FE, SBUS_KIND_94596_COUNT, true, setup_cnt2, sbus_io_cnt2, 8, true},
    {0x94361CD, SBUS_KIND_94361_FREQ, true, setup_cnt8, sbus_io_cnt8_freq, 8, false},
    {0x94361FD, SBUS_KIND_94361_COUNT8, true, setup_cnt8, sbus_io_clear_bools, 8, true},
    {0x94361FE, SBUS_KIND_94361_COUNT4, true, setup_cnt8, sbus_io_clear_bools, 8, true},
};

// The multi-function module with its open-wire read has the parts of the other.
int module_family(int kind) { return kind == SBUS_KIND_94164N_OPW ? SBUS_KIND_94164N : kind; }

const ModuleType* type_of(int32_t code) {
  for (const ModuleType& t : kTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// The records of the slot served through its module: one of each type code.
bool has_type(const SbusSlotBinding& b, const IoDeviceRecord& r) {
  for (uint8_t i = 0; i < b.record_count; ++i)
    if (b.types[i] == r.type) return true;
  return false;
}

bool accept(SbusSlotBinding* b, const IoDeviceRecord& r) {
  if (b->record_count >= SBUS_SLOT_RECORDS) return false;
  b->records[b->record_count] = r.offset;
  b->types[b->record_count] = r.type;
  ++b->record_count;
  return true;
}

void report_refused(const IoDeviceRecord& r, const char* why) {
  slot_report("I/O record %u (type %X, slot %u): %s; it is not used", unsigned(r.number),
              unsigned(r.type), unsigned(r.device), why);
}

}  // namespace

// The factory: the module of the type code's class and kind for the slot.
SbusModule* sbus_create_module(SbusBus* bus, int slot, int32_t type) {
  if (!bus || !bus->modules || slot < 0 || slot >= SLOT_COUNT ||
      bus->module_count >= SBUS_MAX_MODULES)
    return nullptr;
  const ModuleType* t = type_of(type);
  if (!t || !t->main) return nullptr;
  SbusClass make = sbus_kind_constructor(t->kind);
  return make ? make(bus, slot, t->kind) : nullptr;
}

bool sbus_is_module_type(int32_t type) { return type_of(type) != nullptr; }

uint32_t sbus_record_channels(int32_t type, bool* bools) {
  const ModuleType* t = type_of(type);
  *bools = t ? t->bools : true;
  return t ? t->channels : 0;
}

int sbus_same_module(int32_t type, int32_t main) {
  if (type == main) return type_of(type) ? 1 : 0;
  const ModuleType *a = type_of(type), *b = type_of(main);
  return a && b && !a->main && b->main && module_family(a->kind) == module_family(b->kind) ? 1 : 0;
}

int sbus_configure(const IoDeviceRecord& r, Q7Database* db) {
  const ModuleType* t = type_of(r.type);
  if (!t) return 0;
  if (!sbus_bus_is_open(sbus_bus()) && !sbus_open_bus(kBusSettings)) {
    // Reported for every record, so each one that stays unconfigured says why.
    slot_report("Outside Board error : Cannot open COM0 for Pirn module");
    Q7DB_PushError(db, Q7E_SBUS_OPEN, 0, 0);
    if (t->main && r.device < SLOT_COUNT) slot_mark_module(r.device);
    return 0;
  }
  if (r.device >= SLOT_COUNT) {
    report_refused(r, "a slot serial-bus module sits in slot 0..7");
    return 0;
  }
  SbusSlotBinding* b = sbus_binding(r.device);
  if (has_type(*b, r) || (t->main && b->module)) {
    report_refused(r, "the slot has a record of this module already");
    return b->module ? 1 : 0;  // the slot's first record stays in the exchange
  }
  if (t->params) {
    // Hands its output ranges to the slot's module, now or when the module is made; the
    // slot is not marked for it.
    if (b->module && !sbus_same_module(r.type, b->module_type)) {
      char why[96];
      snprintf(why, sizeof why, "it is no part of the slot's module (type %X)",
               unsigned(b->module_type));
      report_refused(r, why);
      return 1;
    }
    multi_ao_ranges(r, b->ao_ranges);
    b->ao_ranges_given = 1;
    if (b->module) sbus_set_multi_ao_ranges(b->module, b->ao_ranges);
    if (!accept(b, r)) report_refused(r, "the slot has too many records");
    return 1;
  }
  if (!t->main) {
    // A further part of the slot's module, served by its main record's callback. A refused
    // record leaves the slot's module in the exchange.
    if (b->module && !sbus_same_module(r.type, b->module_type)) {
      char why[96];
      snprintf(why, sizeof why, "it is no part of the slot's module (type %X)",
               unsigned(b->module_type));
      report_refused(r, why);
    } else if (!accept(b, r)) {
      report_refused(r, "the slot has too many records");
    }
    return b->module ? 1 : 0;
  }
  SbusBus* bus = sbus_bus();
  SbusModule* m = nullptr;
  if (bus->module_count >= SBUS_MAX_MODULES)
    report_refused(r, "the slot serial bus serves 8 modules, and has them");
  else if (!(m = sbus_create_module(bus, r.device, r.type)))
    report_refused(r, "the module cannot be made");
  if (m) {
    t->setup(r, m);
    if (b->ao_ranges_given) sbus_set_multi_ao_ranges(m, b->ao_ranges);
    b->module = m;
    b->module_type = r.type;
    b->io = t->io;
    b->exit = sbus_io_close;
    b->main_record = r.number;
    accept(b, r);
    slot_set_board_type(r.device, r.optional, r.type);
  }
  slot_mark_module(r.device);
  return m ? 1 : 0;
}

void sbus_exchange(const IoDeviceRecord& r, Q7Database* db) {
  SbusSlotBinding* b = sbus_binding(r.device);
  if (!b || !b->module || !b->io || !sbus_same_module(r.type, b->module_type)) return;
  for (uint8_t i = 0; i < b->record_count; ++i)
    if (b->records[i] == r.offset) {
      b->io(r, db);
      return;
    }
}

int sbus_module_ok(int slot) {
  SbusSlotBinding* b = sbus_binding(slot);
  return b && b->module && (b->module->status & SBUS_DATA_VALID) ? 1 : 0;
}

SbusModule* sbus_get_module(int slot) {
  SbusSlotBinding* b = sbus_binding(slot);
  return b ? b->module : nullptr;
}

void sbus_poll() {
  if (SbusBus* bus = sbus_bus()) sbus_poll_step(bus);
}

void sbus_io_close(int slot) {
  if (SbusSlotBinding* b = sbus_binding(slot)) *b = SbusSlotBinding{};
  sbus_close_bus(sbus_bus());
}

void sbus_close_all() {
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    SbusSlotBinding* b = sbus_binding(slot);
    if (b->exit) b->exit(slot);
  }
  // A bus whose every record was refused has no exit callback, and closes here.
  sbus_close_bus(sbus_bus());
}

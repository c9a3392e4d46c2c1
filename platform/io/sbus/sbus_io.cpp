// The I/O callbacks of the slot serial-bus modules and the module data services.
#include "platform/io/sbus/sbus_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/vm/q7_database.h"
#include "platform/io/io_records.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_classes.h"
#include "platform/io/sbus/sbus_convert.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/slot_io.h"
#include "platform/io/slot_state.h"

namespace {

// The record's device number selects the module here and the row of the slot images elsewhere. The
// result is tested for null before use, either directly or through sbus_data_valid.
SbusModule* module_of(const IoDeviceRecord& r) { return sbus_get_module(r.device); }

// The last hexadecimal digit of a type code names the part of a module a record is.
int32_t part_of(int32_t type) { return type & 0xF; }

// Copies the float's four bytes into the variable as they are. A channel without a variable, or a
// locked one, is left untouched.
void write_real(Q7Database* db, const IoDeviceRecord& r, uint32_t i, float value) {
  bool locked = false;
  if (uint8_t* v = slot_dword_channel(db, r, i, &locked); v && !locked) std::memcpy(v, &value, 4);
}

// The scaling channel of analog input n of a record, 0 for none.
int ai_scale_channel(const IoDeviceRecord& r, uint32_t n) {
  // Scaling numbers follow one or two leading parameters in the first two groups: channel 3 of a
  // 0x94235 record is parameter 5.
  switch (r.type) {
    case 0x94362: case 0x94362D5: case 0x94362F: case 0x94C62: return sbus_bcd(io_param(r, 1 + n));
    case 0x94235: case 0x94415: return sbus_bcd(io_param(r, 2 + n));
    // These types pack two things into one parameter, and the scaling channel is the upper part:
    // 0x0512 passes 0x05 to the BCD conversion.
    case 0x94362CD: case 0x94362CE: case 0x94362A1: case 0x94164B1:
      return sbus_bcd(uint32_t(io_param(r, n)) >> 8);
    case 0x94415CD: case 0x943261: case 0x94539CD: case 0x94415B:
      return sbus_bcd(uint32_t(io_param(r, 1 + n)) >> 8);
    // Input records such as 0x943541, 0x94362A2 and 0x94164B5 end here, so their values are passed
    // on with scaling channel 0.
    default: return 0;
  }
}

// The scaling channel of analog output n of a record, 0 for none.
int ao_scale_channel(const IoDeviceRecord& r, uint32_t n) {
  // Unlike for inputs, the default here is the packed form, with the channel above the low byte.
  // The bridge's record has one scaling parameter, so n plays no part in it.
  switch (r.type) {
    case 0x94395: return sbus_bcd(io_param(r, 1 + n));
    case 0x943544: return sbus_bcd(io_param(r, 0));
    case 0x94452B: case 0x94452A: return sbus_bcd(io_param(r, n));
    default: return sbus_bcd(uint32_t(io_param(r, n)) >> 8);
  }
}

// A value in engineering units back through its scaling channel, within the channel's
// inputs.
float unscale(int ch, float value) {
  // Inverts output = input * slope + intercept, then limits the result. With slope 2 and intercept
  // 10, 30 becomes 10, and a high_in of 8 makes it 8. Channel 0, a number past the table and a
  // disabled channel return the value unchanged.
  const ScaleTable& t = g_slot.scale;
  if (ch < 1 || ch >= SCALE_CHANNELS || !t.enabled[ch]) return value;
  value = (value - t.intercept[ch]) / t.slope[ch];
  if (value < t.low_in[ch]) value = t.low_in[ch];
  if (value > t.high_in[ch]) value = t.high_in[ch];
  return value;
}

}  // namespace

// ---- data services --------------------------------------------------------------------------

void sbus_set_do_bits(SbusModule* m, uint32_t bits) {
  // Modules that combine outputs with other functions keep one output byte and a changed flag, so
  // bits above 7 are dropped. The others take the whole word and set no flag.
  SbusData& d = m->data;
  switch (m->kind) {
    case SBUS_KIND_94326: d.air.do_byte = uint8_t(bits); d.air.do_changed = 1; break;
    case SBUS_KIND_94354: d.br.do_byte = uint8_t(bits); d.br.do_changed = 1; break;
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW:
      d.mu.do_byte = uint8_t(bits);
      d.mu.do_changed = 1;
      break;
    case SBUS_KIND_94596_FREQ: case SBUS_KIND_94596_COUNT:
      d.c2.do_byte = uint8_t(bits);
      d.c2.do_changed = 1;
      break;
    default: d.dig.out = bits; break;
  }
}

uint32_t sbus_get_di_bits(const SbusModule* m, uint32_t channels) {
  // The channel count matters only for the plain digital kinds: a word of 0x1FF read with 8
  // channels gives 0xFF. The 94362A has its status byte served as if it were discrete inputs.
  const SbusData& d = m->data;
  switch (m->kind) {
    case SBUS_KIND_94354: return d.br.di_byte;
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW: return d.mu.di_byte;
    case SBUS_KIND_94362A: return d.air.status;
    default:
      return channels == 8 ? d.dig.in & 0xFF : channels == 16 ? d.dig.in & 0xFFFF : d.dig.in;
  }
}

uint8_t sbus_ao_range(const SbusModule* m, int ch) {
  // The code has meaning only together with the kind: two kinds return the character '2' or '6',
  // the bridge the number 2. The masks keep the index inside the range arrays, so channel 9 would
  // read entry 1.
  switch (m->kind) {
    case SBUS_KIND_94395: return m->data.cfg.type;
    case SBUS_KIND_94452M: return '2';
    case SBUS_KIND_94452M2: return '6';
    case SBUS_KIND_94354: return 2;
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW: return m->data.mu.ao_range[ch & 1];
    default: return m->data.ao8.range[ch & 7];
  }
}

void sbus_set_ao_value(SbusModule* m, int ch, float value) {
  // Must stay ahead of the array accesses and shifts below, which rely on a channel the kind
  // really has.
  if (ch < 0 || ch >= sbus_ao_channels(m->kind)) return;
  SbusData& d = m->data;
  // Clamped before storing or converting, so that the raw conversion below starts from a value
  // within the range.
  value = sbus_clamp_ao(sbus_ao_range(m, ch), value);
  switch (m->kind) {
    case SBUS_KIND_94395: d.ao4.value[ch] = value; break;
    case SBUS_KIND_94354: d.br.excitation = value; d.br.exc_changed = 1; break;
    // The multi-function module holds raw values, converted with the range in force now. Its
    // ranges therefore have to be set before its values.
    case SBUS_KIND_94164N: case SBUS_KIND_94164N_OPW:
      d.mu.ao_raw[ch] = sbus_ao_to_raw(d.mu.ao_range[ch], value);
      d.mu.ao_pending |= uint8_t(1u << ch);
      break;
    // One pending bit marks each channel to be written: channel 3 sets 0x08.
    default: d.ao8.value[ch] = value; d.ao8.pending |= uint8_t(1u << ch); break;
  }
}

int sbus_get_ai_values(const SbusModule* m, float out[20]) {
  // Fills one entry for each channel of the module and returns that number; entries behind it stay
  // unset, so callers must not read past the count.
  const SbusData& d = m->data;
  const int n = sbus_ai_channels(m);
  for (int i = 0; i < n; ++i) {
    uint8_t code;
    int16_t raw;
    switch (sbus_kind_class(m->kind)) {
      case SbusClassId::Ai:
        // This class has one type code for all its channels, and the HART module a fixed one; the
        // other classes look up a code per channel.
        code = m->kind == SBUS_KIND_94Q62 ? 0xFE : d.cfg.type;
        raw = d.ai.raw[i];
        break;
      case SbusClassId::Bridge: code = d.br.range[i]; raw = d.br.raw[i]; break;
      case SbusClassId::Multi: code = d.mu.range[i]; raw = d.mu.raw[i]; break;
      default: code = d.air.range[i]; raw = d.air.raw[i]; break;
    }
    // The raw number is decoded by its range code first, because the unit conversion works on the
    // decoded value.
    out[i] = sbus_apply_units(m->kind, code, d.cfg.units, sbus_decode_ai(code, raw));
  }
  return n;
}

uint32_t sbus_get_opw_bits(const SbusModule* m) {
  const bool multi = m->kind == SBUS_KIND_94164N || m->kind == SBUS_KIND_94164N_OPW;
  return multi ? m->data.mu.opw_bits : m->data.ao8.opw_bits;
}

int sbus_get_counts(const SbusModule* m, uint32_t out[8]) {
  // Returns how many entries were filled. A class without counters gives 0 and leaves the array
  // untouched.
  switch (sbus_kind_class(m->kind)) {
    case SbusClassId::Cnt2: std::memcpy(out, m->data.c2.count, 2 * 4); return 2;
    case SbusClassId::Cnt8: std::memcpy(out, m->data.c8.count, 8 * 4); return 8;
    default: return 0;
  }
}

// Accepts null, which lets the read callbacks test for a missing module and for missing data in
// one call.
int sbus_data_valid(const SbusModule* m) { return m && (m->status & SBUS_DATA_VALID) ? 1 : 0; }

// The raw outputs are reset along with the codes, since a raw value made for the old range would
// mean a different output in the new one. No pending bit is set here.
void sbus_set_multi_ao_ranges(SbusModule* m, const uint8_t codes[2]) {
  if (sbus_kind_class(m->kind) != SbusClassId::Multi) return;
  for (int ch = 0; ch < 2; ++ch) {
    m->data.mu.ao_range[ch] = codes[ch];
    m->data.mu.ao_raw[ch] = 0;
  }
}

void sbus_set_unit(SbusModule* m, bool fahrenheit) {
  m->data.cfg.units = fahrenheit ? SBUS_UNIT_FAHRENHEIT : 0;
}
void sbus_set_freq_format(SbusModule* m, uint8_t format) { m->data.cfg.format = format; }
// This setter and the two level setters write the two-channel counter's data without testing the
// kind, so the caller must pass such a module.
void sbus_set_signal_mode(SbusModule* m, uint8_t mode) { m->data.c2.signal_mode = mode; }
void sbus_set_high_level(SbusModule* m, uint8_t tenths) { m->data.c2.high_level = tenths; }
void sbus_set_low_level(SbusModule* m, uint8_t tenths) { m->data.c2.low_level = tenths; }

void sbus_set_thresholds(SbusModule* m, const uint16_t thresholds[3], uint8_t enable) {
  // Copies the whole threshold array, so the caller must supply all three values.
  std::memcpy(m->data.c8.threshold, thresholds, sizeof m->data.c8.threshold);
  m->data.c8.thr_enable = enable;
}

void sbus_set_time_base(SbusModule* m, uint8_t time_base) { m->data.c8.time_base = time_base; }

void sbus_set_freq_modes(SbusModule* m, uint8_t enable, uint8_t high) {
  m->data.c8.freq_enable = enable;
  m->data.c8.freq_high = high;
}

// ---- I/O callbacks --------------------------------------------------------------------------

void sbus_io_write_do(const IoDeviceRecord& r, Q7Database* db) {
  SbusModule* m = module_of(r);
  if (!m || !slot_do_changed(r, db)) return;
  uint32_t bits = 0;
  // Packs the channels with channel 0 in bit 0: channels 0 and 3 on give 0x09. Channels beyond the
  // record's count are sent as off.
  for (uint32_t i = 0; i < r.count && i < 32; ++i)
    if (g_slot.out_image[r.device][i]) bits |= 1u << i;
  sbus_set_do_bits(m, bits);
}

void sbus_io_read_di(const IoDeviceRecord& r, Q7Database* db) {
  SbusModule* m = module_of(r);
  // Until a good cyclic reply has come, and again once the engine has given the module up as lost,
  // the variables keep their last values.
  if (!sbus_data_valid(m)) return;
  const uint32_t bits = sbus_get_di_bits(m, r.count);
  for (uint32_t i = 0; i < r.count && i < 32; ++i) {
    bool locked = false;
    if (uint8_t* v = slot_bool_channel(db, r, i, &locked); v && !locked) *v = (bits >> i) & 1;
  }
}

void sbus_io_dio(const IoDeviceRecord& r, Q7Database* db) {
  if (part_of(r.type) == 0xD) sbus_io_read_di(r, db);
  else if (part_of(r.type) == 0xE) sbus_io_write_do(r, db);
}

// Each channel the application changed: back through its scaling channel, clamped by the
// range its module runs in, and marked for writing.
void sbus_io_write_ao(const IoDeviceRecord& r, Q7Database* db) {
  SbusModule* m = module_of(r);
  if (!m) return;
  // Bounded by both sides, as a record may name more channels than the module has, or fewer.
  const uint32_t n = std::min<uint32_t>(r.count, uint32_t(sbus_ao_channels(m->kind)));
  for (uint32_t i = 0; i < n; ++i) {
    if (!slot_ao_changed(r, db, int(i))) continue;
    float value;
    // The image holds the REAL's bit pattern, so it is copied, not converted as a number.
    std::memcpy(&value, &g_slot.ao_image[r.device][i], 4);
    // Two limits apply in turn: first the scaling channel's input limits, then the range of the
    // module's output.
    sbus_set_ao_value(m, int(i), unscale(ao_scale_channel(r, i), value));
  }
}

void sbus_io_read_opw(const IoDeviceRecord& r, Q7Database* db) {
  SbusModule* m = module_of(r);
  if (!sbus_data_valid(m)) return;
  const uint32_t bits = sbus_get_opw_bits(m);
  for (uint32_t i = 0; i < r.count && i < 8; ++i) {
    bool locked = false;
    if (uint8_t* v = slot_bool_channel(db, r, i, &locked); v && !locked) *v = (bits >> i) & 1;
  }
}

void sbus_io_ao_opw(const IoDeviceRecord& r, Q7Database* db) {
  if (part_of(r.type) == 1) sbus_io_write_ao(r, db);
  else if (part_of(r.type) == 2) sbus_io_read_opw(r, db);
}

void sbus_io_read_ai(const IoDeviceRecord& r, Q7Database* db) {
  SbusModule* m = module_of(r);
  if (!sbus_data_valid(m)) return;
  float values[20];
  // All the module's channels are decoded, but no more than the record covers are written.
  const uint32_t n = std::min<uint32_t>(r.count, uint32_t(sbus_get_ai_values(m, values)));
  for (uint32_t i = 0; i < n; ++i)
    write_real(db, r, i, sbus_scale_input(values[i], ai_scale_channel(r, i)));
}

void sbus_io_ai_do(const IoDeviceRecord& r, Q7Database* db) {
  // Any type other than the analog part is treated as the output part.
  if (r.type == 0x943261) sbus_io_read_ai(r, db);
  else sbus_io_write_do(r, db);
}

void sbus_io_ai_status(const IoDeviceRecord& r, Q7Database* db) {
  // Both analog records start at the module's channel 0; they differ in scaling, which only
  // 0x94362A1 has.
  if (r.type == 0x94362A1 || r.type == 0x94362A2) sbus_io_read_ai(r, db);
  else if (r.type == 0x94362A3) sbus_io_read_di(r, db);
}

void sbus_io_bridge(const IoDeviceRecord& r, Q7Database* db) {
  switch (r.type) {
    case 0x943541: sbus_io_read_ai(r, db); break;
    case 0x943542: sbus_io_read_di(r, db); break;
    case 0x943543: sbus_io_write_do(r, db); break;
    case 0x943544: sbus_io_write_ao(r, db); break;
    default: break;
  }
}

void sbus_io_multi(const IoDeviceRecord& r, Q7Database* db) {
  switch (r.type) {
    // Both types read the same inputs, but only 0x94164B1 names scaling channels.
    case 0x94164B1: case 0x94164B5: sbus_io_read_ai(r, db); break;
    case 0x94164B2: sbus_io_read_di(r, db); break;
    case 0x94164B3: sbus_io_write_do(r, db); break;
    case 0x94164B4: sbus_io_write_ao(r, db); break;
    case 0x94164B6: sbus_io_read_opw(r, db); break;
    default: break;
  }
}

void sbus_io_read_counts(const IoDeviceRecord& r, Q7Database* db) {
  SbusModule* m = module_of(r);
  if (!sbus_data_valid(m)) return;
  uint32_t counts[8];
  // For a module without counters n is 0, so the unfilled array is never read.
  const uint32_t n = std::min<uint32_t>(r.count, uint32_t(sbus_get_counts(m, counts)));
  for (uint32_t i = 0; i < n; ++i) {
    bool locked = false;
    // Counts go out as plain 32-bit values, without scaling.
    if (uint8_t* v = slot_dword_channel(db, r, i, &locked); v && !locked) std::memcpy(v, &counts[i], 4);
  }
}

void sbus_io_cnt2(const IoDeviceRecord& r, Q7Database* db) {
  if (part_of(r.type) == 0xE) sbus_io_write_do(r, db);
  else if (r.type == 0x94596CD) sbus_io_read_counts(r, db);
}

void sbus_io_cnt8_freq(const IoDeviceRecord& r, Q7Database* db) {
  if (r.type == 0x94361CD) sbus_io_read_counts(r, db);
}

void sbus_io_clear_bools(const IoDeviceRecord& r, Q7Database* db) {
  // Needs no module and no valid data, and with no bit word to index it runs over the record's
  // full count.
  for (uint32_t i = 0; i < r.count; ++i) {
    bool locked = false;
    if (uint8_t* v = slot_bool_channel(db, r, i, &locked); v && !locked) *v = 0;
  }
}

// Conversions of the slot serial-bus modules' values.
#include "platform/io/sbus/sbus_convert.h"

#include <cmath>

#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/slot_config.h"

namespace {

// One input range: its limits, the factor from raw to engineering units (the single-
// precision value of full scale / divisor) and the offset. A halved range reads the module's
// unsigned 0..65535 as 0..32767.
struct Range {
  // A reading takes low or high only at the two out-of-range marks; values between are not clamped
  // to them. The factor comes from its own full scale, which can differ from high: code 0x18 spans
  // -200..100, yet one count is 200/32767.
  float low, high, factor, offset;
  bool halved;
};

// The quotient is formed in double and rounded to single precision once, so the factor is the
// nearest float.
constexpr Range r(double low, double high, double scale, double divisor, double offset = 0,
                  bool halved = false) {
  return Range{float(low), float(high), float(scale / divisor), float(offset), halved};
}

// Null for a code without a range. The entries are static, so the pointer stays valid after the
// return.
const Range* range_of(uint8_t code) {
  static constexpr Range k00 = r(-0.015, 0.015, 0.015, 32767), k01 = r(-0.05, 0.05, 0.05, 32767),
      k02 = r(-0.1, 0.1, 0.1, 32767), k03 = r(-0.5, 0.5, 0.5, 32767), k04 = r(-1, 1, 1, 32767),
      k05 = r(-2.5, 2.5, 2.5, 32767), k06 = r(-20, 20, 20, 32767),
      k07 = r(4, 20, 16, 32767, 4, true), k08 = r(-10, 10, 10, 32767), k09 = r(-5, 5, 5, 32767),
      k0C = r(-0.15, 0.15, 0.15, 32767), k0E = r(-210, 760, 760, 32767),
      k0F = r(-270, 1372, 1372, 32767), k10 = r(-270, 400, 400, 32767),
      k11 = r(-270, 1000, 1000, 32767), k12 = r(0, 1768, 1768, 32767),
      k14 = r(0, 1820, 1820, 32767), k15 = r(-270, 1300, 1300, 32767),
      k16 = r(0, 2320, 2320, 32767), k17 = r(-200, 800, 800, 32767),
      k18 = r(-200, 100, 200, 32767), k19 = r(-200, 900, 900, 32767),
      k1A = r(0, 20, 20, 32767, 0, true), k1B = r(-150, 150, 150, 32768),
      k1C = r(-50, 50, 50, 32768), k20 = r(-100, 100, 100, 32768), k21 = r(0, 100, 100, 32768),
      k22 = r(0, 200, 200, 32767), k23 = r(0, 600, 600, 32767), k28 = r(-80, 100, 100, 32768),
      k2A = r(-200, 600, 600, 32767), k2B = r(-20, 150, 150, 32767),
      k2E = r(-200, 200, 200, 32767), k60 = r(-30, 240, 240, 32768),
      k61 = r(-50, 150, 150, 32768), k62 = r(0, 150, 150, 32768), k65 = r(-70, 100, 100, 32768),
      k67 = r(-40, 150, 150, 32768), k69 = r(-30, 150, 150, 32768),
      k6C = r(-10, 200, 200, 32768), kFE = r(4, 20, 16, 32767, 4);
  switch (code) {
    case 0x00: return &k00;
    case 0x01: return &k01;
    case 0x02: return &k02;
    case 0x03: case 0x0B: return &k03;
    case 0x04: case 0x0A: return &k04;
    case 0x05: return &k05;
    case 0x06: case 0x0D: return &k06;
    case 0x07: return &k07;
    case 0x08: return &k08;
    case 0x09: return &k09;
    case 0x0C: return &k0C;
    case 0x0E: return &k0E;
    case 0x0F: return &k0F;
    case 0x10: return &k10;
    case 0x11: return &k11;
    case 0x12: case 0x13: return &k12;
    case 0x14: return &k14;
    case 0x15: return &k15;
    case 0x16: return &k16;
    case 0x17: return &k17;
    case 0x18: return &k18;
    case 0x19: return &k19;
    case 0x1A: return &k1A;
    case 0x1B: return &k1B;
    case 0x1C: return &k1C;
    case 0x20: case 0x24: return &k20;
    case 0x21: case 0x25: case 0x29: return &k21;
    case 0x22: case 0x26: case 0x2C: return &k22;
    case 0x23: case 0x27: return &k23;
    case 0x28: case 0x63: case 0x64: return &k28;
    case 0x2A: case 0x80: case 0x81: return &k2A;
    case 0x2B: case 0x2D: return &k2B;
    case 0x2E: case 0x2F: return &k2E;
    case 0x60: return &k60;
    case 0x61: case 0x66: return &k61;
    case 0x62: return &k62;
    case 0x65: return &k65;
    case 0x67: case 0x68: return &k67;
    case 0x69: case 0x6A: case 0x6B: return &k69;
    case 0x6C: return &k6C;
    case 0xFE: return &kFE;
    // Codes 0x70..0x77 share the -50..150 range of 0x61.
    default: return code >= 0x70 && code <= 0x77 ? &k61 : nullptr;
  }
}

// Decides by code, not by range entry, what an out-of-range mark reads. 0x1A..0x1C fall in the gap
// and give their limits; 0xFE is included, so its marks give 9999.9 rather than 4 or 20.
bool is_temperature(uint8_t code) {
  return (code >= 0x0E && code <= 0x19) || (code >= 0x20 && code <= 0x2F) ||
         (code >= 0x60 && code <= 0x6C) || (code >= 0x70 && code <= 0x77) || code == 0x80 ||
         code == 0x81 || code == 0xFE;
}

// The interval of an output range code; false for a code without one.
bool ao_interval(uint8_t code, float* low, float* high) {
  // A code may come as a character or as a small number, except that 6 is known only as '6'. On
  // false, low and high are left unset, so callers must test the result first.
  switch (code) {
    case '0': case 0: case '6': *low = 0; *high = 20; return true;
    case '1': case 1: *low = 4; *high = 20; return true;
    case '2': case 2: *low = 0; *high = 10; return true;
    case '3': case 3: *low = -10; *high = 10; return true;
    case '4': case 4: *low = 0; *high = 5; return true;
    case '5': case 5: *low = -5; *high = 5; return true;
    default: return false;
  }
}

}  // namespace

float sbus_decode_ai(uint8_t code, int16_t raw) {
  const Range* range = range_of(code);
  if (!range) return 0.0f;
  int32_t v = raw;
  // The cast to unsigned keeps the sign bit as value: raw -1 is 65535 and halves to 32767, the
  // over-range mark. A halved reading is never negative, so the under-range test below cannot
  // match it.
  if (range->halved) v = raw < 0 ? int32_t(uint16_t(raw) >> 1) : raw >> 1;
  const bool temp = is_temperature(code);
  if (v == 0x7FFF) return temp ? SBUS_TEMP_OUT_OF_RANGE : range->high;
  if (v == -32768) return temp ? SBUS_TEMP_OUT_OF_RANGE : range->low;
  // Answered before the offset is added: code 0x07 gives 0.0 for raw 0 and 1, but about 4.0005 for
  // raw 2.
  if (v == 0) return 0.0f;
  return float(v) * range->factor + range->offset;
}

float sbus_clamp_ao(uint8_t code, float value) {
  float low, high;
  if (!ao_interval(code, &low, &high)) return std::isnan(value) ? 0.0f : value;
  // NaN needs its own test because both comparisons are false for it, and it would otherwise reach
  // the integer conversion in sbus_ao_to_raw.
  if (std::isnan(value) || value < low) return low;
  return value > high ? high : value;
}

uint16_t sbus_ao_to_raw(uint8_t code, float value) {
  float per;
  float base = 0;
  // Counts per unit are 65535 over the span for the one-sided ranges and 32767 over the positive
  // half for the signed ones: 65535 / 16 = 4095.9375 for 4..20, 32767 / 10 = 3276.7 for -10..10.
  // Only the character codes are taken here, though the clamp also knows 0..5.
  switch (code) {
    case 0x30: per = 3276.75f; break;
    case 0x31: per = 4095.9375f; base = 4; break;
    case 0x32: per = 6553.5f; break;
    case 0x33: per = 3276.7f; break;
    case 0x34: per = 13107.0f; break;
    case 0x35: per = 6553.4f; break;
    default: return 0;
  }
  // Clamped to the code's interval, the product lies within -32767..65535.
  float product = (sbus_clamp_ao(code, value) - base) * per;
  // The step through int32_t is needed because converting a negative float straight to an unsigned
  // type is undefined. It truncates toward zero, then wraps: -10 at code 0x33 gives -32767, sent
  // as 0x8001; 12 at code 0x31 gives 32767.5, sent as 32767.
  return uint16_t(int32_t(product));
}

bool sbus_is_thermocouple(uint8_t code) { return code >= 0x0E && code <= 0x19; }

float sbus_fahrenheit(float value) {
  // Exact comparison works because the decoder returns this very constant; converting it would
  // lose the mark. 25 becomes 77.
  return value == SBUS_TEMP_OUT_OF_RANGE ? value : value * 1.8f + 32.0f;
}

float sbus_apply_units(int kind, uint8_t code, uint8_t units, float value) {
  const bool fahrenheit = units & 0x01;
  switch (kind) {
    // These kinds convert whatever the code is.
    case SBUS_KIND_94415: case SBUS_KIND_94235: return fahrenheit ? sbus_fahrenheit(value) : value;
    case SBUS_KIND_94415K: case SBUS_KIND_94293: case SBUS_KIND_94539K: case SBUS_KIND_94415N:
      // Other codes, such as 0x20, pass unchanged here even with the flag set.
      return fahrenheit && sbus_is_thermocouple(code) ? sbus_fahrenheit(value) : value;
    case SBUS_KIND_94326:
      // Its code 0x60 reads in Fahrenheit already; an out-of-range mark stays what it is.
      if (code != 0x60) return fahrenheit ? sbus_fahrenheit(value) : value;
      if (fahrenheit || value == SBUS_TEMP_OUT_OF_RANGE) return value;
      // The reverse conversion, for a module not set to Fahrenheit: 212 becomes about 100.
      return float((double(value) - 32.0) * 0.5555555);
    default: return value;
  }
}

int sbus_bcd(uint32_t byte) {
  byte &= 0xFF;
  // Each step of the high digit counts 16 but is worth 10, hence 6 off per ten: 0x29 is 41, less
  // 12, gives 29. Digits above 9 are not rejected: 0x1F gives 25.
  return int(byte - (byte / 16) * 6);
}

float sbus_scale_input(float value, int channel) { return slot_io_scale(channel, value); }

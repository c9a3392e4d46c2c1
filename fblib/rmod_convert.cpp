// The analog remote modules' ranges: input scaling by range code and the output texts.
#include "fblib/rmod_convert.h"

#include <cmath>

namespace {

// Turns module readings into engineering values and output values into the characters of a module
// command. On input, four hexadecimal digits become a signed 16-bit raw number, and a range code
// selects how it is scaled. On output, a range code selects limits, the value is held to them, and
// its digits go into the caller's buffer with no terminating null. The range lookups fill their
// result only when they return true, so callers test that before reading it. No mutable state is
// shared, so calls may come in any order.
constexpr char kHex[] = "0123456789ABCDEF";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A voltage or current range: the raw ends read as the range's ends, the rest raw x step.
struct Linear {
  float end;
  // The end divided by 32768: for code 8, 10 / 32768 gives 0.000305, so raw 16384 reads 5.0.
  float step;
};

bool linear(uint8_t code, Linear* r) {
  switch (code) {
    case 0: *r = {0.015f, 4.57763605e-07f}; return true;
    case 1: *r = {0.05f, 1.52587802e-06f}; return true;
    case 2: *r = {0.1f, 3.05175695e-06f}; return true;
    case 3: case 11: *r = {0.5f, 1.525878e-05f}; return true;
    case 4: case 10: *r = {1.0f, 3.05175708e-05f}; return true;
    case 5: *r = {2.5f, 7.6293938e-05f}; return true;
    case 6: case 13: *r = {20.0f, 0.000610351504f}; return true;
    case 8: *r = {10.0f, 0.000305175694f}; return true;
    case 9: *r = {5.0f, 0.000152587803f}; return true;
    case 12: *r = {0.15f, 4.57763599e-06f}; return true;
    case 27: *r = {150.0f, 0.00457763579f}; return true;
    case 28: *r = {50.0f, 0.00152587797f}; return true;
    default: return false;
  }
}

// A temperature range: below `low_raw` it reads `low`, from `high_raw` on `high`, between
// raw x step + offset.
struct Thermal {
  // Raw values below this read `low`; this raw value itself still goes through the formula.
  int32_t low_raw;
  float low;
  int32_t high_raw;
  float high;
  float step;
  // Zero except for code 96, whose raw 0 reads -17.7773.
  float offset;
};

bool thermal(uint8_t code, Thermal* r) {
  switch (code) {
    case 14: *r = {-9053, -210.0f, 32766, 760.0f, 0.0231940597f, 0.0f}; return true;
    case 15: *r = {-6447, -270.0f, 32766, 1372.0f, 0.0418713912f, 0.0f}; return true;
    case 16: *r = {-22117, -270.0f, 32766, 400.0f, 0.0122074001f, 0.0f}; return true;
    case 17: *r = {-8846, -270.0f, 32766, 1000.0f, 0.0305185001f, 0.0f}; return true;
    case 18: case 19: *r = {1, 0.0f, 32766, 1768.0f, 0.053956721f, 0.0f}; return true;
    case 20: *r = {1, 0.0f, 32766, 1820.0f, 0.0555436797f, 0.0f}; return true;
    case 21: *r = {-6804, -270.0f, 32766, 1300.0f, 0.0396740586f, 0.0f}; return true;
    case 22: *r = {1, 0.0f, 32766, 2320.0f, 0.0708029419f, 0.0f}; return true;
    case 23: *r = {-8191, -200.0f, 32766, 800.0f, 0.0244148001f, 0.0f}; return true;
    case 24: *r = {-32766, -200.0f, 16384, 100.0f, 0.00610351516f, 0.0f}; return true;
    case 25: *r = {-7281, -200.0f, 32766, 900.0f, 0.0274666492f, 0.0f}; return true;
    case 32: case 36: *r = {-32766, -100.0f, 32766, 100.0f, 0.00305180391f, 0.0f}; return true;
    case 33: case 37: case 41:
      *r = {1, 0.0f, 32766, 100.0f, 0.00305185001f, 0.0f};
      return true;
    case 34: case 38: case 44:
      *r = {1, 0.0f, 32766, 200.0f, 0.00610370096f, 0.0f};
      return true;
    case 35: case 39: *r = {1, 0.0f, 32766, 600.0f, 0.0183111001f, 0.0f}; return true;
    case 40: case 99: case 100:
      *r = {-26213, -80.0f, 32766, 100.0f, 0.00305185001f, 0.0f};
      return true;
    case 42: case 128: case 129:
      *r = {-10921, -200.0f, 32766, 600.0f, 0.0183111001f, 0.0f};
      return true;
    case 43: case 45: *r = {-4368, -20.0f, 32766, 150.0f, 0.00457777595f, 0.0f}; return true;
    case 46: case 47: *r = {-32766, -200.0f, 32766, 200.0f, 0.00610360783f, 0.0f}; return true;
    case 96:
      *r = {-4095, -34.4444f, 32766, 115.555f, 0.00406910386f, -17.7773f};
      return true;
    case 97: case 102: case 112: case 113: case 114: case 115: case 116: case 117: case 118:
    case 119: case 130:
      *r = {-10921, -50.0f, 32766, 150.0f, 0.00457777595f, 0.0f};
      return true;
    case 98: *r = {1, 0.0f, 32766, 150.0f, 0.00457777595f, 0.0f}; return true;
    case 101: *r = {-22936, -70.0f, 32766, 100.0f, 0.00305185001f, 0.0f}; return true;
    case 103: case 104: *r = {-8737, -40.0f, 32766, 150.0f, 0.00457777595f, 0.0f}; return true;
    case 105: case 106: case 107:
      *r = {-6552, -30.0f, 32766, 150.0f, 0.00457777595f, 0.0f};
      return true;
    case 108: *r = {-1637, -10.0f, 32766, 200.0f, 0.00610370096f, 0.0f}; return true;
    case 131: *r = {-10921, -60.0f, 32766, 180.0f, 0.00549333077f, 0.0f}; return true;
    default: return false;
  }
}

// An output range in thousandths of its unit.
struct Span {
  int32_t low;
  int32_t high;
};

bool span(uint8_t code, Span* r) {
  switch (code) {
    case 0: case 6: *r = {0, 20000}; return true;
    case 1: *r = {4000, 20000}; return true;
    case 2: *r = {0, 10000}; return true;
    case 3: *r = {-10000, 10000}; return true;
    case 4: *r = {0, 5000}; return true;
    case 5: *r = {-5000, 5000}; return true;
    default: return false;
  }
}

// The value x 1000, truncated, held to the range. Held in float first: a value far outside
// (or not a number, which gives the low end) never reaches the integer conversion.
int32_t thousandths(float value, const Span& s) {
  const float f = value * 1000.0f;
  // Written as a negated comparison so that a value that is not a number, for which every
  // comparison is false, takes this exit.
  if (!(f > float(s.low))) return s.low;
  if (f >= float(s.high)) return s.high;
  return int32_t(f);
}

// Writes two integer digits and three decimals: 12345 becomes 12.345, and -5000 with a sign
// becomes -05.000. The spans reach at most 20000 either way, so two integer digits are enough.
void decimal(int32_t b, char* text, bool sign) {
  // Negated in 64 bits because the lowest 32-bit value has no positive counterpart in 32 bits.
  const uint32_t a = b < 0 ? uint32_t(-int64_t(b)) : uint32_t(b);
  if (sign) *text++ = b < 0 ? '-' : '+';
  text[0] = char('0' + (a % 100000) / 10000);
  text[1] = char('0' + (a % 10000) / 1000);
  text[2] = '.';
  text[3] = char('0' + (a % 1000) / 100);
  text[4] = char('0' + (a % 100) / 10);
  text[5] = char('0' + a % 10);
}

}  // namespace

bool rmod_parse_hex(const char* text, int digits, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < digits && i < 8; ++i) {
    const int d = hex_digit(text[i]);
    // Leaves before `out` is touched; a null character is no digit either, so a short string is
    // not read past its end.
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  *out = v;
  return true;
}

int16_t rmod_parse_hex16(const char* text) {
  uint32_t v = 0;
  if (!rmod_parse_hex(text, 4, &v)) return 0;
  // Two's complement by hand: FFFE is 65534, which becomes -2.
  return int16_t(v > 0x7FFF ? int32_t(v) - 65536 : int32_t(v));
}

float rmod_scale_input(int16_t raw, uint8_t code, int32_t unit) {
  Linear l;
  if (linear(code, &l)) {
    // Both extreme raw values are ordinary full-scale readings here. The top one needs its own
    // case, since 32767 x step falls one step short of the end.
    if (raw == -32768) return -l.end;
    if (raw == 32767) return l.end;
    return float(raw) * l.step;
  }
  if (code == 7 || code == 26) {
    // These two ranges use all 16 bits unsigned, so the sign is undone: raw -1 is 65535, the top
    // of the range.
    const int32_t u = raw < 0 ? int32_t(raw) + 65536 : raw;
    if (u == 0) return 0.0f;
    if (u == 65535) return 20.0f;
    // Code 7 spreads 4..20 over the counts: 32768 x 0.000244 + 4 gives about 12. Count 0 has
    // already returned 0.0, apart from the range.
    if (code == 7) return u == 1 ? 4.0f : float(u) * 0.000244144292f + 4.0f;
    return float(u) * 0.000305180409f;
  }
  Thermal t;
  if (!thermal(code, &t)) return 0.0f;
  // Must precede the limit checks, which would otherwise turn these two markers into plausible end
  // temperatures.
  if (raw == -32768 || raw == 32767) return 9999.9f;  // the sensor is broken
  if (raw < t.low_raw) return t.low;
  if (raw >= t.high_raw) return t.high;
  float v = float(raw) * t.step + t.offset;
  // 9 x 0.2 is the usual 1.8: code 24 with raw 8192 gives 50 degrees Celsius, then 122 Fahrenheit.
  if (unit == 2) v = v * 9.0f * 0.2f + 32.0f;
  return v;
}

void rmod_format_output(float value, uint8_t code, char* text) {
  Span s;
  decimal(span(code, &s) ? thousandths(value, s) : 0, text, true);
}

void rmod_format_output_code(float value, uint8_t code, char* text) {
  Span s;
  // The character limits are tested before the subtraction, and they also keep out '6', although
  // `span` knows a range 6.
  const bool known = code >= '0' && code <= '5' && span(uint8_t(code - '0'), &s);
  decimal(known ? thousandths(value, s) : 0, text, true);
}

void rmod_format_output_hex(float value, uint8_t code, char* text) {
  struct Counts {
    // Counts are (value - offset) x factor; the offset makes the 4..20 range start at count 0.
    float low, high, offset, factor;
  };
  static constexpr Counts kCounts[] = {
      {0.0f, 20.0f, 0.0f, 3276.75f}, {4.0f, 20.0f, 4.0f, 4095.9375f},
      {0.0f, 10.0f, 0.0f, 6553.5f},  {-10.0f, 10.0f, 0.0f, 3276.7f},
      {0.0f, 5.0f, 0.0f, 13107.0f},  {-5.0f, 5.0f, 0.0f, 6553.4f},
  };
  if (code < '0' || code > '5') {
    for (int i = 0; i < 4; ++i) text[i] = '0';
    return;
  }
  const Counts& c = kCounts[code - '0'];
  float v = value;
  if (v > c.high) v = c.high;
  else if (v < c.low || std::isnan(v)) v = c.low;
  // Converted through a signed integer because a negative float has no defined direct conversion
  // to unsigned. For code '3', -5.0 gives -16383, whose low 16 bits are C001; for code '1', 12.0
  // gives 8 x 4095.9375, truncated to 32767, or 7FFF.
  uint32_t n = uint32_t(int32_t((v - c.offset) * c.factor));
  for (int i = 3; i >= 0; --i, n >>= 4) text[i] = kHex[n & 0xF];
}

void rmod_format_output_unsigned(float value, uint8_t code, char* text) {
  Span s;
  // Ranges 3 and 5 are left out because without a sign -5.000 would be written like 5.000.
  const bool known = (code == 0 || code == 1 || code == 2 || code == 4) && span(code, &s);
  decimal(known ? thousandths(value, s) : 0, text, false);
}

// Conversions between the VM's types, and numbers as text.
#include "core/vm/q7_conv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

namespace {

// ---- float to integer: truncate toward zero, saturate, NaN -> 0 ----------------------------

int32_t TruncI32(double d) {
  // NaN has to be caught first: it fails both range tests below and would reach a cast that is
  // undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  // The bound is one below the smallest int32, because anything between the two still truncates
  // into range: -2147483648.9 falls through to the cast and gives -2147483648.
  if (d <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return int32_t(d);
}

uint32_t TruncU32(double d) {
  // Values between -1 and 0 go on to the cast, which truncates them to 0; from -1 downwards the
  // cast would be undefined, so they saturate at 0.
  if (std::isnan(d) || d <= -1.0) return 0;
  if (d >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
  return uint32_t(d);
}

int64_t TruncI64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // The strict comparison is enough here: -2^63 is exactly representable as a double and casts
  // correctly, and the next double below it is already out of range.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

// Double to single, rounded to nearest; beyond the single range it becomes an infinity
// (spelled out: the plain cast is not defined there).
float ToSingle(double d) {
  constexpr double kLimit = 3.4028235677973366e38;  // FLT_MAX + half an ulp
  // The limit itself belongs to infinity because a tie rounds to even. NaN fails both tests and
  // passes through the cast as NaN.
  if (d >= kLimit) return std::numeric_limits<float>::infinity();
  if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
  return float(d);
}

float BitsToFloat(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// ---- a source value, read once ---------------------------------------------------------------

enum Kind { kNone, kInt, kFloat };

// `kind` tells which of `i` and `f` holds the value; the other one keeps its zero.
struct Value {
  Kind kind = kNone;
  int64_t i = 0;   // integers, sign- or zero-extended as the source type is
  double f = 0;    // REAL (exactly, as double) or LREAL
  bool real = false;
};

// STRING is not accepted, so ConvertRaw ignores it and Convert has to allow it by a separate test.
bool Known(int t) {
  switch (t) {
    case Q7T_BOOL: case Q7T_DINT: case Q7T_REAL: case Q7T_TIME: case Q7T_SINT: case Q7T_INT:
    case Q7T_LINT: case Q7T_LREAL: case Q7T_USINT: case Q7T_UINT: case Q7T_UDINT:
      return true;
    default:
      return false;
  }
}

// The 0 for an unlisted type makes WriteInt write nothing.
int Width(int t) {
  switch (t) {
    case Q7T_BOOL: case Q7T_SINT: case Q7T_USINT: return 1;
    case Q7T_INT: case Q7T_UINT: return 2;
    case Q7T_DINT: case Q7T_UDINT: case Q7T_REAL: case Q7T_TIME: return 4;
    case Q7T_LINT: case Q7T_LREAL: return 8;
    default: return 0;
  }
}

// Multi-byte values are copied with memcpy, so `p` needs no alignment. An unlisted type gives
// kNone with zero values.
Value Read(const void* p, int t) {
  Value v;
  const auto* b = static_cast<const uint8_t*>(p);
  switch (t) {
    case Q7T_BOOL: case Q7T_USINT: v.kind = kInt; v.i = b[0]; break;
    // The signed cast makes the byte 0xFF read as -1, where USINT above reads it as 255.
    case Q7T_SINT: v.kind = kInt; v.i = int8_t(b[0]); break;
    case Q7T_INT: { int16_t x; std::memcpy(&x, p, 2); v.kind = kInt; v.i = x; break; }
    case Q7T_UINT: { uint16_t x; std::memcpy(&x, p, 2); v.kind = kInt; v.i = x; break; }
    case Q7T_DINT: { int32_t x; std::memcpy(&x, p, 4); v.kind = kInt; v.i = x; break; }
    case Q7T_UDINT: case Q7T_TIME: { uint32_t x; std::memcpy(&x, p, 4); v.kind = kInt; v.i = x; break; }
    case Q7T_LINT: { int64_t x; std::memcpy(&x, p, 8); v.kind = kInt; v.i = x; break; }
    case Q7T_REAL: { uint32_t x; std::memcpy(&x, p, 4); v.kind = kFloat; v.f = BitsToFloat(x); v.real = true; break; }
    case Q7T_LREAL: { double x; std::memcpy(&x, p, 8); v.kind = kFloat; v.f = x; break; }
    default: break;
  }
  return v;
}

// Keeps just the low bytes that fit the destination, with no saturation: 300 stored into a USINT
// becomes 44.
void WriteInt(void* p, int t, uint64_t bits) {
  switch (Width(t)) {
    case 1: { uint8_t x = uint8_t(bits); std::memcpy(p, &x, 1); break; }
    case 2: { uint16_t x = uint16_t(bits); std::memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = uint32_t(bits); std::memcpy(p, &x, 4); break; }
    case 8: std::memcpy(p, &bits, 8); break;
    default: break;
  }
}

void WriteReal(void* p, float f) { std::memcpy(p, &f, 4); }
void WriteLReal(void* p, double d) { std::memcpy(p, &d, 8); }

// Float to integer destination: `unsigned32` selects the unsigned 32-bit intermediate.
uint64_t FloatToBits(double f, int dst, bool unsigned32) {
  // LINT is decided before the flag, so it gets the full signed 64-bit range whatever the caller
  // passes.
  if (dst == Q7T_LINT) return uint64_t(TruncI64(f));
  if (unsigned32) return TruncU32(f);
  // The value saturates at 32 bits, not at the destination's width; WriteInt then cuts it. 70000.0
  // into an INT therefore ends as 4464.
  return uint64_t(int64_t(TruncI32(f)));
}

// Numeric destination from a numeric source (everything the two matrices share). The
// BOOL-source and float-to-unsigned cells are decided by the callers.
void Store(void* dst, int dt, const Value& v, bool float_unsigned) {
  if (dt == Q7T_BOOL) {
    // The whole value is compared with zero, not its low byte: an integer 256 and a float 0.5 both
    // give 1, and so does NaN.
    uint8_t b = v.kind == kFloat ? (v.f != 0.0) : (v.i != 0);
    std::memcpy(dst, &b, 1);
  } else if (dt == Q7T_REAL) {
    WriteReal(dst, v.kind == kFloat ? ToSingle(v.f) : float(v.i));
  } else if (dt == Q7T_LREAL) {
    WriteLReal(dst, v.kind == kFloat ? v.f : double(v.i));
  } else if (v.kind == kFloat) {
    WriteInt(dst, dt, FloatToBits(v.f, dt, float_unsigned));
  } else {
    // The source was already extended by its own signedness, so INT -1 becomes -1 in a LINT and
    // 4294967295 in a UDINT.
    WriteInt(dst, dt, uint64_t(v.i));
  }
}

// ---- text ------------------------------------------------------------------------------------

void StoreText(Q7Database* db, uint32_t i, const char* text, size_t n) {
  Q7String* s = Q7Str_GetRecord(db, i);
  // Texts are clipped at 255 characters before the copy; with no record for `i` the text is
  // dropped.
  if (s) Q7Str_CopyChars(s, text, uint32_t(n > 255 ? 255 : n));
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decimal exponent of the first significant digit of a matched number text (for telling an
// overflow from an underflow when from_chars reports the value out of range).
bool Overflows(const char* p, const char* end) {
  int64_t lead = 0;  // digits before the point, after leading zeros
  int64_t zeros = 0; // zeros right after the point before the first significant digit
  bool seen = false, point = false;
  for (; p < end && (IsDigit(*p) || *p == '.'); ++p) {
    if (*p == '.') { point = true; continue; }
    // Leading zeros count only after the point, where each one lowers the magnitude. For
    // "0.00012e5" zeros is 3 and exp is 5, so the sum is 2 and the answer is true.
    if (!seen && *p == '0') { if (point) ++zeros; continue; }
    seen = true;
    if (!point) ++lead;
  }
  int64_t exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    // Once exp reaches 100000 further digits are ignored, so it stays below 1000000 and cannot
    // overflow however long the exponent text is.
    for (; p < end && IsDigit(*p); ++p) exp = exp < 100000 ? exp * 10 + (*p - '0') : exp;
    if (neg) exp = -exp;
  }
  // The sign alone decides, which is enough because the caller asks only about values already out
  // of range: "1e400" gives 401, "1e-400" gives -399.
  return (lead > 0 ? lead : -zeros) + exp > 0;
}

}  // namespace

// ---- plain texts -------------------------------------------------------------------------------

void Q7Conv_UIntToText(char* text, uint32_t value) {
  // The caller's buffer needs 11 bytes: up to ten digits and the terminator.
  auto r = std::to_chars(text, text + 10, value);
  *r.ptr = 0;
}

void Q7Conv_Int64ToText(char* text, int64_t value) {
  char* p = text;
  uint64_t mag = uint64_t(value);
  if (value < 0) {
    *p++ = '-';
    // Negating as unsigned also works for the smallest int64, whose magnitude 9223372036854775808
    // has no signed form. With sign and terminator the text takes up to 21 bytes.
    mag = 0 - mag;
  }
  auto r = std::to_chars(p, p + 20, mag);
  *r.ptr = 0;
}

int Q7Conv_FormatG(char* text, double value) {
  // to_chars with a precision is printf's "%g" in the "C" locale; printf spells NaN with
  // its sign.
  if (std::isnan(value)) {
    const char* s = std::signbit(value) ? "-nan" : "nan";
    std::strcpy(text, s);
    return int(std::strlen(s));
  }
  // Six significant digits, so 1234567.0 becomes "1.23457e+06". The caller must supply 32 bytes,
  // the last for the terminator.
  auto r = std::to_chars(text, text + 31, value, std::chars_format::general, 6);
  *r.ptr = 0;
  return int(r.ptr - text);
}

// Skips white space, takes one sign, then reads the longest number that matches and ignores what
// follows: "12abc" gives 12. Text with no number gives zero, carrying the sign if there was one.
double Q7Conv_ParseDouble(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  const char* end = p + std::strlen(p);
  double v = 0.0;
  std::chars_format fmt = std::chars_format::general;
  // At least one hex digit must follow the prefix; otherwise the text stays decimal and "0xg"
  // reads as the 0 before the x.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      (IsHex(p[2]) || (p[2] == '.' && IsHex(p[3])))) {
    // from_chars does not accept a "0x" prefix in hex format, so it is stepped over here.
    p += 2;
    fmt = std::chars_format::hex;
  }
  // from_chars would take a minus of its own, and "--5" would then come out as 5.
  if (*p == '+' || *p == '-') return neg ? -0.0 : 0.0;  // a second sign: no number
  auto r = std::from_chars(p, end, v, fmt);
  if (r.ec == std::errc::result_out_of_range) {
    bool over = fmt == std::chars_format::hex
                    ? std::memchr(p, '-', size_t(r.ptr - p)) == nullptr  // no "p-": too large
                    : Overflows(p, r.ptr);
    // from_chars leaves `v` unchanged when the result is out of range, so the value is set here;
    // the sign follows below, making "-1e400" minus infinity.
    v = over ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc())
    v = 0.0;
  return neg ? -v : v;
}

// ---- number to STRING --------------------------------------------------------------------------

void Q7Conv_BoolToString(Q7Database* db, uint32_t i, uint32_t value) {
  // Only the low byte counts, so 256 gives "0".
  StoreText(db, i, (value & 0xFF) ? "1" : "0", 1);
}

void Q7Conv_DintToString(Q7Database* db, uint32_t i, int32_t value) {
  char t[16];
  auto r = std::to_chars(t, t + sizeof t, value);
  StoreText(db, i, t, size_t(r.ptr - t));
}

void Q7Conv_TimeToString(Q7Database* db, uint32_t i, uint32_t value) {
  // TIME is written as signed here: 4294967295 becomes "-1". FormatNumber prints the same value
  // unsigned.
  Q7Conv_DintToString(db, i, int32_t(value));
}

void Q7Conv_UDintToString(Q7Database* db, uint32_t i, uint32_t value) {
  char t[16];
  Q7Conv_UIntToText(t, value);
  StoreText(db, i, t, std::strlen(t));
}

void Q7Conv_RealToString(Q7Database* db, uint32_t i, uint32_t real_bits) {
  Q7Conv_LRealToString(db, i, double(BitsToFloat(real_bits)));
}

void Q7Conv_LRealToString(Q7Database* db, uint32_t i, double value) {
  char t[32];
  int n = Q7Conv_FormatG(t, value);
  StoreText(db, i, t, size_t(n));
}

void Q7Conv_LintToString(Q7Database* db, uint32_t i, int64_t value) {
  char t[24];
  Q7Conv_Int64ToText(t, value);
  StoreText(db, i, t, std::strlen(t));
}

// ---- STRING to number --------------------------------------------------------------------------

int32_t Q7Conv_StringToDint(Q7Database* db, uint32_t i) {
  const char* p = Q7Str_GetChars(db, i);
  while (IsSpace(*p)) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  // Out-of-range texts saturate at the DINT bounds, as the controller's C library does.
  int64_t mag = 0;
  // Digits stop being added once mag passes 2147483648, so it peaks at 21474836489 and cannot
  // overflow, yet stays large enough to saturate below.
  for (; IsDigit(*p); ++p)
    if (mag <= 2147483648LL) mag = mag * 10 + (*p - '0');
  if (neg) return mag >= 2147483648LL ? std::numeric_limits<int32_t>::min() : int32_t(-mag);
  return mag > 2147483647LL ? std::numeric_limits<int32_t>::max() : int32_t(mag);
}

// Takes digits only, from the first character: " 5" and "-5" both give 0. Larger numbers wrap
// modulo 2^32, so "4294967297" gives 1.
uint32_t Q7Conv_StringToUDint(Q7Database* db, uint32_t i) {
  const char* p = Q7Str_GetChars(db, i);
  uint32_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10u + uint32_t(*p - '0');
  return v;
}

// Accepts a minus but neither a plus nor leading white space, so "+5" gives 0. The unsigned
// accumulator lets overlong numbers wrap instead of overflowing a signed type.
int64_t Q7Conv_StringToLint(Q7Database* db, uint32_t i) {
  const char* p = Q7Str_GetChars(db, i);
  bool neg = *p == '-';
  if (neg) ++p;
  uint64_t v = 0;
  for (; IsDigit(*p); ++p) v = v * 10u + uint64_t(*p - '0');
  return int64_t(neg ? 0 - v : v);
}

float Q7Conv_StringToReal(Q7Database* db, uint32_t i) {
  return ToSingle(Q7Conv_ParseDouble(Q7Str_GetChars(db, i)));
}

double Q7Conv_StringToLReal(Q7Database* db, uint32_t i) {
  return Q7Conv_ParseDouble(Q7Str_GetChars(db, i));
}

int Q7Conv_StringIsEmpty(Q7Database* db, uint32_t i) { return Q7Str_GetLength(db, i) == 0; }

// ---- the two matrices --------------------------------------------------------------------------

void Q7Conv_ConvertRaw(void* dst, const void* src, int dst_type, int src_type) {
  // Only the low byte of each type code is used here, while Q7Conv_Convert compares the whole
  // code.
  const int dt = dst_type & 0xFF, st = src_type & 0xFF;
  if (!dst || !src || !Known(dt) || !Known(st)) return;
  // The source is read completely before anything is written, so `dst` and `src` may overlap.
  Value v = Read(src, st);
  // A BOOL byte goes into integers unchanged and becomes 0/1 only for BOOL (Store's nz).
  bool float_unsigned = dt == Q7T_USINT || dt == Q7T_UINT || dt == Q7T_UDINT || dt == Q7T_TIME;
  // Here -5.0 into a UINT gives 0 through the unsigned path; Q7Conv_Convert passes the flag for
  // TIME alone and gives 65531.
  Store(dst, dt, v, float_unsigned);
}

void Q7Conv_Convert(Q7Database* db, uint32_t dst_index, uint32_t src_index, int dst_type,
                    int src_type) {
  const int dt = dst_type, st = src_type;
  if (!(Known(dt) || dt == Q7T_STRING) || !(Known(st) || st == Q7T_STRING)) return;

  if (dt == Q7T_STRING) {
    if (st == Q7T_STRING) {
      Q7Str_Assign(db, dst_index, src_index);
      return;
    }
    void* sp = Q7DB_GetVarPtrAndLock(db, st, src_index, nullptr, nullptr);
    // Nothing is written unless both the source variable and the destination record exist.
    if (!sp || !Q7Str_GetRecord(db, dst_index)) return;
    Value v = Read(sp, st);
    switch (st) {
      case Q7T_BOOL: Q7Conv_BoolToString(db, dst_index, uint32_t(v.i)); break;
      case Q7T_SINT: case Q7T_INT: case Q7T_DINT:
        Q7Conv_DintToString(db, dst_index, int32_t(v.i));
        break;
      case Q7T_TIME: Q7Conv_TimeToString(db, dst_index, uint32_t(v.i)); break;
      case Q7T_USINT: case Q7T_UINT: case Q7T_UDINT:
        Q7Conv_UDintToString(db, dst_index, uint32_t(v.i));
        break;
      case Q7T_LINT: Q7Conv_LintToString(db, dst_index, v.i); break;
      case Q7T_REAL: case Q7T_LREAL: Q7Conv_LRealToString(db, dst_index, v.f); break;
      default: break;
    }
    return;
  }

  void* dp = Q7DB_GetVarPtrAndLock(db, dt, dst_index, nullptr, nullptr);
  if (!dp) return;

  if (st == Q7T_STRING) {
    if (!Q7Str_GetRecord(db, src_index)) return;
    switch (dt) {
      // A BOOL reflects only whether the text is empty, so the string "0" gives 1.
      case Q7T_BOOL: { uint8_t b = Q7Conv_StringIsEmpty(db, src_index) ? 0 : 1; std::memcpy(dp, &b, 1); break; }
      case Q7T_UDINT: WriteInt(dp, dt, Q7Conv_StringToUDint(db, src_index)); break;
      case Q7T_LINT: WriteInt(dp, dt, uint64_t(Q7Conv_StringToLint(db, src_index))); break;
      case Q7T_REAL: WriteReal(dp, Q7Conv_StringToReal(db, src_index)); break;
      case Q7T_LREAL: WriteLReal(dp, Q7Conv_StringToLReal(db, src_index)); break;
      // The remaining integer types, TIME included, share the DINT parser and keep its low bytes:
      // "70000" into an INT gives 4464, "-1" into a TIME gives 4294967295.
      default: WriteInt(dp, dt, uint64_t(int64_t(Q7Conv_StringToDint(db, src_index)))); break;
    }
    return;
  }

  void* sp = Q7DB_GetVarPtrAndLock(db, st, src_index, nullptr, nullptr);
  if (!sp) return;
  Value v = Read(sp, st);
  if (st == Q7T_BOOL) {
    if (dt == Q7T_BOOL) {  // the byte as it is
      // A byte of 2 stays 2 here, whereas ConvertRaw goes through Store and makes it 1.
      std::memcpy(dp, sp, 1);
      return;
    }
    // Only these four destinations see 0 or 1; the other integers receive the raw byte. A BOOL
    // byte of 5 becomes 1 in a DINT but 5 in an INT.
    if (dt == Q7T_DINT || dt == Q7T_TIME || dt == Q7T_REAL || dt == Q7T_LREAL) v.i = v.i != 0;
  }
  // REAL/LREAL into every integer but TIME and LINT go through a signed 32-bit integer.
  Store(dp, dt, v, dt == Q7T_TIME);
}

void Q7Conv_ConvertVar(Q7Database* db, const uint16_t* operands) {
  if (!operands) return;
  uint16_t w[4];
  // The operand order is destination index, source index, destination type, source type.
  std::memcpy(w, operands, sizeof w);
  Q7Conv_Convert(db, w[0], w[1], w[2], w[3]);
}

// ---- FORMAT_NUMBER -----------------------------------------------------------------------------

int Q7Conv_FormatNumber(Q7Database* db, uint32_t result, int type, uint32_t value_index,
                        int32_t width, int32_t precision) {
  Q7String* out = Q7Str_GetRecord(db, result);
  if (!out) return 0;
  const int64_t cap = out->capacity;
  const bool has_width = width != 0;
  const bool left = width < 0;
  // Widening before the negation keeps the smallest int32 width from overflowing.
  const int64_t w = left ? -int64_t(width) : int64_t(width);
  bool refused = false;
  // L is the field length: the width if one is given and fits, otherwise the record's whole
  // capacity. It also sets how many asterisks a refusal writes, and must not exceed the 256 bytes
  // of `text`.
  int64_t L = cap;
  if (w > cap) refused = true;
  else if (w > 0) L = w;
  const int64_t P = precision;
  // A negative precision passes this test and later acts like 0, since decimals are added only for
  // P > 0.
  if (P != 0 && P > L + 2) refused = true;

  char t[300];
  size_t n = 0;
  const void* vp = nullptr;
  if (!refused) {
    vp = Q7DB_GetVarPtrAndLock(db, type, value_index, nullptr, nullptr);
    if (!vp) refused = true;
  }
  Value v;
  if (!refused) {
    v = Read(vp, type);
    switch (type) {
      case Q7T_BOOL: t[0] = v.i ? '1' : '0'; n = 1; break;
      case Q7T_DINT: case Q7T_SINT: case Q7T_INT: case Q7T_USINT: case Q7T_UINT: {
        auto r = std::to_chars(t, t + 16, int32_t(v.i));
        n = size_t(r.ptr - t);
        break;
      }
      case Q7T_TIME: case Q7T_UDINT: Q7Conv_UIntToText(t, uint32_t(v.i)); n = std::strlen(t); break;
      case Q7T_LINT: Q7Conv_Int64ToText(t, v.i); n = std::strlen(t); break;
      case Q7T_REAL: {
        double tr = std::trunc(v.f);
        // An integer has no negative zero, so -0.25 would lose its sign; "-0" is written instead
        // and the decimals follow it. Other values saturate at the int32 bounds.
        if (v.f < 0 && tr == 0) { std::strcpy(t, "-0"); n = 2; }
        else { auto r = std::to_chars(t, t + 16, TruncI32(v.f)); n = size_t(r.ptr - t); }
        break;
      }
      case Q7T_LREAL: {
        double ip = v.f >= 0.0 ? std::floor(v.f) : std::ceil(v.f);
        // This is the natural logarithm, so magnitudes from about 1.5e111 upwards are refused, as
        // is infinity. For ip = 0 it is minus infinity, which passes the test.
        double lg = std::trunc(std::log(std::fabs(ip)));
        if (lg + 1 > 256) refused = true;
        else if (v.f < 0 && ip == 0.0) { std::strcpy(t, "-0"); n = 2; }
        else n = size_t(Q7Conv_FormatG(t, ip));
        break;
      }
      default: refused = true; break;
    }
  }
  if (!refused && int64_t(n) > L) refused = true;
  if (!refused && P > 0) {
    // The extra 1 is the decimal point: -3.75 with two decimals needs 2 + 2 + 1 = 5 characters.
    if (int64_t(n) + P + 1 > L) {
      refused = true;
    } else {
      t[n++] = '.';
      if (type == Q7T_REAL) {
        float f = std::fabs(float(v.f));
        // Each round shifts one decimal in front of the point and cuts it off, so digits are
        // truncated, not rounded: 3.75 with one decimal gives "3.7".
        f = f - std::floor(f);
        for (int64_t k = 0; k < P; ++k) {
          f = f * 10.0f;
          // The range test fails for NaN, which an infinite value also turns into above, and
          // yields the digit 0 instead of an undefined cast.
          int d = (f >= 0.0f && f < 10.0f) ? int(f) : 0;
          t[n++] = char('0' + d);
          f = f - std::floor(f);
        }
      } else if (type == Q7T_LREAL) {
        double f = std::fabs(v.f);
        f = f - std::floor(f);
        for (int64_t k = 0; k < P; ++k) {
          f = f * 10.0;
          int d = (f >= 0.0 && f < 10.0) ? int(f) : 0;
          t[n++] = char('0' + d);
          f = f - std::floor(f);
        }
      } else {
        // Integer types have no fraction, so 12 with two decimals becomes "12.00".
        for (int64_t k = 0; k < P; ++k) t[n++] = '0';
      }
    }
  }

  char text[256];
  if (refused) {
    std::memset(text, '*', size_t(L));
    Q7Str_CopyChars(out, text, uint32_t(L));
    return 0;
  }
  if (!has_width) {
    Q7Str_CopyChars(out, t, uint32_t(n));
    return 1;
  }
  // n is at most L by the checks above, so the subtraction cannot wrap.
  size_t pad = size_t(L) - n;
  // A negative width puts the number on the left: width -6 turns "12" into "12" followed by four
  // spaces.
  if (left) {
    std::memcpy(text, t, n);
    std::memset(text + n, ' ', pad);
  } else {
    std::memset(text, ' ', pad);
    std::memcpy(text + pad, t, n);
  }
  Q7Str_CopyChars(out, text, uint32_t(L));
  return 1;
}

uint32_t Q7Stf_FORMAT_NUMBER(Q7Database* db, const uint16_t* args) {
  uint16_t a[5];
  std::memcpy(a, args, sizeof a);
  const uint8_t* lock = Q7DB_GetElement(db, Q7TB_LOCKS, a[0]);
  // With bit 0x20 set in the result's lock byte the old text stays untouched. A missing lock
  // element counts as not locked.
  if (lock && (*lock & 0x20)) return 1;
  // Width and precision arrive as indices of DINT variables; a variable that cannot be found reads
  // as 0, meaning no width or no decimals.
  auto readDint = [&](uint16_t idx) {
    int32_t x = 0;
    if (const void* p = Q7DB_GetVarPtrAndLock(db, Q7T_DINT, idx, nullptr, nullptr))
      std::memcpy(&x, p, 4);
    return x;
  };
  // The return value is dropped, so a refusal shows only as asterisks in the result string.
  Q7Conv_FormatNumber(db, a[0], a[1], a[2], readDint(a[3]), readDint(a[4]));
  return 1;
}

// Integer, bit, byte and time functions.
#include <atomic>

#include "core/os/q7_clock.h"
#include "stdlib/stf_common.h"
#include "stdlib/stf_int.h"

using namespace stf;

namespace {

// Shifts and rotations on a width of W bits, in unsigned arithmetic; n is already masked.
template <unsigned W>
uint32_t Mask(uint32_t v) {
  // The full-width case is split off because 1u << 32 is undefined. For W = 8 the mask is 0xFF.
  return W == 32 ? v : v & ((1u << W) - 1u);
}
// Bits pushed past width W are cut off by the mask: Shl<8>(0x81, 1) computes 0x102 and returns
// 0x02.
template <unsigned W>
uint32_t Shl(uint32_t v, unsigned n) { return Mask<W>(v << n); }
template <unsigned W>
uint32_t Shr(uint32_t v, unsigned n) {
  // The sign bit is repeated: shift the sign-extended value.
  const int32_t s = int32_t(v << (32 - W)) >> (32 - W);
  // Shr<8>(0x80, 3) has s = -128, shifted to -16, and the mask leaves 0xF0. Without the mask the
  // repeated sign bits above W would stay in the result.
  return Mask<W>(uint32_t(s >> n));
}
template <unsigned W>
uint32_t Rol(uint32_t v, unsigned n) {
  // Bits above W must go first, or the right shift would bring them down into the result.
  v = Mask<W>(v);
  // n = 0 is returned directly, since v >> (W - 0) would be an undefined shift by 32 for W = 32.
  // Rol<8>(0x81, 1) joins 0x102 and 0x01 and masks the result to 0x03.
  return n == 0 ? v : Mask<W>(v << n | v >> (W - n));
}
template <unsigned W>
uint32_t Ror(uint32_t v, unsigned n) {
  v = Mask<W>(v);
  // The mirror of Rol: Ror<8>(0x81, 1) joins 0x40 and 0x4080, and the mask leaves 0xC0. As there,
  // n = 0 must not reach the shift by W - n.
  return n == 0 ? v : Mask<W>(v >> n | v << (W - n));
}

// Process-wide generator with the C library's formula and range.
std::atomic<uint32_t> g_random{1};

}  // namespace

// Replaces the state at once; the same seed gives the same sequence again as long as no other
// caller draws in between.
void Q7Stf_SeedRandom(uint32_t seed) { g_random.store(seed); }

int32_t Q7Stf_NextRandom() {
  uint32_t s = g_random.load(), next;
  // When another thread changed the state first, the failed exchange reloads s, so next has to be
  // recomputed inside the loop. Each successful call therefore takes its own step of the sequence.
  do next = s * 214013u + 2531011u;
  while (!g_random.compare_exchange_weak(s, next));
  // Only bits 16 to 30 of the new state are returned. From seed 1 the state becomes 2745024, which
  // gives 41.
  return int32_t((next >> 16) & 0x7FFF);
}

// ---- Boolean operations -----------------------------------------------------------------------

uint32_t Q7Stf_AND_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Udint(db, a[1]) & Udint(db, a[2])); return 1; }
// a[0] selects the result and the following words select the operands. Operands are read before
// the setter runs, so the result may be the same variable as an operand.
uint32_t Q7Stf_OR_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Udint(db, a[1]) | Udint(db, a[2])); return 1; }
uint32_t Q7Stf_XOR_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Udint(db, a[1]) ^ Udint(db, a[2])); return 1; }
uint32_t Q7Stf_NOT_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], ~Udint(db, a[1])); return 1; }
// The 16-bit operands are promoted to int for the operation, so the cast brings the result back to
// a word.
uint32_t Q7Stf_AND_INT(Q7Database* db, const uint16_t* a) { SetWord(db, a[0], uint16_t(Word(db, a[1]) & Word(db, a[2]))); return 1; }
uint32_t Q7Stf_OR_INT(Q7Database* db, const uint16_t* a) { SetWord(db, a[0], uint16_t(Word(db, a[1]) | Word(db, a[2]))); return 1; }
uint32_t Q7Stf_XOR_INT(Q7Database* db, const uint16_t* a) { SetWord(db, a[0], uint16_t(Word(db, a[1]) ^ Word(db, a[2]))); return 1; }
// The complement is taken on the promoted int and sets its upper bits too; the cast drops them, so
// 0x00FF gives 0xFF00.
uint32_t Q7Stf_NOT_INT(Q7Database* db, const uint16_t* a) { SetWord(db, a[0], uint16_t(~Word(db, a[1]))); return 1; }
uint32_t Q7Stf_AND_SINT(Q7Database* db, const uint16_t* a) { SetByte(db, a[0], uint8_t(Byte(db, a[1]) & Byte(db, a[2]))); return 1; }
uint32_t Q7Stf_OR_SINT(Q7Database* db, const uint16_t* a) { SetByte(db, a[0], uint8_t(Byte(db, a[1]) | Byte(db, a[2]))); return 1; }
uint32_t Q7Stf_XOR_SINT(Q7Database* db, const uint16_t* a) { SetByte(db, a[0], uint8_t(Byte(db, a[1]) ^ Byte(db, a[2]))); return 1; }
uint32_t Q7Stf_NOT_SINT(Q7Database* db, const uint16_t* a) { SetByte(db, a[0], uint8_t(~Byte(db, a[1]))); return 1; }

// ---- shifts and rotations ---------------------------------------------------------------------

#define Q7STF_SHIFT(NAME, FN, W, GET, SET, T)                               \
  uint32_t Q7Stf_##NAME(Q7Database* db, const uint16_t* a) {                \
    SET(db, a[0], T(FN<W>(GET(db, a[1]), unsigned(GET(db, a[2])) & (W - 1)))); \
    return 1;                                                               \
  }
// The count is read with the same getter as the value and reduced by W - 1, so it wraps instead of
// saturating: a 32-bit shift by 33 shifts by 1, and a 16-bit shift by 16 leaves the value
// unchanged. This masking is what keeps n below W for the templates.
Q7STF_SHIFT(SHL_DINT, Shl, 32, Udint, SetUdint, uint32_t)
Q7STF_SHIFT(SHR_DINT, Shr, 32, Udint, SetUdint, uint32_t)
Q7STF_SHIFT(ROL_DINT, Rol, 32, Udint, SetUdint, uint32_t)
Q7STF_SHIFT(ROR_DINT, Ror, 32, Udint, SetUdint, uint32_t)
Q7STF_SHIFT(SHL_INT, Shl, 16, Word, SetWord, uint16_t)
Q7STF_SHIFT(SHR_INT, Shr, 16, Word, SetWord, uint16_t)
Q7STF_SHIFT(ROL_INT, Rol, 16, Word, SetWord, uint16_t)
Q7STF_SHIFT(ROR_INT, Ror, 16, Word, SetWord, uint16_t)
Q7STF_SHIFT(SHL_SINT, Shl, 8, Byte, SetByte, uint8_t)
Q7STF_SHIFT(SHR_SINT, Shr, 8, Byte, SetByte, uint8_t)
Q7STF_SHIFT(ROL_SINT, Rol, 8, Byte, SetByte, uint8_t)
Q7STF_SHIFT(ROR_SINT, Ror, 8, Byte, SetByte, uint8_t)
#undef Q7STF_SHIFT

// ---- selection and arithmetic -------------------------------------------------------------------

uint32_t Q7Stf_SEL(Q7Database* db, const uint16_t* a) {
  // Zero selects a[2], any other byte value selects a[3]; the operand not chosen is not read.
  SetUdint(db, a[0], Udint(db, Byte(db, a[1]) ? a[3] : a[2]));
  return 1;
}

uint32_t Q7Stf_MUX4(Q7Database* db, const uint16_t* a) {
  // The selector is read as unsigned, so a negative DINT becomes a large number and falls into the
  // out-of-range case, which gives 0.
  const uint32_t k = Udint(db, a[1]);
  SetUdint(db, a[0], k < 4 ? Udint(db, a[2 + k]) : 0);
  return 1;
}

uint32_t Q7Stf_MUX8(Q7Database* db, const uint16_t* a) {
  const uint32_t k = Udint(db, a[1]);
  // The range test also guards the word list: k = 7 reads a[9], the last of the eight inputs.
  SetUdint(db, a[0], k < 8 ? Udint(db, a[2 + k]) : 0);
  return 1;
}

uint32_t Q7Stf_LIMIT(Q7Database* db, const uint16_t* a) {
  const int32_t mn = Dint(db, a[1]), in = Dint(db, a[2]), mx = Dint(db, a[3]);
  // The lower bound is tested first, which decides the result when the bounds are crossed: with mn
  // = 10 and mx = 5, an input of 7 gives 10 and an input of 12 gives 5.
  SetDint(db, a[0], in < mn ? mn : in <= mx ? in : mx);
  return 1;
}

uint32_t Q7Stf_MAX(Q7Database* db, const uint16_t* a) {
  const int32_t x = Dint(db, a[1]), y = Dint(db, a[2]);
  SetDint(db, a[0], y < x ? x : y);
  return 1;
}

uint32_t Q7Stf_MIN(Q7Database* db, const uint16_t* a) {
  const int32_t x = Dint(db, a[1]), y = Dint(db, a[2]);
  SetDint(db, a[0], x < y ? x : y);
  return 1;
}

uint32_t Q7Stf_MOD_DINT(Q7Database* db, const uint16_t* a) {
  const int32_t x = Dint(db, a[1]), y = Dint(db, a[2]);
  // Requiring y > 0 rules out both division by zero and INT32_MIN % -1. The remainder takes the
  // sign of x, so -7 and 3 also give -1.
  SetDint(db, a[0], y > 0 ? x % y : -1);
  return 1;
}

uint32_t Q7Stf_ODD(Q7Database* db, const uint16_t* a) {
  // The low bit is the parity for negative values too, in two's complement: -3 gives TRUE.
  SetBool(db, a[0], Udint(db, a[1]) & 1u);
  return 1;
}

uint32_t Q7Stf_RANDOM(Q7Database* db, const uint16_t* a) {
  // For positive n the result is 0..n-1, but not above 32767. A negative n gives the same range as
  // its magnitude, because the remainder takes the sign of r. For n = 0 the generator is not
  // advanced.
  const int32_t n = Dint(db, a[1]);
  // r is 0..32767, so r % n never overflows, also for n = INT32_MIN.
  SetDint(db, a[0], n != 0 ? Q7Stf_NextRandom() % n : 0);
  return 1;
}

uint32_t Q7Stf_DINT_TO_BCD(Q7Database* db, const uint16_t* a) {
  int32_t in = Dint(db, a[1]);
  uint32_t out = 0;
  // Takes decimal digits from the low end, one per four bits: 1234 becomes 0x1234. Zero and
  // negative input give 0. Only eight digits fit, so 123456789 becomes 0x23456789.
  for (int shift = 0; in > 0 && shift < 32; shift += 4, in /= 10) out |= uint32_t(in % 10) << shift;
  SetUdint(db, a[0], out);
  return 1;
}

uint32_t Q7Stf_BCD_TO_DINT(Q7Database* db, const uint16_t* a) {
  const int32_t in = Dint(db, a[1]);
  int32_t out = 0;
  // A value with the top bit set is negative as a DINT and gives 0, which is why the top digit can
  // be 7 at most.
  if (in > 0) {
    uint32_t v = uint32_t(in);
    // At most eight groups, the top one at most 7: the sum stays within 32 bits.
    for (int32_t weight = 1; v != 0; v >>= 4, weight *= 10) {
      const uint32_t digit = v & 0xF;
      if (digit > 9) {
        // One invalid digit discards the whole number: 0x1A5 first adds 5, then meets A and
        // returns 0.
        out = 0;
        break;
      }
      // 0x1234 adds 4, 30, 200 and 1000 to reach 1234.
      out += int32_t(digit) * weight;
    }
  }
  SetDint(db, a[0], out);
  return 1;
}

// ---- bytes and words ----------------------------------------------------------------------------

uint32_t Q7Stf_LOBYTE_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Udint(db, a[1]) & 0xFF); return 1; }
// Bits 8 to 15, zero-extended: 0x12345678 gives 0x56.
uint32_t Q7Stf_BYTE1_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], (Udint(db, a[1]) >> 8) & 0xFF); return 1; }
uint32_t Q7Stf_HIWORD_DINT(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Udint(db, a[1]) >> 16); return 1; }
uint32_t Q7Stf_LOWORD_INT(Q7Database* db, const uint16_t* a) { SetWord(db, a[0], uint16_t(Udint(db, a[1]))); return 1; }
uint32_t Q7Stf_HIWORD_INT(Q7Database* db, const uint16_t* a) { SetWord(db, a[0], uint16_t(Udint(db, a[1]) >> 16)); return 1; }
uint32_t Q7Stf_LOBYTE_SINT(Q7Database* db, const uint16_t* a) { SetByte(db, a[0], uint8_t(Word(db, a[1]))); return 1; }
uint32_t Q7Stf_HIBYTE_SINT(Q7Database* db, const uint16_t* a) { SetByte(db, a[0], uint8_t(Word(db, a[1]) >> 8)); return 1; }

uint32_t Q7Stf_MAKE_INT(Q7Database* db, const uint16_t* a) {
  // The bytes are promoted to int before the shift, so the high one is not lost: 0x12 and 0x34
  // give 0x1234.
  SetWord(db, a[0], uint16_t(Byte(db, a[1]) << 8 | Byte(db, a[2])));
  return 1;
}

uint32_t Q7Stf_MAKE_DINT(Q7Database* db, const uint16_t* a) {
  // The high word is widened to unsigned first; as a promoted int, a word of 0x8000 or more would
  // be shifted into the sign bit.
  SetUdint(db, a[0], uint32_t(Word(db, a[1])) << 16 | Word(db, a[2]));
  return 1;
}

uint32_t Q7Stf_PACK8(Q7Database* db, const uint16_t* a) {
  uint8_t v = 0;
  // Input a[1] goes to bit 0 and a[8] to bit 7, and any non-zero byte counts as set. With only the
  // first and third inputs set the result is 0x05.
  for (int i = 0; i < 8; ++i)
    if (Byte(db, a[1 + i])) v = uint8_t(v | 1u << i);
  SetByte(db, a[0], v);
  return 1;
}

// ---- single bits and byte order -------------------------------------------------------------------

namespace {

// Width in bits of the integer types that have single-bit access; 0 for the others.
unsigned BitWidth(int type) {
  switch (type) {
    case Q7T_BOOL: case Q7T_SINT: case Q7T_USINT: return 8;
    case Q7T_INT: case Q7T_UINT: return 16;
    case Q7T_DINT: case Q7T_UDINT: return 32;
    default: return 0;
  }
}

// Stores a value into the result of that type unless it is locked; an unknown code writes
// nothing.
void CopyAny(Q7Database* db, int type, uint32_t result, uint64_t value) {
  bool locked = false;
  uint8_t* r = Scalar(db, type, result, &locked);
  // Copies the first bytes of the 64-bit value, which are its low-order ones on a little-endian
  // machine.
  if (r && !locked) std::memcpy(r, &value, ElementSize(type));
}

// The value comes back zero-extended, also for signed types: a SINT of -1 reads as 0xFF. It is 0
// when Scalar gives no pointer.
uint64_t ReadAny(Q7Database* db, int type, uint32_t i) {
  uint64_t v = 0;
  if (const uint8_t* p = Scalar(db, type, i, nullptr)) std::memcpy(&v, p, ElementSize(type));
  return v;
}

}  // namespace

uint32_t Q7Stf_BIT_WRITE(Q7Database* db, const uint16_t* a) {
  // The words are result, type code, source, bit number and bit value.
  const int type = a[1];
  if (type == Q7T_STRING) {
    if (!Locked(db, a[0], kLockStr)) Q7Str_Assign(db, a[0], a[2]);
    return 1;
  }
  uint64_t v = ReadAny(db, type, a[2]);
  const uint32_t n = Udint(db, a[3]);
  // A bit number outside the width, or a type without bit access, leaves v as read, so the source
  // is still copied to the result. Setting bit 3 of 0 stores 8.
  if (const unsigned w = BitWidth(type); w && n < w) {
    if (Byte(db, a[4])) v |= uint64_t(1) << n;
    else v &= ~(uint64_t(1) << n);
  }
  CopyAny(db, type, a[0], v);
  return 1;
}

uint32_t Q7Stf_BIT_TEST(Q7Database* db, const uint16_t* a) {
  const int type = a[1];
  const uint32_t n = Udint(db, a[3]);
  const unsigned w = BitWidth(type);
  // The range test comes before the shift and keeps it below the width; a bit outside the type, or
  // a type without bit access, gives FALSE.
  SetBool(db, a[0], w && n < w && ((ReadAny(db, type, a[2]) >> n) & 1u));
  return 1;
}

uint32_t Q7Stf_SWAP_BYTES(Q7Database* db, const uint16_t* a) {
  const int type = a[1];
  switch (type) {
    case Q7T_ULINT:
      return 0;  // not swapped: the call fails
    case Q7T_STRING:
      if (!Locked(db, a[0], kLockStr)) Q7Str_Assign(db, a[0], a[2]);
      return 1;
    case Q7T_DINT: case Q7T_UDINT: {
      const uint32_t v = uint32_t(ReadAny(db, type, a[2]));
      // 0x12345678 is stored as 0x78563412.
      CopyAny(db, type, a[0], __builtin_bswap32(v));
      return 1;
    }
    case Q7T_INT: case Q7T_UINT: {
      const uint16_t v = uint16_t(ReadAny(db, type, a[2]));
      CopyAny(db, type, a[0], __builtin_bswap16(v));
      return 1;
    }
    default:
      // The types not named above are copied with their bytes in the same order.
      CopyAny(db, type, a[0], ReadAny(db, type, a[2]));
      return 1;
  }
}

uint32_t Q7Stf_ARRAY_COUNT(Q7Database* db, const uint16_t* a) {
  // a[3] is itself the element count, not the index of a variable, so no array data is read.
  SetUdint(db, a[0], a[3]);
  return 1;
}

// ---- clock and time of day ------------------------------------------------------------------------

uint32_t Q7Stf_CLOCK_TIME(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Q7Os_GetTimeOfDay()); return 1; }
uint32_t Q7Stf_CLOCK_DATE(Q7Database* db, const uint16_t* a) { SetUdint(db, a[0], Q7Os_GetDate()); return 1; }

uint32_t Q7Stf_TOD_SECOND(Q7Database* db, const uint16_t* a) {
  const int32_t in = Dint(db, a[1]);
  // The input is in milliseconds: 3725500 is 3725 whole seconds less 62 * 60, which gives 5.
  SetDint(db, a[0], in / 1000 - (in / 60000) * 60);
  return 1;
}
uint32_t Q7Stf_TOD_MINUTE(Q7Database* db, const uint16_t* a) {
  const int32_t in = Dint(db, a[1]);
  // Whole minutes less those in whole hours: 3725500 gives 62 - 60 = 2.
  SetDint(db, a[0], in / 60000 - (in / 3600000) * 60);
  return 1;
}
// Hours are not wrapped at 24, and the division truncates toward zero.
uint32_t Q7Stf_TOD_HOUR(Q7Database* db, const uint16_t* a) { SetDint(db, a[0], Dint(db, a[1]) / 3600000); return 1; }
uint32_t Q7Stf_TOD_MSEC(Q7Database* db, const uint16_t* a) { SetDint(db, a[0], Dint(db, a[1]) % 1000); return 1; }

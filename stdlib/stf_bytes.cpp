// Memory blocks, buffers and byte arrays. Every position, count and size from the
// application is compared in 64 bits against the array, STRING or block that holds it; what
// does not fit is refused through the result (FALSE, 0 or a code), never a failure.
#include "core/vm/q7_handles.h"
#include "stdlib/stf_common.h"

using namespace stf;

// ---- memory blocks --------------------------------------------------------------------------------
// The application names a block by id 0..126; the handle table knows it as id + 1.

uint32_t Q7Stf_MEMBLOCK_CREATE(Q7Database* db, const uint16_t* a) {
  const int64_t id = int64_t(Dint(db, a[1])) + 1;
  SetDint(db, a[0], Q7Hdl_AllocBlock(db, id, Dint(db, a[2]), 4));
  return 1;
}

uint32_t Q7Stf_MEMBLOCK_READ(Q7Database* db, const uint16_t* a) {
  int32_t v = 0;
  if (!Q7Hdl_ReadBlock(db, int64_t(Dint(db, a[1])) + 1, Dint(db, a[2]), 4, &v)) v = 0;
  SetDint(db, a[0], v);
  return 1;
}

uint32_t Q7Stf_MEMBLOCK_WRITE(Q7Database* db, const uint16_t* a) {
  const int32_t v = Dint(db, a[3]);
  SetDint(db, a[0], Q7Hdl_WriteBlock(db, int64_t(Dint(db, a[1])) + 1, Dint(db, a[2]), 4, &v));
  return 1;
}

// ---- STRING and array copies --------------------------------------------------------------------

namespace {

inline uint32_t Min(uint64_t x, uint64_t y) { return uint32_t(x < y ? x : y); }

// The characters of STRING i and their current length (null and 0 for no record).
const uint8_t* Chars(Q7Database* db, uint32_t i, uint32_t* length) {
  Q7String* s = Q7Str_GetRecord(db, i);
  *length = s ? (s->length <= s->capacity ? s->length : s->capacity) : 0;
  return s ? reinterpret_cast<const uint8_t*>(Q7Str_Text(s)) : nullptr;
}

// STRING -> array of `width`-byte elements: k = min(elements, length / width).
uint32_t StrToArray(Q7Database* db, const uint16_t* a, int type, uint32_t width) {
  if (Locked(db, a[0], kLock32)) return 1;
  uint32_t length = 0;
  const uint8_t* c = Chars(db, a[1], &length);
  Array arr = GetArray(db, type, a[2], a[3]);
  const uint32_t k = Min(arr.n, length / width);
  if (k) std::memcpy(arr.p, c, size_t(k) * width);
  SetUdint(db, a[0], k);
  return 1;
}

// Array of `width`-byte elements -> STRING: k = min(elements, n, capacity / width).
uint32_t ArrayToStr(Q7Database* db, const uint16_t* a, int type, uint32_t width) {
  if (Locked(db, a[0], kLock32)) return 1;
  Array arr = GetArray(db, type, a[1], a[2]);
  Q7String* s = Q7Str_GetRecord(db, a[3]);
  const uint32_t n = Udint(db, a[4]);  // unsigned: a negative n does not limit
  uint32_t k = 0;
  if (s) {
    k = Min(Min(arr.n, n), s->capacity / width);
    Q7Str_CopyChars(s, reinterpret_cast<const char*>(arr.p), k * width);
  }
  SetUdint(db, a[0], k);
  return 1;
}

}  // namespace

uint32_t Q7Stf_STR_TO_BYTES(Q7Database* db, const uint16_t* a) { return StrToArray(db, a, Q7T_USINT, 1); }
uint32_t Q7Stf_STR_TO_INTS(Q7Database* db, const uint16_t* a) { return StrToArray(db, a, Q7T_UINT, 2); }
uint32_t Q7Stf_STR_TO_DINTS(Q7Database* db, const uint16_t* a) { return StrToArray(db, a, Q7T_UDINT, 4); }
uint32_t Q7Stf_BYTES_TO_STR(Q7Database* db, const uint16_t* a) { return ArrayToStr(db, a, Q7T_USINT, 1); }
uint32_t Q7Stf_INTS_TO_STR(Q7Database* db, const uint16_t* a) { return ArrayToStr(db, a, Q7T_UINT, 2); }
uint32_t Q7Stf_DINTS_TO_STR(Q7Database* db, const uint16_t* a) { return ArrayToStr(db, a, Q7T_UDINT, 4); }

// ---- typed array copy and bit shifter -------------------------------------------------------------

uint32_t Q7Stf_ARRAY_COPY(Q7Database* db, const uint16_t* a) {
  // words: result, type, source (first, count), destination (first, count), positions, n
  if (Locked(db, a[0], kLock8)) return 1;
  const int type = a[1];
  Array src = GetArray(db, type, a[2], a[3]);
  Array dst = GetArray(db, type, a[4], a[5]);
  const int64_t sp = Dint(db, a[6]), dp = Dint(db, a[7]), n = Dint(db, a[8]);
  const bool ok = ElementSize(type) && n > 0 && sp >= 0 && dp >= 0 && sp + n <= src.n &&
                  dp + n <= dst.n;
  if (ok) {
    // memmove gives the destination the source values as they were before the call, also
    // for overlapping ranges of one array.
    std::memmove(dst.p + dp * dst.size, src.p + sp * src.size, size_t(n) * src.size);
  }
  SetBool(db, a[0], ok);
  return 1;
}

namespace {

// One bit step over a byte range, first byte most significant.
void ShiftRight(uint8_t* p, uint32_t n, bool rotate, bool fill) {
  const uint8_t out = p[n - 1] & 1u;
  for (uint32_t i = n - 1; i > 0; --i) p[i] = uint8_t(p[i] >> 1 | (p[i - 1] & 1u) << 7);
  p[0] = uint8_t(p[0] >> 1 | ((rotate ? out : fill) ? 0x80 : 0));
}

void ShiftLeft(uint8_t* p, uint32_t n, bool rotate, bool fill) {
  const uint8_t out = p[0] >> 7;
  for (uint32_t i = 0; i + 1 < n; ++i) p[i] = uint8_t(p[i] << 1 | p[i + 1] >> 7);
  p[n - 1] = uint8_t(p[n - 1] << 1 | ((rotate ? out : fill) ? 1 : 0));
}

bool ShiftType(int type) {
  switch (type) {
    case Q7T_SINT: case Q7T_USINT: case Q7T_INT: case Q7T_UINT: case Q7T_DINT: case Q7T_UDINT:
    case Q7T_LINT: case Q7T_ULINT:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t Q7Stf_ARRAY_SHIFTBITS(Q7Database* db, const uint16_t* a) {
  // words: result, type, array (first, count), start element, byte count, repeat count,
  // right, rotate, fill bit
  if (Locked(db, a[0], kLock8)) return 1;
  const int type = a[1];
  Array arr = GetArray(db, type, a[2], a[3]);
  const int64_t start = Dint(db, a[4]), bytes = Dint(db, a[5]), repeat = Dint(db, a[6]);
  const bool right = Byte(db, a[7]) != 0, rotate = Byte(db, a[8]) != 0, fill = Byte(db, a[9]) != 0;
  const int64_t first = start * int64_t(arr.size);
  const bool ok = ShiftType(type) && bytes > 0 && start >= 0 && repeat >= 0 && repeat <= 255 &&
                  first + bytes <= int64_t(arr.n) * arr.size;
  if (ok) {
    uint8_t* p = arr.p + first;
    for (int64_t r = 0; r < repeat; ++r) {
      if (right) ShiftRight(p, uint32_t(bytes), rotate, fill);
      else ShiftLeft(p, uint32_t(bytes), rotate, fill);
    }
  }
  SetBool(db, a[0], ok);
  return 1;
}

// ---- buffer functions -------------------------------------------------------------------------------

namespace {

// Copies s bytes (1, 2, 4 or 8), byte-reversed on request.
void CopyReversible(uint8_t* dst, const uint8_t* src, uint32_t s, bool reverse) {
  if (!reverse || s == 1) {
    std::memmove(dst, src, s);
    return;
  }
  uint8_t tmp[8];
  for (uint32_t i = 0; i < s; ++i) tmp[i] = src[s - 1 - i];
  std::memcpy(dst, tmp, s);
}

// Shared by PUT and GET: words result, type, array (first, count), variable, position,
// reverse. Answers the next position or 0.
uint32_t MoveValue(Q7Database* db, const uint16_t* a, bool put) {
  if (Locked(db, a[0], kLock32)) return 1;
  const int type = a[1];
  const uint32_t s = ElementSize(type);
  Array buf = GetArray(db, Q7T_USINT, a[2], a[3]);
  bool locked = false;
  uint8_t* var = Scalar(db, type, a[4], &locked);
  const int64_t pos = Dint(db, a[5]);
  const bool reverse = Byte(db, a[6]) != 0;
  int64_t next = 0;
  if (s && var && pos >= 0 && pos + s <= buf.n) {
    if (put) CopyReversible(buf.p + pos, var, s, reverse);
    else if (!locked) CopyReversible(var, buf.p + pos, s, reverse);
    next = pos + s;
  }
  SetDint(db, a[0], int32_t(next));
  return 1;
}

}  // namespace

uint32_t Q7Stf_BUF_PUT_VALUE(Q7Database* db, const uint16_t* a) { return MoveValue(db, a, true); }
uint32_t Q7Stf_BUF_GET_VALUE(Q7Database* db, const uint16_t* a) { return MoveValue(db, a, false); }

uint32_t Q7Stf_BUF_GET_STRING(Q7Database* db, const uint16_t* a) {
  // words: result, array (first, count), STRING, position, n, NUL-terminated, length byte
  if (Locked(db, a[0], kLock32)) return 1;
  Array buf = GetArray(db, Q7T_USINT, a[1], a[2]);
  Q7String* s = Q7Str_GetRecord(db, a[3]);
  const int64_t p = Dint(db, a[4]), n = Dint(db, a[5]), e = buf.n;
  const bool nul = Byte(db, a[6]) != 0, lenbyte = Byte(db, a[7]) != 0;
  int64_t next = 0;
  if (s && p >= 0 && p < e) {
    const char* from = reinterpret_cast<const char*>(buf.p) + p;
    if (n > 0 && p + n <= e) {
      const int64_t field = n < 255 ? n : 255;
      const void* z = std::memchr(from, 0, size_t(field));
      const int64_t k = z ? static_cast<const char*>(z) - from : field;
      Q7Str_CopyChars(s, from, uint32_t(k));
      next = p + n;
    } else if (n == 0 && nul) {
      const int64_t room = e - p < 255 ? e - p : 255;
      const void* z = std::memchr(from, 0, size_t(room));
      const int64_t k = z ? static_cast<const char*>(z) - from : room;
      Q7Str_CopyChars(s, from, uint32_t(k));
      next = p + k + 1;
    } else if (n == 0 && !nul && lenbyte && p + 1 + uint8_t(from[0]) <= e) {
      const uint32_t L = uint8_t(from[0]);
      Q7Str_CopyChars(s, from + 1, L);
      next = p + L + 1;
    }
  }
  SetDint(db, a[0], int32_t(next));
  return 1;
}

uint32_t Q7Stf_BUF_PUT_STRING(Q7Database* db, const uint16_t* a) {
  // words: result, array (first, count), STRING, position, n, NUL-terminated, length byte
  if (Locked(db, a[0], kLock32)) return 1;
  Array buf = GetArray(db, Q7T_USINT, a[1], a[2]);
  uint32_t L = 0;
  const uint8_t* c = Chars(db, a[3], &L);
  const int64_t p = Dint(db, a[4]), n = Dint(db, a[5]), e = buf.n;
  const bool nul = Byte(db, a[6]) != 0, lenbyte = Byte(db, a[7]) != 0;
  int64_t next = 0;
  // Every branch that writes has checked that at least one byte of the array is there.
  if (p >= 0 && p < e) {
    uint8_t* to = buf.p + p;
    if (n > 0 && p + n <= e) {
      std::memset(to, 0, size_t(n));
      if (L) std::memcpy(to, c, Min(uint64_t(n), L));
      next = p + n;
    } else if (n == 0 && nul && p + L + 1 <= e) {
      if (L) std::memcpy(to, c, L);
      to[L] = 0;
      next = p + L + 1;
    } else if (n == 0 && !nul && lenbyte && p + L + 1 <= e) {
      to[0] = uint8_t(L);
      if (L) std::memcpy(to + 1, c, L);
      next = p + L + 1;
    }
  }
  SetDint(db, a[0], int32_t(next));
  return 1;
}

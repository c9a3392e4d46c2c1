// Argument access for the maker's blocks and functions: the argument words are variable
// indexes (or literals) behind the calling instruction. Every access is checked: a variable
// that does not exist reads as 0 and is not written, and an array must lie whole in its
// table before any element is touched.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

namespace fb {

inline uint16_t word(const uint16_t* args, int i) {
  uint16_t v;
  std::memcpy(&v, args + i, 2);
  return v;
}

// Typed scalars by variable index.
inline uint8_t* p8(Q7Database* db, uint32_t i) { return static_cast<uint8_t*>(Q7DB_GetVarPtr8(db, i)); }
inline uint8_t* p16(Q7Database* db, uint32_t i) { return static_cast<uint8_t*>(Q7DB_GetVarPtr16(db, i)); }
inline uint8_t* p32(Q7Database* db, uint32_t i) { return static_cast<uint8_t*>(Q7DB_GetVarPtr32(db, i)); }
inline uint8_t* ptime(Q7Database* db, uint32_t i) { return static_cast<uint8_t*>(Q7DB_GetVarPtrTime(db, i)); }
inline uint8_t* p64(Q7Database* db, uint32_t i) { return static_cast<uint8_t*>(Q7DB_GetVarPtr64(db, i)); }

inline bool get_bool(Q7Database* db, uint32_t i) {
  const uint8_t* p = p8(db, i);
  return p && *p != 0;
}
inline void set_bool(Q7Database* db, uint32_t i, bool v) {
  if (uint8_t* p = p8(db, i)) *p = v ? 1 : 0;
}
inline int32_t get_dint(Q7Database* db, uint32_t i) {
  int32_t v = 0;
  if (const uint8_t* p = p32(db, i)) std::memcpy(&v, p, 4);
  return v;
}
inline void set_dint(Q7Database* db, uint32_t i, int32_t v) {
  if (uint8_t* p = p32(db, i)) std::memcpy(p, &v, 4);
}
inline float get_real(Q7Database* db, uint32_t i) {
  float v = 0;
  if (const uint8_t* p = p32(db, i)) std::memcpy(&v, p, 4);
  return v;
}
inline void set_real(Q7Database* db, uint32_t i, float v) {
  if (uint8_t* p = p32(db, i)) std::memcpy(p, &v, 4);
}
inline uint32_t get_time(Q7Database* db, uint32_t i) {
  uint32_t v = 0;
  if (const uint8_t* p = ptime(db, i)) std::memcpy(&v, p, 4);
  return v;
}

// The variable's storage for a numeric type code (null for STRING, unknown codes or a
// missing variable) and its width.
inline uint8_t* numeric(Q7Database* db, int type, uint32_t i, uint32_t* width) {
  uint32_t w = Q7DB_TypeSize(type);
  if (type == Q7T_STRING || w == 0) return nullptr;
  if (width) *width = w;
  return static_cast<uint8_t*>(Q7DB_GetVarPtr(db, type, i));
}

// A STRING variable's record, null when it does not lie whole in the string buffer.
inline Q7String* string(Q7Database* db, uint32_t i) {
  return reinterpret_cast<Q7String*>(Q7DB_GetStringRecord(db, i));
}

// An application array: `count` elements of `size` bytes from `first` on.
struct Array {
  uint8_t* p = nullptr;
  uint32_t count = 0;
  uint32_t size = 0;   // element bytes (STRING: capacity + 3)
  int type = 0;
  uint8_t* at(uint32_t k) const { return p + uint64_t(k) * size; }
};

// Locates the array (first element `first`, `count` elements) and checks that its last
// element is where the first element and the count put it, so that no element lies outside
// its table. STRING elements must all share the first element's capacity.
bool array(Q7Database* db, int type, uint32_t first, uint32_t count, Array* out);

// Sets a STRING from characters, cut to its capacity.
void set_chars(Q7String* s, const char* chars, uint32_t n);

}  // namespace fb

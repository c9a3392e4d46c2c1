// Little- and big-endian fields: code-image fields are little-endian, wire fields mostly
// big-endian. Read and write them with these, never by casting to a wider type.
#pragma once

#include <cstdint>

// Assembles and splits 16-, 32- and 64-bit integers one byte at a time, so neither the pointer's
// alignment nor the host's byte order matters. The 64-bit forms and the 32-bit writers are built
// from the narrower ones, the byte order deciding which half sits at the lower address. No length
// is checked: the caller provides 2, 4 or 8 accessible bytes.
inline uint16_t Q7_GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Q7_GetLE32(const uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, 0x80 shifted by 24 would land in the
  // sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Q7_GetLE64(const uint8_t* p) {
  return uint64_t(Q7_GetLE32(p)) | uint64_t(Q7_GetLE32(p + 4)) << 32;
}
inline uint16_t Q7_GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Q7_GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t Q7_GetBE64(const uint8_t* p) {
  return uint64_t(Q7_GetBE32(p)) << 32 | uint64_t(Q7_GetBE32(p + 4));
}
inline void Q7_PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Q7_PutLE32(uint8_t* p, uint32_t v) {
  Q7_PutLE16(p, uint16_t(v));
  Q7_PutLE16(p + 2, uint16_t(v >> 16));
}
inline void Q7_PutLE64(uint8_t* p, uint64_t v) {
  Q7_PutLE32(p, uint32_t(v));
  Q7_PutLE32(p + 4, uint32_t(v >> 32));
}
inline void Q7_PutBE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Q7_PutBE32(uint8_t* p, uint32_t v) {
  // High half first: 0x12345678 is stored as 12 34 56 78.
  Q7_PutBE16(p, uint16_t(v >> 16));
  Q7_PutBE16(p + 2, uint16_t(v));
}
inline void Q7_PutBE64(uint8_t* p, uint64_t v) {
  Q7_PutBE32(p, uint32_t(v >> 32));
  Q7_PutBE32(p + 4, uint32_t(v));
}

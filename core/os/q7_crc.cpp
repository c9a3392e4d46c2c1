// CRC-16/MODBUS from two byte tables.
#include "core/os/q7_crc.h"

#include <mutex>

namespace {

uint8_t g_crc_hi[256];
uint8_t g_crc_lo[256];
std::once_flag g_crc_once;

void build_tables() {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned a = i;
    // Eight reflected steps per index: 1 ends as 0xC0C1, stored as low byte 0xC1 and high byte
    // 0xC0.
    for (int k = 0; k < 8; ++k) a = (a & 1) ? (a >> 1) ^ 0xA001u : a >> 1;
    g_crc_lo[i] = uint8_t(a);
    g_crc_hi[i] = uint8_t(a >> 8);
  }
}

}  // namespace

void Q7Util_InitCrc16() { std::call_once(g_crc_once, build_tables); }

uint16_t Q7Util_Crc16(const void* data, uint32_t n) {
  Q7Util_InitCrc16();
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // A length of 65536 wraps to 0 and gives the initial 0xFFFF.
  uint32_t count = n & 0xFFFFu;
  uint8_t lo = 0xFF, hi = 0xFF;
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t index = p[k] ^ lo;
    // The old high byte moves down into lo, so this must come before hi is replaced.
    lo = uint8_t(hi ^ g_crc_lo[index]);
    hi = g_crc_hi[index];
  }
  return uint16_t(lo | hi << 8);
}

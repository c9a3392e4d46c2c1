// The data stream's network and clock record (type 255) as the pair link carries it, written
// from its layout: a 512-byte block with the partner's address, mask and gateway (each last
// octet first) and its clock. Header only: the fuzz seeds, built without the tests, use it too.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace redtest {

struct NetClockTime {
  uint16_t year;
  uint8_t month, day, hour, minute, second;
};

// Address octets as written (a.b.c.d).
inline std::vector<uint8_t> NetClock(std::array<uint8_t, 4> address, std::array<uint8_t, 4> mask,
                                     std::array<uint8_t, 4> gateway, NetClockTime c = {}) {
  std::vector<uint8_t> r(1 + 512, 0);
  r[0] = 255;
  uint8_t* block = r.data() + 1;
  for (size_t i = 0; i < 4; ++i) {
    block[i] = address[3 - i];
    block[4 + i] = mask[3 - i];
    block[8 + i] = gateway[3 - i];
  }
  block[12] = uint8_t(c.year >> 8);
  block[13] = uint8_t(c.year);
  block[14] = c.month;
  block[15] = c.day;
  block[16] = c.hour;
  block[17] = c.minute;
  block[18] = c.second;
  return r;
}

// No LAN settings: the partner's own stay.
inline std::vector<uint8_t> NoLan() { return NetClock({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}); }

}  // namespace redtest

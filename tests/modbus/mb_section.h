// The Modbus section of a code image, written from the records' layout (never through the
// runtime's reader). It stands alone, so that the demo's generator composes its slave map
// with it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Node flags and binding kinds as the workstation writes them.
enum : uint16_t { kReconnect = 0x0001, kSerial = 0x0010, kSlaveMap = 0x0100 };

struct MbRequestRec {
  uint16_t id = 1, node = 1, unit = 1, mode = 1, period = 0, code = 3, start = 0, quantity = 1,
           tries = 1, timeout = 1000, size = 2;
  int retry = -1;  // -1: a 26-byte record without the retry period
};

struct MbBindingRec {
  uint16_t kind = 3, request = 1, item = 0, format = 1, mask = 0xFFFF, var_type = 0,
           var_index = 0, type = 0;
  uint32_t raw_offset = 0;
  float gain = 0, offset = 0;
};

class MbSection {
 public:
  MbSection& node(uint16_t id, uint16_t port_or_unit, uint16_t flags, const std::string& text,
                  uint16_t poll_delay = 0, uint16_t reconnect = 0);
  MbSection& request(const MbRequestRec& r);
  MbSection& binding(const MbBindingRec& b);
  MbSection& device(uint16_t node, uint16_t unit);
  MbSection& raw_record(const Bytes& record);  // any bytes, size field included
  MbSection& minimum(uint32_t bytes) { minimum_ = bytes; return *this; }
  Bytes bytes() const;

 private:
  Bytes records_;
  uint32_t minimum_ = 0;
};

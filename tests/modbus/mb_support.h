// Modbus test fixtures: a section builder written from the records' layout (never through
// the runtime's reader), an application built around a section, and a little RTU framing.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/modbus/q7_mb.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/lifecycle/life_support.h"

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

// An application with a Modbus section, laid out, built and cold-started (which opens the
// master connections); stopped at the end.
class MbApp {
 public:
  MbApp(Q7ImageBuilder& builder, const MbSection& section, bool start = true);
  ~MbApp();
  MbApp(const MbApp&) = delete;
  MbApp& operator=(const MbApp&) = delete;
  int rc() const { return app_->rc(); }
  Q7Database* db() { return app_->db(); }
  Q7MbConfig* config() {
    return reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db_, Q7TB_MODBUS));
  }
  // One cycle's Modbus work: master step, then the variable exchange.
  void cycle(uint32_t tick);
  // Cycles with the real tick until done() holds or `ms` passed.
  bool cycle_until(const std::function<bool()>& done, int ms = 15000);
  template <class T> T get(const Q7Var& v) {
    T out{};
    if (void* p = Q7DB_GetVarPtr(db_, v.type, v.index)) std::memcpy(&out, p, sizeof out);
    return out;
  }
  template <class T> void set(const Q7Var& v, T value) {
    if (void* p = Q7DB_GetVarPtr(db_, v.type, v.index)) std::memcpy(p, &value, sizeof value);
  }
  void lock(const Q7Var& v);
  // Serves one RTU frame (CRC not included) or MBAP frame of the communication server.
  Bytes serve(const Bytes& frame, bool tcp);

 private:
  std::unique_ptr<BuiltApp> app_;
  Q7Database* db_ = nullptr;
  bool started_ = false;
};

// The frame with its CRC appended (low byte first).
Bytes WithCrc(Bytes frame);
// The millisecond tick the cycle would pass (the driver's tick; not in mb_section.cpp).
uint32_t MbTick();

// Modbus test fixtures: the section builder of mb_section.h, an application built around a
// section, and a little RTU framing.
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
#include "tests/modbus/mb_section.h"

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

// The frame with its CRC appended (low byte first). Inline, so that a test that only frames
// does not bring in the application fixture.
inline Bytes WithCrc(Bytes frame) {
  uint16_t crc = Q7Builder_Crc16(frame.data(), frame.size());
  frame.push_back(uint8_t(crc));
  frame.push_back(uint8_t(crc >> 8));
  return frame;
}
// The millisecond tick the cycle would pass (the driver's tick; not in mb_section.cpp).
uint32_t MbTick();

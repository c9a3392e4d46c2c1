// The slot serial bus in process: an application with runs of BOOL and REAL variables for
// module records, the simulated controller with bus modules in its slots, and I/O exchanges
// run on a held host tick. A cycle that queues a request waits until the line has carried it
// to the module, so each module hears its request at the tick the cycle ran on and every
// reply's timing is exact.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/builder/q7_image_builder.h"
#include "tests/lifecycle/life_support.h"

struct SbusModule;

class SbusRig {
 public:
  static constexpr int kBools = 96, kReals = 48;
  // `controller`: controller.txt lines (slot models); "slots = 8" is implied.
  explicit SbusRig(const std::string& controller);
  ~SbusRig();

  // Builds and starts the application with these records (first cycle not yet run).
  void start(const std::vector<Q7IoRecord>& records);
  // Stops the application as the kernel does (the I/O driver's close).
  void stop();
  // One I/O exchange at the current tick (first: the first cycle of the run).
  void cycle(bool first = false);
  // Cycles, the tick advancing `step_ms` before each, for `ms` in all.
  void run(uint32_t ms, uint32_t step_ms = 2);
  // The tick moves on without a cycle.
  void advance(uint32_t ms);
  uint32_t now() const { return tick_; }

  // Variables: BOOL b(i) and REAL r(i) are the i-th of their runs; their indexes for records.
  uint16_t b_index(int i) const { return uint16_t(b0_ + i); }
  uint16_t r_index(int i) const { return uint16_t(r0_ + i); }
  uint8_t& b(int i);
  float r(int i);
  void set_r(int i, float v);
  void lock_b(int i);
  void lock_r(int i);
  // Bits b(first)..b(first + n - 1), bit k = b(first + k).
  uint32_t bits(int first, int n);
  void set_bits(int first, int n, uint32_t bits);

  std::vector<uint16_t> errors();  // the queued error codes, popped
  BuiltApp& app() { return *app_; }
  // The application's builder: more variables for a test, declared before start().
  Q7ImageBuilder& builder() { return builder_; }
  SbusModule* module(int slot);

 private:
  TempRoot root_;
  Q7ImageBuilder builder_;
  uint16_t b0_ = 0, r0_ = 0;
  std::unique_ptr<BuiltApp> app_;
  uint32_t tick_ = 100000;
};

// A field_in.txt line given to a slot's model directly; fails the test when refused.
void SbusField(int slot, const std::string& key, const std::string& value);
// What a slot's model shows in field_out.txt for `key`.
std::string SbusShown(int slot, const std::string& key);
int SbusShownInt(int slot, const std::string& key);

// An application with a scheduler record and public variables at the schedule addresses,
// started in a kernel with an event server (public variables need one), for the evaluator
// tests: the first cycle loads the installed schedule file, and every cycle's I/O exchange
// writes what the evaluator left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/os/q7_clock.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"

struct Q7EvsServer;

namespace schedtest {

constexpr int32_t kKey = 0x5EC0FFEE;
constexpr int kOutputChannels = 5;

// One public-list record: type, flags, index, address, no carried words.
void PublicRecord(std::vector<uint8_t>& list, uint8_t type, uint16_t index, uint16_t address);

// Channels 1..4 have their BOOL, DINT and REAL public at their addresses; channel 5 has a
// DINT at its BOOL address (5013, binds nothing) and its DINT at 5014.
struct SchedApp {
  Q7ImageBuilder b;
  uint16_t enables = 0;                      // the scheduler record's ten BOOL channels
  uint16_t out_b[kOutputChannels + 1] = {};  // by channel 1..5 (0 unused)
  uint16_t out_d[kOutputChannels + 1] = {};
  uint16_t out_r[kOutputChannels + 1] = {};
  uint16_t wrong = 0;  // the DINT at 5013
  SchedApp();
  std::vector<uint8_t> PublicList() const;  // ended by the type byte 0
};

class SchedKernel {
 public:
  SchedKernel();
  ~SchedKernel();
  // Builds and cold-starts the image, then runs the first cycle.
  bool Start(std::vector<uint8_t> image);
  void Stop();
  void Cycle();
  // The snapshot the evaluator reads (second 0: every pass evaluates).
  static void SetClock(int year, int month, int day, int weekday, int hour, int minute,
                       int second = 0);
  // One pass of the evaluator, then a cycle that writes its values.
  void Evaluate();

  Q7Database* db() { return db_; }
  Q7EvsServer* evs() { return evs_; }
  uint8_t Bool(uint16_t index);
  int32_t Dint(uint16_t index);
  float Real(uint16_t index);
  void SetDint(uint16_t index, int32_t v);

 private:
  std::vector<uint64_t> server_block_;
  Q7EvsServer* evs_ = nullptr;
  std::vector<uint8_t> bytes_;
  Q7CodeImage image_{};
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  uint32_t tick_ = 1000;
};

}  // namespace schedtest

// Shared pieces of the lifecycle tests: a temporary controller ROOT, the counter
// application in its versions, a recording block class, and a driver without servers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"

// A fresh ROOT with "\System_Disk\Trelvane", removed with everything below it at the end.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }
  bool exists(const std::string& controller_path) const;
  std::vector<uint8_t> read(const std::string& controller_path) const;
  bool write(const std::string& controller_path, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

extern const char* const kCodeFile;    // "\System_Disk\Trelvane\q7.cod"
extern const char* const kUpdateFile;  // "\System_Disk\Trelvane\q7.upd"
extern const char* const kHotFile;     // "\q7.hot"

// The counter application: COUNT (DINT) grows by ONE every cycle. Room is left behind every
// table so that later versions can add variables and programs.
Q7ImageBuilder CounterApp(const std::string& name = "DEMO");
// Its next version: a second program counts NEW (DINT, initial value 77) up by one per cycle.
Q7ImageBuilder CounterAppV2(const Q7ImageBuilder& v1);
// Assembles `text` (variables by name) into a program of the builder.
uint16_t AddProgram(Q7ImageBuilder& b, const std::string& name, const std::string& text);

// A block class "RECX" that records the commands it receives and asks for the background
// call; installed as the maker's table for the lifetime of the guard.
extern std::vector<int> g_recx_log;
class RecxSource {
 public:
  RecxSource();
  ~RecxSource();
};

// A database laid out and linked as the glue does it, then cold-started by the kernel
// (start = false: only built).
class BuiltApp {
 public:
  explicit BuiltApp(std::vector<uint8_t> image, bool start = true);
  ~BuiltApp();
  BuiltApp(const BuiltApp&) = delete;
  BuiltApp& operator=(const BuiltApp&) = delete;
  Q7Database* db() { return db_; }
  const Q7CodeImage* image() const { return &image_; }
  Q7AppStatus* st() { return Q7DB_GetStatus(db_); }
  int rc() const { return rc_; }
  int32_t dint(uint16_t i);
  void set_dint(uint16_t i, int32_t v);
  std::vector<uint16_t> error_codes() const;  // without popping

 private:
  std::vector<uint8_t> bytes_;
  Q7CodeImage image_{};
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  int rc_ = -1;
};

// The driver's state as drv_kernel_init leaves it, without opening any server: the cycle
// mutex and the memory-block set. Stops whatever runs at the end.
class DriverFixture {
 public:
  DriverFixture();
  ~DriverFixture();
};

// Reads a DINT of the running application under the cycle mutex; INT32_MIN when none runs.
int32_t RunningDint(uint16_t index);
// Error codes queued in the running application, under the cycle mutex.
std::vector<uint16_t> RunningErrors();
// Tries `done` every millisecond until it holds (true) or `seconds` have passed (false).
bool WaitUntil(const std::function<bool()>& done, int seconds = 20);
// Waits (at most 20 s) until the running DINT reaches `value`; true when it did.
bool WaitForDint(uint16_t index, int32_t value);

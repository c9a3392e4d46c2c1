/*
 * Builds an application image with scheduled public outputs and runs it in a small kernel held in
 * memory. Start() lays out and links the database, cold-starts it and runs the first cycle;
 * Evaluate() then pairs an evaluator pass with a cycle. The image and the database live in vectors
 * that image_ and db_ point into, so these must stay unchanged until Stop(), which also has to
 * come before the event server closes.
 */
#include "shell/main/start_routes.h"
#include "tests/sched/sched_app.h"

#include <gtest/gtest.h>

#include <cstring>

#include "comm/q7_evs.h"
#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_db_hooks.h"
#include "platform/sched.h"
#include "tests/lifecycle/life_support.h"

namespace schedtest {

void PublicRecord(std::vector<uint8_t>& list, uint8_t type, uint16_t index, uint16_t address) {
  // Index and address go low byte first: address 5013 (0x1395) becomes 0x95, 0x13.
  const uint8_t record[8] = {type, 0, uint8_t(index), uint8_t(index >> 8), uint8_t(address),
                             uint8_t(address >> 8), 0, 0};
  list.insert(list.end(), record, record + 8);
}

SchedApp::SchedApp() {
  b.app("SCHED", 1).period_ms(10).room(4);
  for (int c = 0; c < 10; ++c) {
    Q7Var v = b.var_bool("EN" + std::to_string(c), false);
    if (c == 0) enables = v.index;
  }
  // The outputs start at 7 so that a DINT or REAL never written differs from one written 0.
  for (int c = 1; c <= kOutputChannels; ++c) {
    out_b[c] = b.var_bool("B" + std::to_string(c), false).index;
    out_d[c] = b.var_dint("D" + std::to_string(c), 7).index;
    out_r[c] = b.var_real("R" + std::to_string(c), 7.0f).index;
  }
  wrong = b.var_dint("W5", 7).index;
  AddProgram(b, "MAIN", "RET");
  b.io_config(Q7Builder_IoChain({{16, 20, enables, 10, 0, {kKey}}}));
  b.public_list(PublicList());
}

std::vector<uint8_t> SchedApp::PublicList() const {
  std::vector<uint8_t> list;
  // Channel 4 ends the regular pattern at 5010 to 5012; channel 5 gets its two records separately
  // below.
  for (int c = 1; c < kOutputChannels; ++c) {
    const uint16_t a = uint16_t(SCHED_FIRST_ADDRESS + 3 * (c - 1));
    PublicRecord(list, Q7T_BOOL, out_b[c], a);
    PublicRecord(list, Q7T_DINT, out_d[c], uint16_t(a + 1));
    PublicRecord(list, Q7T_REAL, out_r[c], uint16_t(a + 2));
  }
  PublicRecord(list, Q7T_DINT, wrong, 5013);
  PublicRecord(list, Q7T_DINT, out_d[5], 5014);
  list.push_back(0);
  return list;
}

SchedKernel::SchedKernel() {
  shell_install_route("database services");
  Q7EvsConfig config = Q7Evs_DefaultConfig();
  config.tcp_port = 0;  // a port of the system's choice: no test connects to it
  server_block_.assign(Q7Evs_GetSize(&config) / 8 + 1, 0);
  evs_ = reinterpret_cast<Q7EvsServer*>(server_block_.data());
  EXPECT_EQ(Q7Evs_Open(evs_, &config), 0);
}

SchedKernel::~SchedKernel() {
  Stop();
  Q7Evs_Close(evs_);
}

bool SchedKernel::Start(std::vector<uint8_t> image) {
  bytes_ = std::move(image);
  image_ = Q7CodeImage{bytes_.data(), uint32_t(bytes_.size())};
  Q7DbTable d[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&image_, d) != 0) return false;
  // Rounds up to whole 64-bit words, which also align the block: 20 bytes take 3 words. db_ is set
  // after the assign, since that may move the storage.
  block_.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
  db_ = reinterpret_cast<Q7Database*>(block_.data());
  std::memcpy(db_->tables, d, sizeof d);
  Q7DB_LinkTables(db_);
  if (Q7VM_StartCold(&image_, db_, evs_, 0, "SCHED") != 0) return false;
  drv_first_cycle = 1;
  Cycle();
  drv_first_cycle = 0;
  return true;
}

void SchedKernel::Stop() {
  // Makes a repeated Stop() harmless, as when a test stops the kernel and the destructor follows.
  if (!db_) return;
  Q7VM_Stop(db_, evs_, &image_);
  Q7DB_ReleaseImage(&image_);
  db_ = nullptr;
}

// The tick moves before the cycle, so the first one runs at 1010.
void SchedKernel::Cycle() { Q7VM_Cycle(db_, tick_ += 10, evs_); }

void SchedKernel::SetClock(int year, int month, int day, int weekday, int hour, int minute,
                           int second) {
  // The weekday goes before the day: Monday 14 December 2026 is passed as 2026, 12, 1, 14.
  Q7Os_PublishClock({uint16_t(year), uint16_t(month), uint16_t(weekday), uint16_t(day),
                     uint16_t(hour), uint16_t(minute), uint16_t(second), 0});
}

void SchedKernel::Evaluate() {
  sched_run();
  Cycle();
}

uint8_t SchedKernel::Bool(uint16_t index) { return *static_cast<uint8_t*>(Q7DB_GetVarPtr8(db_, index)); }

int32_t SchedKernel::Dint(uint16_t index) {
  int32_t v;
  std::memcpy(&v, Q7DB_GetVarPtr32(db_, index), 4);
  return v;
}

float SchedKernel::Real(uint16_t index) {
  float v;
  std::memcpy(&v, Q7DB_GetVarPtr32(db_, index), 4);
  return v;
}

// On an output the scheduler drives, the value lasts only until a cycle writes it again.
void SchedKernel::SetDint(uint16_t index, int32_t v) { std::memcpy(Q7DB_GetVarPtr32(db_, index), &v, 4); }

}  // namespace schedtest

// Starts and stops of an application while the evaluator runs pass after pass on a thread of
// its own and reloads are asked for all the time: a stop waits for the pass in progress, and
// nothing of the evaluator, the loader, the cycle's writes and the stop races (run under
// ThreadSanitizer; under AddressSanitizer every database is freed right after its stop).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/fleetmem.h"
#include "platform/sched.h"
#include "tests/lifecycle/life_support.h"
#include "tests/sched/sched_app.h"
#include "tests/sched/sched_file_builder.h"

namespace {

using schedtest::SchedApp;
using schedtest::SchedFile;
using schedtest::SchedKernel;

TEST(SchedStress, StopsWhilePassesAndReloadsRun) {
  TempRoot root;
  ASSERT_EQ(host_fleet_open(), 0);
  SchedFile f;
  f.Channel(1).Defaults(1, false, -1, "0").Period0(1).Weekdays(1, 0, 1, 0x7F, 1);
  f.Slot(1, 0, 1, 1, 0, 0, 24, 0, true, 100, "2.5");
  f.Channel(2).Defaults(2, true, 22, "0");
  ASSERT_TRUE(root.write(kSchedInstalledFile, f.Bytes()));
  SchedKernel::SetClock(2026, 12, 14, 1, 8, 0);  // second 0: every pass evaluates
  SchedApp app;
  const std::vector<uint8_t> image = app.b.build();

  std::atomic<bool> done{false};
  std::atomic<uint32_t> passes{0};
  std::thread monitor([&] {
    while (!done) {
      sched_run();
      passes.fetch_add(1);
    }
  });
  std::thread reloads([&] {
    while (!done) {
      UserShare_Set_Short(SCHED_RELOAD_REGISTER, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int runs = 0;
  for (; runs < 40 && std::chrono::steady_clock::now() < end; ++runs) {
    auto kernel = std::make_unique<SchedKernel>();
    ASSERT_TRUE(kernel->Start(image));
    ASSERT_TRUE(sched_configured());
    // Cycles until a pass has reached the outputs.
    const uint32_t seen = passes.load();
    bool driven = false;
    for (int c = 0; c < 200000 && !driven; ++c) {
      kernel->Cycle();
      driven = passes.load() > seen + 1 && kernel->Dint(app.out_d[1]) == 100 &&
               kernel->Dint(app.out_d[2]) == 22;
    }
    EXPECT_TRUE(driven) << "run " << runs;
    kernel->Stop();  // while passes run: waits for the one in progress
    EXPECT_FALSE(sched_configured());
    kernel.reset();  // the database is freed
  }
  done = true;
  monitor.join();
  reloads.join();
  EXPECT_GE(runs, 5);
  host_fleet_close();
}

}  // namespace

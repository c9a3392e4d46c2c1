// The glue and the cycle thread: starts, stops, hot starts, on-line changes and downloads
// against real files in a temporary ROOT, with the application running on its own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/drv_cycle_thread.h"
#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_heap.h"
#include "core/vm/q7_interp.h"
#include "tests/lifecycle/life_support.h"
#include "tests/support/cycle_hold.h"

namespace {

const Q7StartRequest kBoot{0, 0, "q7"};

class LifeGlue : public ::testing::Test {
 protected:
  TempRoot root;
  DriverFixture driver;
  Q7ImageBuilder v1 = CounterApp();
  uint16_t count = v1["COUNT"];

  void store(const Q7ImageBuilder& b, const char* file = kCodeFile) {
    ASSERT_TRUE(root.write(file, b.build()));
  }
  bool running() const { return drv_state.database.load() != nullptr; }
};

TEST(LifeCycleSleep, FormulaAndEveryHundredthTurn) {
  struct Case { uint32_t busy, previous_ms, sleep; };
  const Case cases[] = {{0, 10, 5}, {0, 0, 1}, {3, 0, 1}, {12, 10, 6}, {32, 250, 103}};
  for (const Case& c : cases) {
    uint16_t turn = 0;
    EXPECT_EQ(drv_cycle_sleep_ms(&turn, c.busy, c.previous_ms), c.sleep);
    EXPECT_EQ(turn, 1);
  }
  uint16_t turn = 0;
  for (int i = 1; i < 100; ++i) ASSERT_EQ(drv_cycle_sleep_ms(&turn, 0, 10), 5u) << i;
  EXPECT_EQ(drv_cycle_sleep_ms(&turn, 0, 10), 1u);
  EXPECT_EQ(turn, 0);
}

TEST_F(LifeGlue, BootRunsTheStoredApplicationCycleByCycle) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 20));
  int32_t a = RunningDint(count);
  ASSERT_TRUE(WaitForDint(count, a + 5));
  EXPECT_EQ(drv_state.cycle_state.load(), DRV_CYCLE_RUNNING);
  // A cold start while one runs changes nothing; two stops: the second finds nothing.
  EXPECT_EQ(drv_start_app(&kBoot), 1);
  EXPECT_EQ(drv_hot_start_app(&kBoot), 1);
  EXPECT_EQ(drv_stop_app(1), 0);
  EXPECT_FALSE(running());
  EXPECT_EQ(drv_state.cycle_state.load(), DRV_CYCLE_NONE);
  EXPECT_EQ(drv_stop_app(1), 1);
}

TEST_F(LifeGlue, StartRequestWithOptionOneLoadsTheApplicationPaused) {
  store(v1);
  const Q7StartRequest paused{0, 1, "DEMO"};
  ASSERT_EQ(drv_start_app(&paused), 0);
  // The cycle thread turns all the same (each cycle stamps its tick): after a few turns the
  // programs still have not run.
  uint32_t turns = 0, last_tick = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (!drv_lock_cycle()) return false;
    uint32_t tick = Q7DB_GetStatus(drv_state.database.load())->cycle_tick;
    drv_unlock_cycle();
    if (tick != last_tick) ++turns;
    last_tick = tick;
    return turns >= 3;
  }));
  EXPECT_EQ(RunningDint(count), 0);
  ASSERT_TRUE(drv_lock_cycle());
  EXPECT_FALSE(Q7DB_GetStatus(drv_state.database.load())->flags & Q7ST_RUNNING);
  drv_unlock_cycle();
}

TEST_F(LifeGlue, NoOrDamagedCodeStartsNothing) {
  EXPECT_EQ(drv_start_app(&kBoot), 1);
  std::vector<uint8_t> bad = v1.build();
  q7img::set_format(bad, 9);
  ASSERT_TRUE(root.write(kCodeFile, bad));
  EXPECT_NE(drv_start_app(&kBoot), 0);
  EXPECT_FALSE(running());
  EXPECT_EQ(drv_state.mem.code.flags, 0);
  EXPECT_EQ(drv_state.mem.data.flags, 0);
  EXPECT_EQ(drv_state.cycle_thread, nullptr);
}

// The build fails after the blocks were initialised and a dynamic heap was set up: the blocks
// get their exit commands and the heap goes (the address sanitizer sees any leak).
TEST_F(LifeGlue, StartFailingHalfWayClosesWhatItOpened) {
  RecxSource src;
  Q7ImageBuilder b = CounterApp();
  b.block("RECX", "R1");
  b.ext_heap(-1);
  for (int i = 0; i < 9; ++i) b.task(i ? "T" + std::to_string(i) : "", {1});  // one too many
  store(b);
  EXPECT_EQ(drv_start_app(&kBoot), Q7E_TASK_LISTS);
  EXPECT_EQ(g_recx_log, (std::vector<int>{Q7FB_CLASS_INIT, Q7FB_INSTANCE_INIT,
                                          Q7FB_INSTANCE_EXIT, Q7FB_CLASS_EXIT}));
  EXPECT_FALSE(running());
  EXPECT_EQ(drv_state.mem.code.flags, 0);
  EXPECT_EQ(drv_state.mem.data.flags, 0);
  EXPECT_EQ(drv_state.cycle_thread, nullptr);
}

TEST_F(LifeGlue, OverrunsAreCountedButQueuedOnce) {
  Q7ImageBuilder b = CounterApp();
  b.period_us(1);  // every turn overruns
  store(b);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 30));
  std::vector<uint16_t> errors = RunningErrors();
  EXPECT_EQ(errors, std::vector<uint16_t>{Q7E_OVERRUN});
  ASSERT_TRUE(drv_lock_cycle());
  const Q7AppStatus* st = Q7DB_GetStatus(drv_state.database.load());
  EXPECT_GE(st->overruns, 20u);
  EXPECT_GE(st->longest_period_us, st->last_period_us);
  EXPECT_GE(st->last_period_us, 1000u);  // whole turns, sleep included, at ms resolution
  drv_unlock_cycle();
}

TEST_F(LifeGlue, StopSavesHotFileAndHotStartResumesFromIt) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 50));
  int32_t before = RunningDint(count);
  ASSERT_EQ(drv_stop_app(1), 0);
  EXPECT_TRUE(root.exists(kHotFile));

  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  // The first cycle of the new run is the one that removes the hot file.
  int32_t resumed = RunningDint(count);
  EXPECT_GE(resumed, before);  // not from the initial value 0
  ASSERT_TRUE(WaitForDint(count, resumed + 3));
  EXPECT_FALSE(root.exists(kHotFile));

  // Without a new orderly stop there is nothing to hot-start from.
  ASSERT_EQ(drv_stop_app(1), 0);
  ASSERT_TRUE(root.exists(kHotFile));
  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, RunningDint(count) + 2));
  // End Driver: the process would end here without a stop. The next boot's hot start:
  drv_state.cycle_state = DRV_CYCLE_STOP;
  drv_stop_cycle();
  Q7Database* db = drv_state.database.load();
  Q7VM_Stop(db, nullptr, drv_state.code_image);
  drv_free_db();
  drv_free_code();
  EXPECT_EQ(drv_hot_start_app(&kBoot), 1);
  EXPECT_FALSE(running());
  EXPECT_EQ(drv_state.mem.code.flags, 0);
  EXPECT_EQ(drv_state.mem.data.flags, 0);
}

// A "\q7.hot" whose kernel block lost its mark is refused with the warm start's error for
// that, and nothing is left loaded.
TEST_F(LifeGlue, HotFileWithoutTheKernelBlockMarkAnswersTwentyNine) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 2));
  ASSERT_EQ(drv_stop_app(1), 0);
  std::vector<uint8_t> hot = root.read(kHotFile);
  ASSERT_GE(hot.size(), sizeof(Q7DbTable) * Q7TB_COUNT);
  const uint32_t kb = reinterpret_cast<const Q7DbTable*>(hot.data())[Q7TB_KERNEL].buffer;
  ASSERT_LT(kb, hot.size());
  hot[kb] ^= 1;
  ASSERT_TRUE(root.write(kHotFile, hot));
  EXPECT_EQ(drv_hot_start_app(&kBoot), 29);
  EXPECT_FALSE(running());
  EXPECT_EQ(drv_state.mem.code.flags, 0);
  EXPECT_EQ(drv_state.mem.data.flags, 0);
}

// A program that never ends its pass (a jump back to itself) holds the cycle and its mutex:
// a stop still reaches it, ends its run with error 39 and saves "\q7.hot" as any stop does.
// The next application runs as before.
TEST_F(LifeGlue, AStopReachesAProgramThatNeverEndsItsPass) {
  Q7ImageBuilder b = CounterApp("SPIN");
  AddProgram(b, "LOOP", "ADD_DINT COUNT, COUNT, ONE\nspin: JMP spin\nRET");
  store(b);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitUntil([] {  // the first cycle has run into the loop
    if (!drv_lock_cycle()) return true;
    drv_unlock_cycle();
    return false;
  }));
  std::atomic<int> rc{-1};
  std::thread stopper([&] { rc = drv_stop_app(1); });
  const bool returned = WaitUntil([&] { return rc.load() != -1; }, 60);
  if (!returned) Q7VM_SetStopRequest(true);  // let the stopper end, so that the test ends
  stopper.join();
  ASSERT_TRUE(returned) << "the stop never reached the program";
  EXPECT_EQ(rc.load(), 0);
  EXPECT_FALSE(running());
  ASSERT_TRUE(root.exists(kHotFile));
  std::vector<uint8_t> hot = root.read(kHotFile);
  std::vector<uint64_t> block((hot.size() + 7) / 8);
  std::memcpy(block.data(), hot.data(), hot.size());
  auto* saved = reinterpret_cast<Q7Database*>(block.data());
  Q7DB_LinkTables(saved);
  std::vector<uint16_t> codes;
  uint16_t code = 0;
  while (Q7DB_PopError(saved, &code, nullptr, nullptr)) codes.push_back(code);
  EXPECT_EQ(codes, std::vector<uint16_t>{Q7E_STOPPED_RUNNING});
  EXPECT_EQ(Q7DB_GetStatus(saved)->flags & Q7ST_RUNSTATE_MASK, Q7ST_STOPPED);
  // The request went with the stop.
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  EXPECT_TRUE(WaitForDint(count, 20));
  EXPECT_TRUE(RunningErrors().empty());
}

// A stop asked of a loop that has already left on an earlier request (a failed on-line
// change asks it before it lets go of the mutex) must still come back.
TEST_F(LifeGlue, StopOfALoopThatHasAlreadyLeftReturns) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 2));
  drv_state.cycle_state = DRV_CYCLE_STOP;
  ASSERT_TRUE(WaitUntil([] { return drv_state.cycle_state == DRV_CYCLE_NONE; }));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    drv_stop_cycle();
    returned = true;
  });
  const bool came_back = WaitUntil([&] { return returned.load(); }, 30);
  if (!came_back) drv_state.cycle_state = DRV_CYCLE_NONE;  // free the stopper to end the test
  stopper.join();
  EXPECT_TRUE(came_back);
  EXPECT_EQ(drv_state.cycle_thread, nullptr);
  EXPECT_EQ(drv_state.cycle_state.load(), DRV_CYCLE_NONE);
  EXPECT_EQ(drv_stop_app(1), 0);
}

// A stop before the thread finished its first cycle: the stop's last I/O exchange (after
// "@@E") must not take itself for the first cycle of a run and delete the new hot file.
TEST_F(LifeGlue, StopBeforeTheFirstCycleKeepsTheHotFile) {
  Q7ImageBuilder b = CounterApp();
  AddProgram(b, "END", "RET");
  b.task("", {1});
  b.task("@@E", {2});
  store(b);
  ASSERT_TRUE(drv_lock_cycle());  // the thread cannot run its first cycle
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_EQ(drv_stop_app(1), 0);  // the thread gives up its wait and ends
  drv_unlock_cycle();
  EXPECT_TRUE(root.exists(kHotFile));
}

// A fixed heap travels with "\q7.hot" and is found again; a dynamic one cannot be.
TEST_F(LifeGlue, HotStartWithAHeap) {
  struct Case { int32_t heap; int rc; };
  for (const Case& c : {Case{256, 0}, Case{-1, Q7E_HEAP}}) {
    SCOPED_TRACE(c.heap);
    Q7ImageBuilder b = CounterApp();
    b.ext_heap(c.heap);
    store(b);
    ASSERT_EQ(drv_start_app(&kBoot), 0);
    ASSERT_TRUE(WaitForDint(count, 3));
    ASSERT_EQ(drv_stop_app(1), 0);
    EXPECT_EQ(drv_hot_start_app(&kBoot), c.rc);
    EXPECT_EQ(running(), c.rc == 0);
    if (c.rc == 0) {
      EXPECT_TRUE(WaitForDint(count, 6));
    }
    drv_stop_app(1);
  }
}

// A fixed heap whose size is not a multiple of 4 is laid out rounded down; it still travels
// with "\q7.hot": the blocks of the run before the stop are found with their bytes after the
// hot start, and an on-line change of the hot-started application keeps them too.
TEST_F(LifeGlue, AFixedHeapOfAnOddSizeKeepsItsBlocksThroughHotStartAndChange) {
  const std::string text = "kept in the heap";
  // The bytes of block 0 and the handle count of the running application's heap.
  auto heap_contents = [] {
    std::string bytes;
    if (!drv_lock_cycle()) return std::string("no lock");
    Q7Heap* h = Q7Heap_Get(drv_state.database.load());
    Q7HeapInfo info{};
    if (h && Q7Heap_GetInfo(h, &info) && info.handle_count == 2 && Q7Heap_BlockData(h, 0))
      bytes = reinterpret_cast<const char*>(Q7Heap_BlockData(h, 0));
    drv_unlock_cycle();
    return bytes;
  };
  Q7ImageBuilder b = CounterApp();
  b.ext_heap(1002);
  store(b);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 3));
  ASSERT_TRUE(drv_lock_cycle());
  Q7Heap* h = Q7Heap_Get(drv_state.database.load());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Q7Heap_AllocBlock(h, uint32_t(text.size() + 1), 0), 0);
  ASSERT_EQ(Q7Heap_AllocBlock(h, 100, 1), 1);
  std::memcpy(Q7Heap_BlockData(h, 0), text.c_str(), text.size() + 1);
  drv_unlock_cycle();

  ASSERT_EQ(drv_stop_app(1), 0);
  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  ASSERT_TRUE(running());
  EXPECT_EQ(heap_contents(), text);
  const int32_t resumed = RunningDint(count);
  EXPECT_TRUE(WaitForDint(count, resumed + 2));

  store(CounterAppV2(b), kUpdateFile);
  ASSERT_EQ(drv_online_change(&kBoot), 0);
  EXPECT_EQ(heap_contents(), text);
  EXPECT_TRUE(WaitForDint(CounterAppV2(b)["NEW"], 80));
  EXPECT_TRUE(RunningErrors().empty());
}

TEST_F(LifeGlue, OnlineChangeAppliesNewCodeKeepingValues) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 10));
  Q7ImageBuilder v2 = CounterAppV2(v1);
  store(v2, kUpdateFile);
  int32_t before = RunningDint(count);
  ASSERT_EQ(drv_online_change(&kBoot), 0);
  EXPECT_GE(RunningDint(count), before);
  const uint16_t added = v2["NEW"];
  ASSERT_TRUE(WaitForDint(added, 80));
  EXPECT_TRUE(WaitForDint(count, before + 3));
  // "q7.cod" now holds the new code.
  EXPECT_EQ(root.read(kCodeFile), v2.build());
  EXPECT_TRUE(RunningErrors().empty());
}

TEST_F(LifeGlue, RefusedOnlineChangeLeavesTheOldApplicationRunning) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 10));
  Q7ImageBuilder wrong = CounterApp();
  wrong.highest(Q7Group::Var32, 30);  // the 32-bit table would change its capacity
  store(wrong, kUpdateFile);
  EXPECT_EQ(drv_online_change(&kBoot), 55);
  EXPECT_EQ(RunningErrors(), std::vector<uint16_t>{55});
  int32_t now = RunningDint(count);
  EXPECT_TRUE(WaitForDint(count, now + 3));
  EXPECT_EQ(root.read(kCodeFile), v1.build());
  EXPECT_EQ(drv_state.mem.change.flags, 0);
  // No update file, no application: both refused with 1.
  std::remove((root.path() + "/System_Disk/Trelvane/q7.upd").c_str());
  EXPECT_EQ(drv_online_change(&kBoot), 1);
  ASSERT_EQ(drv_stop_app(1), 0);
  store(CounterAppV2(v1), kUpdateFile);
  EXPECT_EQ(drv_online_change(&kBoot), 1);
}

// While something else holds the cycle mutex past the change's wait, the change is refused
// with 1 and drops the new code; the cycle thread only skips its turns meanwhile and runs on
// once the mutex is free.
TEST_F(LifeGlue, OnlineChangeThatCannotTakeTheMutexIsRefusedAndTheCycleRunsOn) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 5));
  store(CounterAppV2(v1), kUpdateFile);
  {
    testkernel::CycleHold hold;
    EXPECT_EQ(drv_online_change(&kBoot), 1);
    EXPECT_EQ(drv_state.mem.change.flags, 0);
    EXPECT_EQ(drv_state.cycle_state.load(), DRV_CYCLE_RUNNING);
  }
  int32_t now = RunningDint(count);
  EXPECT_TRUE(WaitForDint(count, now + 3));
  EXPECT_EQ(root.read(kCodeFile), v1.build());
  EXPECT_EQ(drv_stop_app(1), 0);
}

// The new code passes the checks but its relink fails after the old code was given up (a
// raw-data record that would leave the area): the application is stopped, its blocks get
// their exit commands and everything is freed, without a hot file.
TEST_F(LifeGlue, OnlineChangeFailingAfterTheCommitFreesEverything) {
  RecxSource src;
  Q7ImageBuilder b = CounterApp();
  b.block("RECX", "R1");
  b.raw(64);  // (variables are then reached through the raw area: only cycles are counted)
  store(b);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitUntil([] {
    if (!drv_lock_cycle()) return false;
    uint32_t cycles = Q7DB_GetStatus(drv_state.database.load())->cycle_count;
    drv_unlock_cycle();
    return cycles >= 3;
  }));
  Q7ImageBuilder bad = b.next_version();
  bad.raw_init(60, std::vector<uint8_t>(10, 0xEE));
  store(bad, kUpdateFile);
  // The change stops the cycle thread and waits for it: a stop that is never answered shows
  // as a failure here, and the stuck change is then freed so that the run ends.
  std::atomic<int> rc{-1};
  std::thread change([&] { rc = drv_online_change(&kBoot); });
  const bool returned = WaitUntil([&] { return rc.load() != -1; }, 30);
  if (!returned) drv_state.cycle_state = DRV_CYCLE_NONE;
  change.join();
  ASSERT_TRUE(returned) << "the failed change never came back";
  ASSERT_NE(rc, Q7E_NEW_IMAGE) << "refused by the checks: the fixture does not reach the relink";
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(running());
  EXPECT_EQ(drv_state.cycle_thread, nullptr);
  EXPECT_EQ(drv_state.cycle_state.load(), DRV_CYCLE_NONE);
  EXPECT_EQ(drv_state.mem.code.flags, 0);
  EXPECT_EQ(drv_state.mem.data.flags, 0);
  EXPECT_EQ(drv_state.mem.change.flags, 0);
  EXPECT_FALSE(root.exists(kHotFile));
  ASSERT_GE(g_recx_log.size(), 2u);
  EXPECT_EQ(g_recx_log[g_recx_log.size() - 2], Q7FB_INSTANCE_EXIT);
  EXPECT_EQ(g_recx_log.back(), Q7FB_CLASS_EXIT);
}

TEST_F(LifeGlue, FinishedCodeDownloadIsColdStarted) {
  std::vector<uint8_t> image = v1.build();
  Q7DownloadParams p{1, 0, "DEMO", nullptr};
  ASSERT_EQ(drv_download(2, &p), 0);
  for (size_t at = 0; at < image.size(); at += 100) {
    p.data = image.data() + at;
    p.length = uint32_t(std::min<size_t>(100, image.size() - at));
    ASSERT_EQ(drv_download(3, &p), 0);
  }
  p.data = nullptr;
  p.length = 0;
  EXPECT_EQ(drv_download(4, &p), 0);
  EXPECT_TRUE(running());
  EXPECT_TRUE(WaitForDint(count, 5));
  EXPECT_EQ(root.read(kCodeFile), image);
  // While it runs, another code download is refused and "q7.cod" stays.
  EXPECT_EQ(drv_download(2, &p), 1);
  EXPECT_EQ(root.read(kCodeFile), image);
  Q7DownloadParams other{2, 0, "DEMO", nullptr};
  EXPECT_EQ(drv_download(2, &other), 1);
}

// A download that arrives whole but damaged never costs the stored application: the close
// answers the check's error and the stored one still starts.
TEST_F(LifeGlue, DamagedCodeDownloadKeepsTheStoredApplication) {
  store(v1);
  std::vector<uint8_t> image = v1.build();
  std::vector<uint8_t> damaged = image;
  q7img::set_signature(damaged, "Q7RTX");
  Q7DownloadParams p{1, 0, "DEMO", nullptr};
  ASSERT_EQ(drv_download(2, &p), 0);
  p.data = damaged.data();
  p.length = uint32_t(damaged.size());
  ASSERT_EQ(drv_download(3, &p), 0);
  EXPECT_EQ(drv_download(4, &p), Q7E_SIGNATURE);
  EXPECT_FALSE(running());
  EXPECT_EQ(root.read(kCodeFile), image);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  EXPECT_TRUE(WaitForDint(count, 5));
}

// A change download is stored as it came (its close answers 0), and the change request
// checks it: a damaged image is refused with 43 and the running code goes on. A change
// request never applies an update from an earlier download: a download that does not reach
// its end leaves no update behind.
TEST_F(LifeGlue, AChangeRequestChecksTheLastChangeDownloadAndOnlyThat) {
  store(v1);
  ASSERT_EQ(drv_start_app(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(count, 3));
  auto download = [&](const std::vector<uint8_t>& bytes, bool finish) {
    Q7DownloadParams p{3, 0, "DEMO", nullptr};
    int rc = drv_download(2, &p);
    if (rc != 0) return rc;
    p.data = bytes.empty() ? nullptr : bytes.data();
    p.length = uint32_t(bytes.size());
    if ((rc = drv_download(3, &p)) != 0 || !finish) return rc;
    p.length = 0;
    return drv_download(4, &p);
  };
  Q7ImageBuilder v2 = CounterAppV2(v1);
  const uint16_t added = v2["NEW"];
  ASSERT_EQ(download(v2.build(), true), 0);
  ASSERT_EQ(drv_online_change(&kBoot), 0);
  ASSERT_TRUE(WaitForDint(added, 80));

  std::vector<uint8_t> damaged = CounterAppV2(v1).build();
  q7img::set_signature(damaged, "Q7RTX");
  EXPECT_EQ(download(damaged, true), 0);
  EXPECT_EQ(root.read(kUpdateFile), damaged);
  EXPECT_EQ(drv_online_change(&kBoot), Q7E_NEW_IMAGE);
  EXPECT_EQ(RunningErrors(), std::vector<uint16_t>{Q7E_NEW_IMAGE});
  int32_t now = RunningDint(added);
  EXPECT_TRUE(WaitForDint(added, now + 3)) << "the changed code runs on";

  // Cut off after its first piece (the workstation went away): the change request that
  // follows finds no update to apply, neither this half nor the damaged one before it.
  const std::vector<uint8_t> whole = v2.build();
  ASSERT_EQ(download(std::vector<uint8_t>(whole.begin(), whole.begin() + 100), false), 0);
  EXPECT_NE(drv_online_change(&kBoot), 0);
  EXPECT_FALSE(root.exists(kUpdateFile));
  EXPECT_EQ(RunningErrors(), std::vector<uint16_t>{Q7E_NEW_IMAGE}) << "nothing applied since";
  EXPECT_EQ(root.read(kCodeFile), v2.build());
}

// Stop, start, hot start and change over and over: under the sanitizers nothing leaks,
// races or crashes, and the values carry over where they must.
TEST_F(LifeGlue, RepeatedLifecycle) {
  store(v1);
  Q7ImageBuilder v2 = CounterAppV2(v1);
  const uint16_t added = v2["NEW"];
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    store(v1);
    ASSERT_EQ(drv_start_app(&kBoot), 0);
    ASSERT_TRUE(WaitForDint(count, 2));
    store(v2, kUpdateFile);
    ASSERT_EQ(drv_online_change(&kBoot), 0);
    ASSERT_TRUE(WaitForDint(added, 78));
    int32_t kept = RunningDint(count);
    ASSERT_EQ(drv_stop_app(1), 0);
    ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
    ASSERT_GE(RunningDint(count), kept);
    ASSERT_TRUE(WaitForDint(count, kept + 1));
    if (round % 2) {
      // A refused change in between changes nothing.
      Q7ImageBuilder wrong = CounterApp();
      wrong.highest(Q7Group::Var32, 30);
      store(wrong, kUpdateFile);
      ASSERT_EQ(drv_online_change(&kBoot), 55);
    }
    ASSERT_EQ(drv_stop_app(1), 0);
    ASSERT_FALSE(running());
  }
}

}  // namespace

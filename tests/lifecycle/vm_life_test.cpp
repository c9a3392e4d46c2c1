// The kernel's lifecycle and cycle body on databases built in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_handles.h"
#include "tests/lifecycle/life_support.h"
#include "tests/support/builtin_standins.h"

namespace {

int Count(const std::vector<uint16_t>& v, uint16_t code) {
  int n = 0;
  for (uint16_t c : v) n += c == code;
  return n;
}

TEST(LifeCycleStats, RecordsPeriodsAndQueuesOneOverrunAtATime) {
  Q7ImageBuilder b = CounterApp();
  b.period_us(10000);
  BuiltApp app(b.build());
  ASSERT_EQ(app.rc(), 0);
  // The rows run in turn on one application, so longest, overruns and the queue build up. `left`
  // is the time to the next multiple of the period: 12000 leaves 20000 - 12000 = 8000, and exactly
  // 10000 leaves a whole period.
  struct Case { uint32_t us; uint32_t left, last, longest, overruns; int queued30; };
  const Case cases[] = {
      {5000, 5000, 5000, 5000, 0, 0},
      {10000, 10000, 10000, 10000, 0, 0},   // equal to the period is no overrun
      {12000, 8000, 12000, 12000, 1, 1},
      {25000, 5000, 25000, 25000, 2, 1},    // counted, but one waiting error 30 is enough
      {3000, 7000, 3000, 25000, 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q7VM_CycleStats(app.db(), c.us), c.left) << c.us;
    EXPECT_EQ(app.st()->last_period_us, c.last);
    EXPECT_EQ(app.st()->longest_period_us, c.longest);
    EXPECT_EQ(app.st()->overruns, c.overruns);
    EXPECT_EQ(Count(app.error_codes(), Q7E_OVERRUN), c.queued30) << c.us;
  }
  // Other errors keep their places; once the workstation took error 30, the next overrun
  // queues it again.
  Q7DB_PushError(app.db(), Q7E_STF_FAILED, 4, 0);
  // The third overrun finds error 30 still waiting, so the counter moves but the queue does not.
  Q7VM_CycleStats(app.db(), 20000);
  EXPECT_EQ(app.error_codes(), (std::vector<uint16_t>{Q7E_OVERRUN, Q7E_STF_FAILED}));
  uint16_t code;
  // Takes the oldest entry, the overrun, so the next one is queued behind Q7E_STF_FAILED.
  ASSERT_EQ(Q7DB_PopError(app.db(), &code, nullptr, nullptr), 1);
  Q7VM_CycleStats(app.db(), 20000);
  EXPECT_EQ(app.error_codes(), (std::vector<uint16_t>{Q7E_STF_FAILED, Q7E_OVERRUN}));
  // Periods of 12000, 25000 and twice 20000 count, whether they were queued or not.
  EXPECT_EQ(app.st()->overruns, 4u);
}

TEST(LifeCycleStats, WithoutConfiguredPeriodNothingOverruns) {
  BuiltApp app(CounterApp().build());
  // 900 s in one cycle; with no period there is nothing left to wait for, so the answer is 0.
  EXPECT_EQ(Q7VM_CycleStats(app.db(), 900000000u), 0u);
  EXPECT_EQ(app.st()->overruns, 0u);
  EXPECT_TRUE(app.error_codes().empty());
}

TEST(LifeCycleBody, CountsCyclesRunTimeAndRunsTheBeginListOnce) {
  Q7ImageBuilder b = CounterApp();
  b.var_dint("BEGUN", 0);
  AddProgram(b, "BEGIN", "ADD_DINT BEGUN, BEGUN, ONE\nRET");
  // MAIN is program 1 and BEGIN program 2; the list named "" runs in every cycle, "@@B" in the
  // first one only.
  b.task("", {1});
  b.task("@@B", {2});
  BuiltApp app(b.build());
  ASSERT_EQ(app.rc(), 0);
  const uint16_t count = b["COUNT"], begun = b["BEGUN"];
  // Ticks across the 32-bit wrap: 0xFFFFFF00 -> 0x100 is 512 ms.
  const uint32_t ticks[] = {0xFFFFFE00u, 0xFFFFFF00u, 0x100u, 0x100u + 700u};
  for (uint32_t t : ticks) EXPECT_EQ(Q7VM_RunCycleBody(app.db(), t), 0);
  EXPECT_EQ(app.dint(count), 4);
  EXPECT_EQ(app.dint(begun), 1);
  EXPECT_EQ(app.st()->cycle_tick, 0x100u + 700u);
  // The first tick only sets the starting point; the three differences after it make 1468 ms, kept
  // as 1 s and 468 ms.
  EXPECT_EQ(app.st()->run_seconds, 1u);   // 256 + 512 + 700 ms
  EXPECT_EQ(app.st()->run_ms, 468u);
}

TEST(LifeCycleBody, StoppedOrMissingBlockRunsNothing) {
  Q7ImageBuilder b = CounterApp();
  // A class that no source knows does not fail the build: rc stays 0 and the Q7ST_MISSING flag
  // tells of it.
  b.block("NO_SUCH_BLOCK");
  BuiltApp app(b.build());
  ASSERT_EQ(app.rc(), 0);
  ASSERT_TRUE(app.st()->flags & Q7ST_MISSING);
  // The missing block leaves the application stopped, and the exchange and the task list below
  // refuse with 1 as well.
  EXPECT_EQ(Q7VM_RunCycleBody(app.db(), 1000), 1);
  EXPECT_EQ(app.st()->flags & Q7ST_RUNSTATE_MASK, Q7ST_STOPPED);
  EXPECT_EQ(app.dint(b["COUNT"]), 0);
  EXPECT_EQ(Q7VM_ExchangeIo(app.db()), 1);
  EXPECT_EQ(Q7VM_RunTaskListOnce(app.db(), 0, 0, 0), 1);
}

TEST(LifeStop, EndListAndOneMoreExchangeComeBeforeTheExitCommands) {
  RecxSource src;
  Q7ImageBuilder b = CounterApp();
  b.block("RECX", "R1");
  b.var_dint("ENDED", 0);
  AddProgram(b, "END", "ADD_DINT ENDED, ENDED, ONE\nRET");
  b.task("", {1});
  b.task("@@E", {2});
  BuiltApp app(b.build());
  ASSERT_EQ(app.rc(), 0);
  // One cycle takes COUNT to 1 ahead of the stop; the log is emptied afterwards so that it holds
  // the stop's commands alone.
  Q7VM_Cycle(app.db(), 1000, nullptr);
  g_recx_log.clear();
  Q7VM_Stop(app.db(), nullptr, app.image());
  EXPECT_EQ(app.dint(b["ENDED"]), 1);
  // The background command marks the extra exchange; the instance is left before its class.
  EXPECT_EQ(g_recx_log, (std::vector<int>{Q7FB_BACKGROUND, Q7FB_INSTANCE_EXIT, Q7FB_CLASS_EXIT}));
  EXPECT_EQ(app.dint(b["COUNT"]), 1);  // "@@E" ran alone, not the cyclic list
}

TEST(LifeCycle, NoIoWhileSteppingWithTheOption) {
  RecxSource src;
  Q7ImageBuilder b = CounterApp();
  b.block("RECX", "R1");
  b.options(1);  // no I/O exchange in step mode
  BuiltApp app(b.build());
  ASSERT_EQ(app.rc(), 0);
  g_recx_log.clear();
  Q7VM_Cycle(app.db(), 1000, nullptr);
  EXPECT_EQ(g_recx_log, std::vector<int>{Q7FB_BACKGROUND});
  app.st()->flags |= Q7ST_STEP;
  g_recx_log.clear();
  // Skipping the exchange answers 0, unlike the 1 of a stopped application, and neither this call
  // nor the cycle below reaches the block.
  EXPECT_EQ(Q7VM_ExchangeIo(app.db()), 0);
  Q7VM_Cycle(app.db(), 1010, nullptr);
  EXPECT_TRUE(g_recx_log.empty());
}

// Each refusal of a new image against the running database, and whether it is queued.
TEST(LifeCompatibility, RefusalsInOrder) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  struct Case {
    const char* what;
    std::function<void(Q7ImageBuilder&)> change_image;
    std::function<void(BuiltApp&)> change_db;
    int code;
    bool queued;
  };
  // Each row but the first spoils one thing, in the new image or in the running database, against
  // a second version that otherwise fits.
  const Case cases[] = {
      {"same layout", nullptr, nullptr, 0, false},
      {"damaged image", [](Q7ImageBuilder& n) { n.format_word(7); }, nullptr, Q7E_NEW_IMAGE, true},
      {"kernel block mark", nullptr, [](BuiltApp& a) { Q7DB_GetKernel(a.db())->magic = 1; },
       Q7E_NO_KERNEL_BLOCK, true},
      {"code stamp", [](Q7ImageBuilder& n) { n.code_stamp(5); }, nullptr, Q7E_CODE_STAMP, true},
      {"name", [](Q7ImageBuilder& n) { n.app("OTHER"); }, nullptr, Q7E_APP_NAME, true},
      {"first stamp 0", [](Q7ImageBuilder& n) { n.code_stamps(0, 0x51A70002u); }, nullptr,
       Q7E_CODE_STAMP1, true},
      {"breakpoints", nullptr, [](BuiltApp& a) { a.st()->flags |= Q7ST_BREAKPOINTS; },
       Q7E_DEBUGGING, true},
      {"paused program", nullptr,
       [](BuiltApp& a) { Q7DB_GetProgram(a.db(), 1)->saved_position = 2; }, Q7E_PAUSED, true},
      {"second stamp", [](Q7ImageBuilder& n) { n.code_stamps(0x51A70001u, 9); }, nullptr,
       Q7E_CODE_STAMP2, true},
      {"32-bit table grows", [](Q7ImageBuilder& n) { n.highest(Q7Group::Var32, 40); }, nullptr, 55,
       true},
      {"handle open", nullptr, [](BuiltApp& a) { Q7Hdl_AllocBuffer(a.db(), 16); },
       Q7E_HANDLES_OPEN, true},
      {"more timers", [](Q7ImageBuilder& n) { n.highest_timer(9); }, nullptr, Q7E_TIMER_TABLE,
       true},
      {"raw area", [](Q7ImageBuilder& n) { n.raw(64); }, nullptr, Q7E_RAW_AREA, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh application per row, since changes to the database stay and the queue must start
    // without earlier refusals.
    Q7ImageBuilder v1 = CounterApp();
    BuiltApp app(v1.build());
    ASSERT_EQ(app.rc(), 0);
    Q7ImageBuilder v2 = CounterAppV2(v1);
    if (c.change_image) c.change_image(v2);
    // Applied after the cold start, since these flags, positions and handles belong to the running
    // database.
    if (c.change_db) c.change_db(app);
    std::vector<uint8_t> bytes = v2.build();
    Q7CodeImage next{bytes.data(), uint32_t(bytes.size())};
    EXPECT_EQ(Q7VM_CheckCompatibility(&next, app.db()), c.code);
    EXPECT_EQ(Count(app.error_codes(), uint16_t(c.code)), c.queued ? 1 : 0);
    // Gives back the buffer handle that the "handle open" row leaves, while the database still
    // exists.
    Q7Hdl_ReleaseAll(app.db());
  }
}

TEST(LifeWarmStart, RefusesAnotherApplicationAndAPausedOne) {
  Q7ImageBuilder v1 = CounterApp();
  BuiltApp app(v1.build());
  ASSERT_EQ(app.rc(), 0);
  Q7ImageBuilder other = CounterApp("OTHER");
  std::vector<uint8_t> bytes = other.build();
  Q7CodeImage image{bytes.data(), uint32_t(bytes.size())};
  EXPECT_EQ(Q7VM_StartWarm(&image, app.db(), nullptr, "OTHER", 5000), Q7E_APP_NAME);
  EXPECT_EQ(app.error_codes(), std::vector<uint16_t>{Q7E_APP_NAME});

  // A saved position other than 0 marks program 1 as paused; the image is the running one, so the
  // name check passes.
  Q7DB_GetProgram(app.db(), 1)->saved_position = 4;
  EXPECT_EQ(Q7VM_StartWarm(app.image(), app.db(), nullptr, "DEMO", 5000), Q7E_PAUSED);
  // The program is still paused, so the new answer shows that stepping is checked before paused
  // programs.
  app.st()->flags |= Q7ST_STEP;
  EXPECT_EQ(Q7VM_StartWarm(app.image(), app.db(), nullptr, "DEMO", 5000), Q7E_DEBUGGING);
}

TEST(LifeOnlineChange, KeepsValuesAndInitialisesOnlyTheNewVariables) {
  RecxSource src;
  Q7ImageBuilder v1 = CounterApp();
  v1.block("RECX", "R1");
  v1.instance_data_min(64);  // room for the instance the next version adds
  BuiltApp app(v1.build());
  ASSERT_EQ(app.rc(), 0);
  for (uint32_t t = 1000; t < 1005; ++t) Q7VM_Cycle(app.db(), t, nullptr);
  const uint16_t count = v1["COUNT"];
  ASSERT_EQ(app.dint(count), 5);

  Q7ImageBuilder v2 = CounterAppV2(v1);
  v2.block("RECX", "R2");
  std::vector<uint8_t> bytes = v2.build();
  // The database keeps the address of this descriptor after the change, as checked below, so next
  // and bytes must live until the stop.
  Q7CodeImage next{bytes.data(), uint32_t(bytes.size())};
  ASSERT_EQ(Q7VM_CheckCompatibility(&next, app.db()), 0);
  // Leaves only the commands of the change itself to be counted.
  g_recx_log.clear();
  ASSERT_EQ(Q7VM_OnlineChange(&next, app.db(), nullptr, "DEMO", 2000), 0);
  EXPECT_EQ(Q7DB_GetImage(app.db()), &next);
  EXPECT_TRUE(app.st()->options & Q7OPT_AFTER_CHANGE);
  // The old instance is restarted, the new one initialised.
  EXPECT_EQ(Count(std::vector<uint16_t>(g_recx_log.begin(), g_recx_log.end()), Q7FB_HOT_RESTART), 1);
  EXPECT_EQ(Count(std::vector<uint16_t>(g_recx_log.begin(), g_recx_log.end()), Q7FB_INSTANCE_INIT), 1);

  const uint16_t added = v2["NEW"];
  EXPECT_EQ(app.dint(count), 5);
  // The start value is in place before any cycle runs; 77 rather than 0 shows that it was
  // initialised and not just zeroed.
  EXPECT_EQ(app.dint(added), 77);
  Q7VM_Cycle(app.db(), 2001, nullptr);
  EXPECT_EQ(app.dint(count), 6);
  EXPECT_EQ(app.dint(added), 78);
  EXPECT_FALSE(app.st()->options & Q7OPT_AFTER_CHANGE);  // cleared by the full pass
  // Stopped with the image now in use, which is released after that; BuiltApp's destructor
  // releases only its own first image.
  Q7VM_Stop(app.db(), nullptr, &next);
  Q7DB_ReleaseImage(&next);
}

}  // namespace

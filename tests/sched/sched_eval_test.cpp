// The evaluator in a running kernel: the installed file loaded at the first cycle, each
// period kind picked from the clock, the day's list and the slot, the values written to the
// public variables at 5001..5030 by the cycle, a channel disabled by a new file, a bad or
// missing file, a forced output, the evaluation rhythm and an on-line change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/q7_vm_life.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "platform/sched.h"
#include "tests/lifecycle/life_support.h"
#include "tests/sched/sched_app.h"
#include "tests/sched/sched_file_builder.h"

namespace {

using schedtest::SchedApp;
using schedtest::SchedFile;
using schedtest::SchedKernel;

constexpr int kMon = 1, kTue = 2, kWed = 3, kSat = 6;

// Channel 1: the Monday example. Channel 2: period 2 (summer 2026) inside period 1 (all of
// 2026). Channel 3: a yearly period over New Year with a special date. Channel 4: overlapping
// slots and weekday list 3 before list 1. Channel 5: defaults only.
SchedFile ExampleFile() {
  SchedFile f;
  f.Channel(1).Defaults(1, false, -1, "-1.5").Period0(1).Weekdays(1, 0, 1, 0x02, 1);
  f.Slot(1, 0, 1, 1, 8, 0, 17, 30, true, 100, "2.5");

  f.Channel(2).Defaults(2, false, -2, "0");
  f.Period(2, 1, {2026, 1, 1}, {2026, 12, 31}).Weekdays(2, 1, 1, 0x7F, 1);
  f.Slot(2, 1, 1, 1, 0, 0, 24, 0, true, 21, "0");
  f.Period(2, 2, {2026, 6, 1}, {2026, 8, 31}).Weekdays(2, 2, 1, 0x7F, 1);
  f.Slot(2, 2, 1, 1, 0, 0, 24, 0, true, 22, "0");

  f.Channel(3).Defaults(3, false, -3, "0");
  f.Period(3, 3, {1999, 11, 1}, {1999, 3, 31}).Weekdays(3, 3, 1, 0x7F, 1);
  f.Slot(3, 3, 1, 1, 0, 0, 24, 0, true, 31, "0");
  f.Special(3, 3, 1, {2000, 12, 24}, 2).Slot(3, 3, 2, 1, 10, 0, 11, 0, true, 32, "0");

  f.Channel(4).Defaults(4, false, -4, "0").Period0(4);
  f.Weekdays(4, 0, 1, 0x7F, 1).Slot(4, 0, 1, 1, 0, 0, 24, 0, true, 41, "0");
  f.Slot(4, 0, 1, 2, 9, 0, 10, 0, true, 42, "0");
  f.Weekdays(4, 0, 3, 0x40, 3).Slot(4, 0, 3, 1, 0, 0, 24, 0, true, 43, "0");

  f.Channel(5).Defaults(5, true, 55, "5.5");
  return f;
}

class SchedEval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_fleet_open(), 0);
    host_set_tick(100000);
    host_hold_tick(true);
  }
  void TearDown() override {
    kernel_.Stop();
    host_hold_tick(false);
    host_fleet_close();
  }
  void Install(const SchedFile& f) { ASSERT_TRUE(root_.write(kSchedInstalledFile, f.Bytes())); }
  void Start() { ASSERT_TRUE(kernel_.Start(app_.b.build())); }
  // A new file installed as the service does it: the file, then register 8215.
  void Reinstall(const SchedFile& f) {
    Install(f);
    UserShare_Set_Short(SCHED_RELOAD_REGISTER, 1);
  }
  int16_t Register8215() {
    int16_t v = -1;
    UserShare_Get_Short(SCHED_RELOAD_REGISTER, &v);
    return v;
  }
  int32_t D(int c) { return kernel_.Dint(app_.out_d[c]); }

  TempRoot root_;
  SchedApp app_;
  SchedKernel kernel_;
};

TEST_F(SchedEval, EachPeriodListAndSlotAtTheClock) {
  Install(ExampleFile());
  Start();
  EXPECT_EQ(Register8215(), 0);  // the load clears it
  // The scheduler record's channels show the enables of line 2.
  for (int c = 0; c < 10; ++c)
    EXPECT_EQ(*static_cast<uint8_t*>(Q7DB_GetVarPtr8(kernel_.db(), app_.enables + c)), c < 5)
        << "channel " << c + 1;

  struct Case {
    const char* when;
    int y, m, d, weekday, hour, minute;
    int32_t d1, d2, d3, d4;
  } cases[] = {
      {"Monday 8:00", 2026, 12, 14, kMon, 8, 0, 100, 21, 31, 41},
      {"Monday 17:29", 2026, 12, 14, kMon, 17, 29, 100, 21, 31, 41},
      {"Monday 17:30: the end is exclusive", 2026, 12, 14, kMon, 17, 30, -1, 21, 31, 41},
      {"Monday 7:59", 2026, 12, 14, kMon, 7, 59, -1, 21, 31, 41},
      {"Tuesday", 2026, 12, 15, kTue, 10, 0, -1, 21, 31, 41},
      {"Monday 9:30: the higher slot", 2026, 5, 4, kMon, 9, 30, 100, 21, -3, 42},
      {"Monday 10:00", 2026, 5, 4, kMon, 10, 0, 100, 21, -3, 41},
      {"July: the inner period", 2026, 7, 15, kWed, 12, 0, -1, 22, -3, 41},
      {"Saturday: list 3 first", 2026, 7, 18, kSat, 9, 30, -1, 22, -3, 43},
      {"midnight", 2026, 8, 31, 1, 0, 0, -1, 22, -3, 41},
      {"no period of channel 2", 2027, 1, 1, 5, 12, 0, -1, -2, 31, 41},
      {"10 February, yearly", 2027, 2, 10, kWed, 12, 0, -1, -2, 31, 41},
      {"1 April, outside", 2026, 4, 1, kWed, 12, 0, -1, 21, -3, 41},
      {"a special date in any year", 2031, 12, 24, kWed, 10, 30, -1, -2, 32, 41},
      {"the special date without a slot", 2031, 12, 24, kWed, 11, 0, -1, -2, 31, 41},
      {"the last minute", 2026, 12, 31, 4, 23, 59, -1, 21, 31, 41},
  };
  for (const Case& c : cases) {
    SchedKernel::SetClock(c.y, c.m, c.d, c.weekday, c.hour, c.minute);
    kernel_.Evaluate();
    EXPECT_EQ(D(1), c.d1) << c.when;
    EXPECT_EQ(D(2), c.d2) << c.when;
    EXPECT_EQ(D(3), c.d3) << c.when;
    EXPECT_EQ(D(4), c.d4) << c.when;
  }
  // Every type at its address: channel 1's BOOL at 5001 and REAL at 5003; channel 5's DINT
  // at 5014, while the DINT at its BOOL address 5013 binds nothing.
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 0);
  kernel_.Evaluate();
  EXPECT_EQ(kernel_.Bool(app_.out_b[1]), 1);
  EXPECT_FLOAT_EQ(kernel_.Real(app_.out_r[1]), 2.5f);
  EXPECT_EQ(D(5), 55);
  EXPECT_EQ(kernel_.Dint(app_.wrong), 7);
  SchedKernel::SetClock(2026, 12, 14, kMon, 17, 30);
  kernel_.Evaluate();
  EXPECT_EQ(kernel_.Bool(app_.out_b[1]), 0);
  EXPECT_FLOAT_EQ(kernel_.Real(app_.out_r[1]), -1.5f);
}

TEST_F(SchedEval, ANewFileThatDisablesAChannelWritesFalseZeroOnce) {
  Install(ExampleFile());
  Start();
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 0);
  kernel_.Evaluate();
  ASSERT_EQ(D(1), 100);

  Reinstall(ExampleFile().Channel(1, false));
  kernel_.Evaluate();
  EXPECT_EQ(Register8215(), 0);
  EXPECT_EQ(kernel_.Bool(app_.out_b[1]), 0);
  EXPECT_EQ(D(1), 0);
  EXPECT_EQ(kernel_.Real(app_.out_r[1]), 0.0f);
  EXPECT_EQ(D(2), 21);  // the others go on
  // Once only: the disabled channel is not driven any more.
  kernel_.SetDint(app_.out_d[1], 5);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), 5);
  EXPECT_EQ(*static_cast<uint8_t*>(Q7DB_GetVarPtr8(kernel_.db(), app_.enables)), 0);
}

TEST_F(SchedEval, ABadFileStopsEveryChannelAndAMissingOneChangesNothing) {
  Install(ExampleFile());
  Start();
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 0);
  kernel_.Evaluate();
  ASSERT_EQ(D(1), 100);

  // Missing: the schedules stay, and so does the request to reload, tried every second.
  ASSERT_TRUE(DeleteFile(kSchedInstalledFile));
  UserShare_Set_Short(SCHED_RELOAD_REGISTER, 1);
  kernel_.SetDint(app_.out_d[1], 5);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), 100);
  EXPECT_EQ(Register8215(), 1);

  // Bad (a slot that ends as it starts): every channel's enable falls, so each gets its
  // FALSE, 0, 0.0 once, and then none is driven.
  Reinstall(ExampleFile().Slot(1, 0, 1, 2, 9, 0, 9, 0, true, 1, "1"));
  kernel_.Evaluate();
  EXPECT_EQ(Register8215(), 0);
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(D(c), 0) << "channel " << c;
  for (int c = 1; c <= 5; ++c) kernel_.SetDint(app_.out_d[c], 9);
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 1);
  kernel_.Evaluate();
  for (int c = 1; c <= 5; ++c) EXPECT_EQ(D(c), 9) << "channel " << c;
  EXPECT_FALSE(root_.exists(kSchedWorkingFile));
  EXPECT_TRUE(root_.exists(kSchedInstalledFile));  // left for a corrected one
}

TEST_F(SchedEval, AForcedOutputIsLeftAlone) {
  Install(ExampleFile());
  Start();
  const uint16_t d1 = app_.out_d[1];
  *Q7DB_GetElement(kernel_.db(), Q7TB_LOCKS, d1) |= Q7DB_TypeLockBit(Q7T_DINT);
  kernel_.SetDint(d1, 1234);
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 0);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), 1234);
  EXPECT_EQ(kernel_.Bool(app_.out_b[1]), 1);
}

// Every 5 s, and in each of the first five seconds of a minute.
TEST_F(SchedEval, EvaluationsFollowTheFiveSecondRhythm) {
  Install(ExampleFile());
  Start();
  SchedKernel::SetClock(2026, 12, 14, kMon, 7, 59, 30);
  kernel_.Evaluate();  // the first pass of a run evaluates at once
  ASSERT_EQ(D(1), -1);
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 0, 30);
  host_set_tick(100000 + 4999);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), -1);
  host_set_tick(100000 + 5000);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), 100);
  SchedKernel::SetClock(2026, 12, 14, kMon, 17, 30, 4);
  host_set_tick(100000 + 5001);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), -1);
  // Second 5 is past the window: nothing until 5000 ms after that evaluation.
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 1, 5);
  host_set_tick(100000 + 5002);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), -1);
  host_set_tick(100000 + 5001 + 4999);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), -1);
  host_set_tick(100000 + 5001 + 5000);
  kernel_.Evaluate();
  EXPECT_EQ(D(1), 100);
}

// The first and the last day belong to a period: a dated one over New Year (channel 1), a
// yearly one within a year (channel 2), a yearly one over New Year (channel 3) and a yearly
// one of a single day (channel 4); the days beside them fall back to period 0.
TEST_F(SchedEval, APeriodHoldsItsFirstAndItsLastDay) {
  SchedFile f;
  auto all_day = [&f](int c, int p, int32_t d) {
    f.Weekdays(c, p, 1, 0x7F, 1).Slot(c, p, 1, 1, 0, 0, 24, 0, true, d, "0");
  };
  for (int c = 1; c <= 4; ++c) {
    f.Channel(c).Period0(c);
    all_day(c, 0, 10 * c);
  }
  f.Period(1, 1, {2026, 12, 20}, {2027, 1, 10});
  all_day(1, 1, 11);
  f.Period(2, 2, {1999, 5, 1}, {1999, 5, 31});
  all_day(2, 2, 22);
  f.Period(3, 3, {1999, 12, 1}, {1999, 1, 15});
  all_day(3, 3, 33);
  f.Period(4, 4, {1999, 5, 31}, {1999, 5, 31});
  all_day(4, 4, 44);
  Install(f);
  Start();
  struct Case {
    int y, m, d;
    int32_t d1, d2, d3, d4;
  } cases[] = {
      {2026, 11, 30, 10, 20, 30, 40}, {2026, 12, 1, 10, 20, 33, 40},
      {2026, 12, 19, 10, 20, 33, 40}, {2026, 12, 20, 11, 20, 33, 40},
      {2027, 1, 10, 11, 20, 33, 40},  {2027, 1, 11, 10, 20, 33, 40},
      {2027, 1, 15, 10, 20, 33, 40},  {2027, 1, 16, 10, 20, 30, 40},
      {2027, 4, 30, 10, 20, 30, 40},  {2027, 5, 1, 10, 22, 30, 40},
      {2027, 5, 30, 10, 22, 30, 40},  {2027, 5, 31, 10, 22, 30, 44},
      {2027, 6, 1, 10, 20, 30, 40},   {2031, 5, 31, 10, 22, 30, 44},
      {2031, 1, 15, 10, 20, 33, 40},
  };
  for (const Case& c : cases) {
    SchedKernel::SetClock(c.y, c.m, c.d, kWed, 12, 0);  // the lists hold every weekday
    kernel_.Evaluate();
    const std::string when = std::to_string(c.y * 10000 + c.m * 100 + c.d);
    EXPECT_EQ(D(1), c.d1) << when;
    EXPECT_EQ(D(2), c.d2) << when;
    EXPECT_EQ(D(3), c.d3) << when;
    EXPECT_EQ(D(4), c.d4) << when;
  }
}

// Only the first special date that is today counts: the ones before it that are other days
// are passed over, and when its table has no slot at the time the weekday lists follow, not
// a later special date of the same day.
TEST_F(SchedEval, OnlyTheFirstSpecialDateOfTheDayIsLookedUp) {
  SchedFile f;
  f.Channel(1).Defaults(1, false, -1, "0").Period0(1);
  f.Weekdays(1, 0, 1, 0x7F, 1).Slot(1, 0, 1, 1, 0, 0, 24, 0, true, 41, "0");
  f.Special(1, 0, 1, {2026, 12, 23}, 3);
  f.Special(1, 0, 2, {2026, 12, 24}, 2).Slot(1, 0, 2, 1, 10, 0, 11, 0, true, 42, "0");
  f.Special(1, 0, 3, {2026, 12, 24}, 3).Slot(1, 0, 3, 1, 0, 0, 24, 0, true, 43, "0");
  Install(f);
  Start();
  struct Case {
    int d, hour, minute;
    int32_t d1;
  } cases[] = {
      {23, 12, 0, 43}, {24, 10, 30, 42}, {24, 11, 0, 41}, {24, 9, 59, 41}, {25, 10, 30, 41},
  };
  for (const Case& c : cases) {
    SchedKernel::SetClock(2026, 12, c.d, kWed, c.hour, c.minute);  // list 1 holds every day
    kernel_.Evaluate();
    EXPECT_EQ(D(1), c.d1) << c.d << " December " << c.hour << ":" << c.minute;
  }
}

// After an on-line change the outputs are the public variables of the new code.
TEST_F(SchedEval, AnOnlineChangeBindsTheNewPublicVariables) {
  Install(ExampleFile());
  Start();
  Q7ImageBuilder v2 = app_.b.next_version();
  const uint16_t moved = v2.var_dint("D1NEW", 7).index;
  std::vector<uint8_t> list;
  schedtest::PublicRecord(list, Q7T_DINT, moved, 5002);
  list.push_back(0);
  v2.public_list(list);
  std::vector<uint8_t> bytes = v2.build();
  Q7CodeImage next{bytes.data(), uint32_t(bytes.size())};
  ASSERT_EQ(Q7VM_CheckCompatibility(&next, kernel_.db()), 0);
  ASSERT_EQ(Q7VM_OnlineChange(&next, kernel_.db(), kernel_.evs(), "SCHED", 5000), 0);
  SchedKernel::SetClock(2026, 12, 14, kMon, 8, 0);
  kernel_.Evaluate();  // the cycle after the change binds the new list
  kernel_.Evaluate();
  EXPECT_EQ(kernel_.Dint(moved), 100);
  EXPECT_EQ(D(1), 7);
  kernel_.Stop();
  Q7DB_ReleaseImage(&next);
}

}  // namespace

// Calendar alarms and the current date and time on an injected clock, the accumulating
// timers and the chart-step blocks.
#include <gtest/gtest.h>

#include "core/os/q7_clock.h"
#include "tests/stdlib_fb/fb_rig.h"

namespace {

constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT, T = Q7BT_TIME;

void clock_at(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
              uint16_t ms = 0) {
  Q7Os_PublishClock(ClockSnapshot{y, mo, 3, d, h, mi, s, ms});
}

// YEAR, MONTH, DAY, time of day, RST | pulse, latched
TEST(FbCalendar, DtAtFiresOnceAtItsDateAndTime) {
  constexpr uint32_t kNoon = 12u * 3600000u;
  struct Step {
    uint16_t y, mo, d, h, mi;
    bool rst;
    bool pulse, latched;
  };
  struct Case {
    const char* what;
    int32_t year, month, day;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"every day at noon, once until RST", 0, 0, 0,
       {{2024, 5, 1, 0, 0, false, false, false},  // set-up call
        {2024, 5, 1, 11, 59, false, false, false},
        {2024, 5, 1, 12, 0, false, true, true},
        {2024, 5, 1, 12, 1, false, false, true},
        {2024, 5, 2, 12, 30, false, false, true},
        {2024, 5, 2, 12, 31, true, false, false},
        {2024, 5, 2, 12, 32, false, true, true}}},
      {"a whole date: not before it", 2024, 6, 15,
       {{2024, 6, 14, 0, 0, false, false, false},
        {2024, 6, 14, 13, 0, false, false, false},
        {2024, 6, 15, 11, 0, false, false, false},
        {2024, 6, 15, 12, 0, false, true, true}}},
      {"month and day of any year", 0, 6, 15,
       {{2030, 6, 14, 0, 0, false, false, false},
        {2030, 6, 14, 12, 0, false, false, false},
        {2030, 7, 1, 12, 0, false, true, true}}},
      {"a day of any month", 0, 0, 20,
       {{2030, 6, 19, 0, 0, false, false, false},
        {2030, 6, 19, 23, 0, false, false, false},
        {2030, 6, 20, 12, 0, false, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FbRig rig("DTAT", Scalars({D, D, D, T, B, B, B}));
    rig.set(0, c.year), rig.set(1, c.month), rig.set(2, c.day), rig.set(3, kNoon);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      clock_at(s.y, s.mo, s.d, s.h, s.mi, 0);
      rig.set(4, s.rst);
      rig.run();
      EXPECT_EQ(rig.get(5), s.pulse);
      EXPECT_EQ(rig.get(6), s.latched);
    }
  }
}

// RUN, DAYS, time | Q
TEST(FbCalendar, DtEveryPulsesAtTheStartAndThenEveryPeriod) {
  constexpr uint32_t kHour = 3600000u;
  FbRig rig("DTEVERY", Scalars({B, D, T, B}));
  RunScript(rig, {
      {1000, {1, 0, kHour}, {1}},             // first call of a run
      {2000, {1, 0, kHour}, {0}},             // one call only
      {1000 + kHour - 1, {1, 0, kHour}, {0}},
      {1000 + kHour, {1, 0, kHour}, {1}},
      {1000 + kHour + 5, {1, 0, kHour}, {0}},
      {1000 + 2 * kHour + 10, {1, 0, kHour}, {1}},
      {5000000, {0, 0, kHour}, {0}},
  });
  // Two days and one hour: the ms count rolls into whole days, each under one day.
  FbRig days("DTEVERY", Scalars({B, D, T, B}));
  std::vector<FbStep> s = {{100, {1, 2, kHour}, {1}}, {200, {1, 2, kHour}, {0}}};
  uint32_t t = 200;
  for (int i = 0; i < 4; ++i) s.push_back({t += 12 * kHour, {1, 2, kHour}, {0}});
  s.push_back({t += kHour, {1, 2, kHour}, {1}});  // 2 days and 1 h after the start
  RunScript(days, s);
  // A hot restart re-bases a running instance and leaves one not started alone.
  days.st()->cycle_tick = t + 20 * kHour;
  days.command(Q7FB_HOT_RESTART);
  RunScript(days, {{t + 20 * kHour + 10, {1, 0, kHour}, {0}},
                   {t + 20 * kHour + 20, {1, 0, kHour}, {0}}});
  FbRig fresh("DTEVERY", Scalars({B, D, T, B}));
  fresh.st()->cycle_tick = 777;
  fresh.command(Q7FB_HOT_RESTART);
  RunScript(fresh, {{800, {1, 0, kHour}, {1}}});
}

TEST(FbCalendar, DtCurDateTimeSplitsTheClock) {
  FbRig rig("DTCURDATETIME", Scalars({B, D, D, D, D, D, D, D, T, B}));
  clock_at(2026, 12, 16, 13, 5, 7, 250);
  rig.set(9, 1);
  rig.run();
  const double want[] = {2026, 12, 16, 13, 5, 7, 250, 47107250, 0};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(rig.get(1 + k), want[k]) << k;
}

// IN, RST, PT | Q, ET
TEST(FbCalendar, AccumulatingTimers) {
  RunScript(*std::make_unique<FbRig>("TMU", Scalars({B, B, T, B, T})),
            {{1000, {1, 0, 500}, {0, 0}}, {1200, {1, 0, 500}, {0, 200}},
             {1400, {0, 0, 500}, {0, 200}}, {9000, {0, 0, 500}, {0, 200}},  // IN FALSE: ET holds
             {9100, {1, 0, 500}, {0, 300}}, {9400, {1, 0, 500}, {1, 500}},
             {9500, {1, 1, 500}, {0, 0}}});
  // TMD after RST with PT 10 s counts down to 0 in 10 s, then sets Q.
  RunScript(*std::make_unique<FbRig>("TMD", Scalars({B, B, T, B, T})),
            {{1000, {0, 1, 10000}, {0, 10000}}, {2000, {1, 0, 10000}, {0, 9000}},
             {8000, {1, 0, 10000}, {0, 3000}}, {11000, {1, 0, 10000}, {1, 0}},
             {12000, {1, 0, 10000}, {1, 0}}});
  // Without a first RST, ET is 0 and the first call with IN sets Q.
  RunScript(*std::make_unique<FbRig>("TMD", Scalars({B, B, T, B, T})),
            {{1000, {1, 0, 10000}, {1, 0}}});
  // TMUSEC counts the run-time seconds.
  FbRig sec("TMUSEC", Scalars({B, B, D, B, D}));
  auto at = [&](uint32_t s, std::vector<double> in, std::vector<double> out) {
    sec.st()->run_seconds = s;
    RunScript(sec, {{0, in, out}});
  };
  at(100, {1, 0, 30}, {0, 0});
  at(110, {1, 0, 30}, {0, 10});
  at(120, {0, 0, 30}, {0, 10});
  at(500, {0, 0, 30}, {0, 10});  // IN FALSE: ET holds
  at(510, {1, 0, 30}, {0, 20});
  at(530, {1, 0, 30}, {1, 30});
  at(531, {0, 1, -5}, {0, 0});
  at(532, {1, 0, -5}, {1, 0});  // a negative PT counts as 0
  // Hot restart: the gap is not counted.
  FbRig hot("TMU", Scalars({B, B, T, B, T}));
  RunScript(hot, {{1000, {1, 0, 100000}, {0, 0}}, {1500, {1, 0, 100000}, {0, 500}}});
  hot.st()->cycle_tick = 40000000;
  hot.command(Q7FB_HOT_RESTART);
  RunScript(hot, {{40000100, {1, 0, 100000}, {0, 600}}});
}

// command | active, time, first, X, last
TEST(FbCalendar, SfcStepStates) {
  FbRig rig("ISFCSTEP", Scalars({D, B, T, B, B, B}));
  rig.command(Q7FB_INSTANCE_INIT);
  RunScript(rig, {
      {1000, {1}, {0, 0, 1, 1, 0}},
      {1100, {1}, {1, 100, 0, 1, 0}},
      {1300, {2}, {1, 100, 0, 1, 0}},   // command 2 holds everything, even the stamp
      {1400, {1}, {1, 400, 0, 1, 0}},   // the held time is counted now
      {1500, {0}, {0, 400, 0, 0, 1}},
      {1600, {0}, {0, 400, 0, 0, 0}},
      {1700, {7}, {0, 400, 0, 0, 0}},
      {1800, {1}, {0, 0, 1, 1, 0}},
      {1900, {9}, {1, 100, 0, 1, 0}},
      {1950, {0}, {0, 100, 0, 0, 1}},
      {2000, {1}, {0, 0, 1, 1, 0}},     // last cycle, command 1: first cycle again
  });
  // The active time stops at one day.
  RunScript(rig, {{2000 + 86400000u - 1, {1}, {1, 86399999, 0, 1, 0}},
                  {2000 + 86400000u + 500, {1}, {1, 86400000, 0, 1, 0}}});
  FbRig init("ISFCINITSTEP", Scalars({D, B, T, B, B, B}));
  init.command(Q7FB_INSTANCE_INIT);
  RunScript(init, {{1000, {2}, {0, 0, 1, 1, 0}}, {1100, {1}, {1, 0, 0, 1, 0}},
                   {1200, {1}, {1, 100, 0, 1, 0}}});
}

}  // namespace

// Timers, pulses and the ramp on the cycle tick: the day's wrap of tick differences, the
// 32-bit wrap of the tick, a hot restart after a long gap, and the ramp's latching.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/stdlib_fb/fb_rig.h"

namespace {

constexpr uint8_t B = Q7BT_BOOL, T = Q7BT_TIME;
constexpr uint32_t kDay = 86400000u;

struct Case {
  const char* what;
  const char* block;
  std::vector<uint8_t> types;
  std::vector<FbStep> steps;
};

TEST(FbTimers, TickScripts) {
  const uint32_t w = 0xFFFFFF00u;  // 256 ms before the tick's 32-bit wrap
  const std::vector<Case> cases = {
      {"TON PT 0 is TRUE at once with ET 0", "TON", {B, T, B, T}, {{1000, {1, 0}, {1, 0}}}},
      {"TON", "TON", {B, T, B, T},
       {{1000, {0, 500}, {0, 0}}, {1100, {1, 500}, {0, 0}}, {1400, {1, 500}, {0, 300}},
        {1700, {1, 500}, {1, 500}}, {9000, {1, 500}, {1, 500}}, {9100, {0, 500}, {0, 0}}}},
      {"TON across the 32-bit wrap", "TON", {B, T, B, T},
       {{w, {1, 1000}, {0, 0}}, {w + 200, {1, 1000}, {0, 200}}, {w + 600, {1, 1000}, {0, 600}},
        {w + 1200, {1, 1000}, {1, 1000}}}},
      {"TON across the tick's day boundary", "TON", {B, T, B, T},
       {{kDay - 100, {1, 1000}, {0, 0}}, {kDay + 300, {1, 1000}, {0, 400}}}},
      {"TON: a gap of more than a day counts modulo one day", "TON", {B, T, B, T},
       {{5000, {1, 4000000000u}, {0, 0}}, {5000 + kDay + 250, {1, 4000000000u}, {0, 250}}}},
      {"TOF starts timing at the fall of IN", "TOF", {B, T, B, T},
       {{100, {1, 300}, {1, 0}}, {500, {0, 300}, {1, 0}}, {700, {0, 300}, {1, 200}},
        {800, {0, 300}, {0, 300}}, {900, {1, 300}, {1, 0}}}},
      {"TP: a rise during the pulse neither restarts nor extends it", "TP", {B, T, B, T},
       {{100, {1, 500}, {1, 0}}, {300, {0, 500}, {1, 200}}, {400, {1, 500}, {1, 300}},
        {600, {1, 500}, {0, 500}}, {700, {1, 500}, {0, 500}}, {800, {0, 500}, {0, 0}},
        {900, {1, 500}, {1, 0}}}},
      {"TOFR reset", "TOFR", {B, T, B, B, T},
       {{100, {1, 300, 0}, {1, 0}}, {200, {0, 300, 0}, {1, 0}}, {300, {0, 300, 0}, {1, 100}},
        {350, {0, 300, 1}, {0, 0}}, {900, {0, 300, 0}, {0, 0}}}},
      {"TPR reset", "TPR", {B, T, B, B, T},
       {{100, {1, 500, 0}, {1, 0}}, {300, {1, 500, 0}, {1, 200}}, {310, {1, 500, 1}, {0, 0}},
        {400, {1, 500, 0}, {1, 0}}}},
      {"BLINK 1000 ms toggles every 500 ms", "BLINK", {B, T, B},
       {{100, {1, 1000}, {0}}, {400, {1, 1000}, {0}}, {600, {1, 1000}, {1}},
        {1000, {1, 1000}, {1}}, {1100, {1, 1000}, {0}}, {1200, {0, 1000}, {0}}}},
      {"BLINK below 2 ms toggles on every call", "BLINK", {B, T, B},
       {{100, {1, 1}, {1}}, {100, {1, 1}, {0}}, {100, {1, 1}, {1}}}},
      {"BLINKA: TRUE one time-off period after run", "BLINKA", {B, T, T, B},
       {{100, {1, 300, 100}, {0}}, {350, {1, 300, 100}, {0}}, {400, {1, 300, 100}, {1}},
        {500, {1, 300, 100}, {0}}, {700, {0, 300, 100}, {0}}}},
      {"PLS: a one-call pulse every period", "PLS", {B, T, B},
       {{100, {1, 200}, {0}}, {250, {1, 200}, {0}}, {300, {1, 200}, {1}}, {310, {1, 200}, {0}},
        {500, {1, 200}, {1}}, {510, {1, 200}, {0}}, {520, {0, 200}, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FbRig rig(c.block, Scalars(c.types));
    RunScript(rig, c.steps);
  }
}

// The stop before a hot restart is not counted: command 8 re-bases the stamp.
TEST(FbTimers, HotRestartAfterALongGapDoesNotJump) {
  for (const char* block : {"TON", "TOF", "TP", "BLINK", "TOFR", "TPR", "PLS", "BLINKA"}) {
    SCOPED_TRACE(block);
    FbRig rig(block, Scalars({B, T, B, T, T}));
    // TON, TP and the others run with IN; TOF times after IN falls.
    bool tof = std::string(block).rfind("TOF", 0) == 0;
    rig.set(1, 10000);
    rig.set(2, 0);  // TOFR/TPR reset, BLINKA time on
    rig.set(0, 1);
    rig.run(1000);
    if (tof) {
      rig.set(0, 0);
      rig.run(1000);
    }
    rig.run(1200);
    uint8_t before[12];
    std::memcpy(before, rig.data(), 12);
    uint32_t elapsed_before;
    std::memcpy(&elapsed_before, before, 4);
    // Three hours later the application restarts hot.
    rig.st()->cycle_tick = 1200 + 3 * 3600 * 1000;
    rig.command(Q7FB_HOT_RESTART);
    rig.run(rig.st()->cycle_tick + 100);
    uint32_t elapsed_after;
    std::memcpy(&elapsed_after, rig.data(), 4);
    EXPECT_LE(elapsed_after, elapsed_before + 100);
  }
}

TEST(FbTimers, LockedOutputsKeepTheirValues) {
  FbRig rig("TON", Scalars({B, T, B, T}));
  rig.lock(2);
  rig.lock(3);
  rig.set(3, 77);
  RunScript(rig, {{100, {1, 50}, {0, 77}}, {200, {1, 50}, {0, 77}}});
  EXPECT_EQ(rig.data()[9], 1);  // Q inside the block is set
}

// IN, rise, fall, unit, reset | OUT
TEST(FbTimers, RampFollowsItsRatesAndLatchesThem) {
  constexpr uint8_t R = Q7BT_REAL;
  FbRig rig("RAMP", Scalars({R, R, R, T, B, R}));
  RunScript(rig, {
      {1000, {50, 10, 20, 1000, 0}, {50}},   // first call: OUT := IN whatever the rates
      {2000, {100, 99, 99, 1, 0}, {60}},     // 10 per 1000 ms, the latched rate
      {2500, {100, 0, 0, 1, 0}, {65}},
      {5500, {70, 0, 0, 1, 0}, {70}},        // not beyond IN
      {6000, {0, 0, 0, 1, 0}, {60}},         // falling at 20 per second
      {6000, {0, 0, 0, 1, 0}, {60}},         // no time, no step
      {6100, {-5, 0, 0, 0, 1}, {-5}},        // reset reloads: rates 0 freeze both ways
      {9000, {30, 0, 0, 0, 0}, {-5}},
  });
  // A unit of 0 jumps to IN as soon as time has passed with a positive rate.
  FbRig z("RAMP", Scalars({R, R, R, T, B, R}));
  RunScript(z, {{100, {0, 1, 1, 0, 0}, {0}}, {100, {10, 1, 1, 0, 0}, {0}}, {101, {10, 1, 1, 0, 0}, {10}}});
  // A hot restart re-bases a ramp that has run; one that has not starts at its input.
  z.st()->cycle_tick = 50000000;
  z.command(Q7FB_HOT_RESTART);
  RunScript(z, {{50000000, {20, 1, 1, 0, 0}, {10}}});
  FbRig fresh("RAMP", Scalars({R, R, R, T, B, R}));
  fresh.st()->cycle_tick = 7000;
  fresh.command(Q7FB_HOT_RESTART);
  RunScript(fresh, {{9000, {42, 1, 1, 1000, 0}, {42}}});
}

}  // namespace

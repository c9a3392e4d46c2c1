// Averages, hysteresis, limit alarms, integrator, differentiator, deviation hold, signal
// generator, curves and surfaces as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/stdlib_fb/fb_rig.h"

namespace {

constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT, R = Q7BT_REAL, T = Q7BT_TIME, L = Q7BT_LREAL;

struct Case {
  const char* what;
  const char* block;
  std::vector<uint8_t> types;
  std::vector<FbStep> steps;
};

TEST(FbAnalog, Scripts) {
  const std::vector<Case> cases = {
      // The window is taken while RUN is FALSE; then 1..5 in a window of 4.
      {"AVERAGE N 4", "AVERAGE", {B, R, D, R},
       {{0, {0, 0, 4}, {0}}, {0, {1, 1, 4}, {1}}, {0, {1, 2, 4}, {1.5}}, {0, {1, 3, 4}, {2}},
        {0, {1, 4, 4}, {2.5}}, {0, {1, 5, 4}, {3.5}}, {0, {1, 9, 99}, {5.25}}}},
      {"AVERAGE N 0 gives 0", "AVERAGE", {B, R, D, R},
       {{0, {0, 0, 0}, {0}}, {0, {1, 7, 0}, {0}}, {0, {1, 9, 0}, {0}}}},
      {"AVERAGEL", "AVERAGEL", {B, L, D, L},
       {{0, {0, 0, 2}, {0}}, {0, {1, 1e12, 2}, {1e12}}, {0, {1, 3e12, 2}, {2e12}},
        {0, {1, 5e12, 2}, {4e12}}}},
      // XIN2 10, EPS 1: rises above 11, falls below 9.
      {"HYSTER", "HYSTER", {R, R, R, B},
       {{0, {11, 10, 1}, {0}}, {0, {11.5, 10, 1}, {1}}, {0, {9, 10, 1}, {1}},
        {0, {10, 10, 1}, {1}}, {0, {8.9, 10, 1}, {0}}, {0, {10.9, 10, 1}, {0}}}},
      // H 100, L 0, EPS 5: QH rises at 101 and falls at 94.
      {"LIM_ALRM", "LIM_ALRM", {R, R, R, R, B, B, B},
       {{0, {100, 100, 0, 5}, {0, 0, 0}}, {0, {100, 101, 0, 5}, {1, 1, 0}},
        {0, {100, 95, 0, 5}, {1, 1, 0}}, {0, {100, 94, 0, 5}, {0, 0, 0}},
        {0, {100, -1, 0, 5}, {0, 1, 1}}, {0, {100, 5, 0, 5}, {0, 1, 1}},
        {0, {100, 5.5, 0, 5}, {0, 0, 0}}}},
      // RUN, R1, XIN, X0, CYCLE | Q, XOUT: CYCLE 0 integrates every step; R1 loads X0.
      {"INTEGRAL", "INTEGRAL", {B, B, R, R, T, B, R},
       {{1000, {1, 0, 2, 0, 0}, {1, 0}}, {1100, {1, 0, 2, 0, 0}, {1, 200}},
        {1100, {1, 0, 2, 0, 0}, {1, 200}}, {1300, {0, 0, 2, 0, 0}, {1, 200}},
        {1400, {1, 0, 0.5, 0, 0}, {1, 250}}, {1500, {1, 1, 2, 7, 0}, {0, 7}},
        {1550, {1, 0, 2, 0, 100}, {1, 7}}, {1600, {1, 0, 2, 0, 100}, {1, 7}},
        {1660, {1, 0, 2, 0, 100}, {1, 327}}}},
      // The signal runs 0, 1, 2, 3, 4, 0 with MAXCOUNT 4; END while the count is 0.
      {"SIG_GEN count and END", "SIG_GEN", {B, T, D, B, D, B, R},
       {{100, {1, 100, 4}, {0, 0, 1}}, {200, {1, 100, 4}, {1, 1, 0}}, {300, {1, 100, 4}, {0, 2, 0}},
        {400, {1, 100, 4}, {1, 3, 0}}, {500, {1, 100, 4}, {0, 4, 0}}, {600, {1, 100, 4}, {1, 0, 1}},
        {650, {0, 100, 4}, {0, 0, 1}}}},
      // IN, threshold, factor | OUT: a jump beyond the threshold is taken at once, a small
      // deviation once its accumulated deviation-time passes factor x threshold.
      {"HYSTERACC", "HYSTERACC", {R, R, R, R},
       {{1000, {5, 1, 2}, {5}}, {1100, {7, 1, 2}, {7}}, {1200, {7.5, 1, 2}, {7}},
        {4000, {7.5, 1, 2}, {7}}, {5000, {7.5, 1, 2}, {7}}, {6000, {7.5, 1, 2}, {7.5}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FbRig rig(c.block, Scalars(c.types));
    rig.command(Q7FB_INSTANCE_INIT);
    RunScript(rig, c.steps);
  }
}

TEST(FbAnalog, AverageWindowAbove128ActsAs128) {
  FbRig rig("AVERAGE", Scalars({B, R, D, R}));
  rig.command(Q7FB_INSTANCE_INIT);
  rig.set(2, 500);
  rig.run();
  rig.set(0, 1);
  for (int i = 0; i < 128; ++i) rig.set(1, 0), rig.run();
  for (int i = 0; i < 128; ++i) rig.set(1, 1), rig.run();
  EXPECT_EQ(rig.get(3), 1);  // exactly the last 128 samples
  // A window of 128 set by command 6 when RUN is TRUE from the start.
  FbRig fresh("AVERAGE", Scalars({B, R, D, R}));
  fresh.command(Q7FB_INSTANCE_INIT);
  RunScript(fresh, {{0, {1, 2, 4}, {2}}, {0, {1, 4, 4}, {3}}});
}

// RUN, XIN, CYCLE | XOUT
TEST(FbAnalog, DerivateSamplesAfterTheCycleAndHoldsBetween) {
  FbRig rig("DERIVATE", Scalars({B, R, T, R}));
  rig.command(Q7FB_INSTANCE_INIT);
  rig.set(0, 1);
  rig.set(2, 50);
  rig.set(1, 10);
  rig.run(1000);  // first call primes the samples
  EXPECT_EQ(rig.get(3), 0);
  rig.set(1, 20);
  rig.run(1040);  // 40 ms: not above CYCLE
  EXPECT_EQ(rig.get(3), 0);
  rig.run(1100);  // (3 x (20 - 10) + 10 - 10) / (10 x 100)
  EXPECT_FLOAT_EQ(float(rig.get(3)), 0.03f);
  rig.set(0, 0);
  rig.run(5000);
  EXPECT_FLOAT_EQ(float(rig.get(3)), 0.03f);  // held while RUN is FALSE
  // A hot restart re-bases a sampled instance; one never sampled stays so.
  rig.set(0, 1);
  rig.st()->cycle_tick = 80000000;
  rig.command(Q7FB_HOT_RESTART);
  rig.set(1, 20);
  rig.run(80000100);  // x1 20, x2 10, x3 10: (3 x 10 + 20 - 10) / (10 x 100)
  EXPECT_FLOAT_EQ(float(rig.get(3)), 0.04f);
  FbRig fresh("DERIVATE", Scalars({B, R, T, R}));
  fresh.command(Q7FB_INSTANCE_INIT);
  fresh.command(Q7FB_HOT_RESTART);
  fresh.set(0, 1);
  fresh.set(1, 5);
  fresh.run(2000);
  fresh.set(1, 6);
  fresh.run(2100);  // primed at 2000 with 5: (3 x 1 + 0) / 1000
  EXPECT_FLOAT_EQ(float(fresh.get(3)), 0.003f);
}

TEST(FbAnalog, SigGenSineUsesItsOwnConstant) {
  FbRig rig("SIG_GEN", Scalars({B, T, D, B, D, B, R}));
  rig.set(0, 1);
  rig.set(1, 10);
  rig.set(2, 4);
  rig.run(100);
  rig.run(110);
  rig.run(120);
  EXPECT_EQ(rig.get(4), 2);
  EXPECT_FLOAT_EQ(float(rig.get(6)), float(std::sin(double(6.2826f * 2.0f / 4.0f))));
  rig.set(2, 0);  // MAXCOUNT 0: the count steps to 0 and the sine is 0
  rig.run(130);
  EXPECT_EQ(rig.get(4), 0);
  EXPECT_EQ(rig.get(6), 0);
}

// X_IN, X[3], Y[3] | Y_OUT, OK, ERR
TEST(FbCurves, CurveCases) {
  struct C {
    std::vector<float> x, y;
    uint16_t nx, ny;
    float in;
    float out;
    bool ok;
    int err;
  };
  const std::vector<C> cases = {
      {{0, 10, 20}, {0, 100, 50}, 3, 3, 15, 75, true, 0},
      {{0, 10, 20}, {0, 100, 50}, 3, 3, 0, 0, true, 0},
      {{0, 10, 20}, {0, 100, 50}, 3, 3, 10, 100, true, 0},
      {{0, 10, 20}, {0, 100, 50}, 3, 3, 25, 50, false, 5},
      {{0, 10, 20}, {0, 100, 50}, 3, 3, -1, 0, false, 4},
      {{0, 10, 10}, {0, 100, 50}, 3, 3, 5, 0, false, 2},
      {{0, 10, 20}, {0, 100, 50}, 3, 2, 5, 0, false, 1},
      {{0, 10, 20}, {0, 100, 50}, 1, 1, 5, 0, false, 1},
      {{0, NAN, 20}, {0, 100, 50}, 3, 3, 5, 0, false, 2},
  };
  for (const C& k : cases) {
    SCOPED_TRACE(k.in);
    FbRig rig("CURVELIN", {Scalar(R), ArrayOf(R, 3), ArrayOf(R, 3), Scalar(R), Scalar(B), Scalar(D)});
    for (uint32_t i = 0; i < 3; ++i) rig.set_at(1, i, k.x[i]), rig.set_at(2, i, k.y[i]);
    rig.words[2] = k.nx;  // the counts the call declares
    rig.words[4] = k.ny;
    rig.set(0, k.in);
    rig.run();
    EXPECT_FLOAT_EQ(float(rig.get(3)), k.out);
    EXPECT_EQ(rig.get(4), k.ok);
    EXPECT_EQ(rig.get(5), k.err);
  }
}

TEST(FbCurves, ArrayBeyondItsTableIsRefused) {
  FbRig rig("CURVELIN", {Scalar(R), ArrayOf(R, 3), ArrayOf(R, 3), Scalar(R), Scalar(B), Scalar(D)});
  rig.words[3] = 0xFFF0;  // Y starts far beyond the 32-bit table
  rig.words[4] = 3;
  rig.run();
  EXPECT_EQ(rig.get(5), 1);
  rig.words[3] = rig.words[1];
  rig.words[4] = 0xFFFF;  // a count beyond the table
  rig.words[2] = 0xFFFF;
  rig.run();
  EXPECT_EQ(rig.get(5), 1);
}

// X_IN, Y_IN, X[3], Y[2], Z[6] | Z_OUT, OK, ERR
TEST(FbCurves, SurfaceCases) {
  struct C {
    float x, y;
    float out;
    bool ok;
    int err;
  };
  // Z = 10 x i + j over X = 0, 1, 2 and Y = 0, 10: the value at (x, y) is 10 x + y / 10.
  const std::vector<C> cases = {
      {0.5f, 5, 5.5f, true, 0},  // rows 0 and 1 at y 5: 0.5 and 10.5
      {2, 10, 21, true, 0},
      {3, 0, 20, false, 4},
      {-1, 10, 1, false, 4},
      {1, 20, 11, false, 5},
      {NAN, 0, 0, false, 4},
  };
  for (const C& k : cases) {
    SCOPED_TRACE(k.x);
    FbRig rig("SURFLIN", {Scalar(R), Scalar(R), ArrayOf(R, 3), ArrayOf(R, 2), ArrayOf(R, 6),
                          Scalar(R), Scalar(B), Scalar(D)});
    for (uint32_t i = 0; i < 3; ++i) rig.set_at(2, i, i);
    rig.set_at(3, 0, 0), rig.set_at(3, 1, 10);
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 2; ++j) rig.set_at(4, i * 2 + j, 10.0 * i + j);
    rig.set(0, k.x);
    rig.set(1, k.y);
    rig.run();
    EXPECT_FLOAT_EQ(float(rig.get(5)), k.out);
    EXPECT_EQ(rig.get(6), k.ok);
    EXPECT_EQ(rig.get(7), k.err);
  }
  // Axis errors: Z of the wrong size, X or Y not rising.
  FbRig rig("SURFLIN", {Scalar(R), Scalar(R), ArrayOf(R, 3), ArrayOf(R, 2), ArrayOf(R, 6),
                        Scalar(R), Scalar(B), Scalar(D)});
  rig.words[7] = 5;
  rig.run();
  EXPECT_EQ(rig.get(7), 1);
  rig.words[7] = 6;
  rig.run();
  EXPECT_EQ(rig.get(7), 2);  // all zero: X does not rise
  for (uint32_t i = 0; i < 3; ++i) rig.set_at(2, i, i);
  rig.run();
  EXPECT_EQ(rig.get(7), 3);
}

}  // namespace

namespace {

// A profile of (time ms, value) points as the code image stores it.
std::vector<uint8_t> profile(const std::vector<std::pair<uint32_t, float>>& points) {
  std::vector<uint8_t> p;
  auto put = [&](uint32_t v) { for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i))); };
  put(uint32_t(points.size()));
  for (auto [t, v] : points) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put(t), put(bits);
  }
  return p;
}

void two_profiles(Q7ImageBuilder& b) {
  b.profiles({profile({{0, 0.0f}, {10000, 100.0f}}), profile({{0, 5.0f}})});
}

// run, profile number, reset, refresh time | end, OUT, ET
TEST(FbAnalog, SigPlayPlaysAProfileAtItsRefreshRate) {
  FbRig rig("SIGPLAY", Scalars({B, D, B, T, B, R, T}), two_profiles);
  RunScript(rig, {
      {1000, {1, 1, 0, 1000}, {0, 0, 0}},      // the first call plays nothing
      {1100, {1, 1, 0, 1000}, {0, 1, 100}},    // first refresh at once
      {1600, {1, 1, 0, 1000}, {0, 1, 600}},    // not yet a second
      {2100, {1, 1, 0, 1000}, {0, 11, 1100}},
      {5000, {0, 1, 0, 1000}, {0, 11, 1100}},  // run FALSE pauses ET
      {5100, {1, 1, 0, 1000}, {0, 12, 1200}},
      {20000, {1, 1, 0, 1000}, {1, 100, 10000}},  // the end: the last value
      {21000, {1, 1, 0, 1000}, {1, 100, 10000}},
      {21100, {1, 1, 1, 1000}, {0, 0, 0}},     // reset
      {21200, {1, 1, 0, 1000}, {0, 1, 100}},   // the reset call stamped: playing again
      {21300, {1, 1, 0, 1000}, {0, 1, 200}},
      {21400, {1, 2, 0, 1000}, {0, 1, 200}},   // one point is no profile: nothing plays
      {21500, {1, 9, 0, 1000}, {0, 1, 200}},
  });
  // A hot restart after a long stop re-bases the stamp and refreshes at the next call.
  FbRig hot("SIGPLAY", Scalars({B, D, B, T, B, R, T}), two_profiles);
  RunScript(hot, {{1000, {1, 1, 0, 1000}, {0, 0, 0}}, {1100, {1, 1, 0, 1000}, {0, 1, 100}}});
  hot.st()->cycle_tick = 50000000;
  hot.command(Q7FB_HOT_RESTART);
  RunScript(hot, {{50000100, {1, 1, 0, 1000}, {0, 2, 200}}});
}

}  // namespace

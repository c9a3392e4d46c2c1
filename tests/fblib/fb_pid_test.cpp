// PID blocks against a simulated first-order plant, and the edge counters.
#include <cmath>

#include "host/ce_base.h"
#include "tests/fblib/fb_fixture.h"

namespace {

// y' = (K u - y) / tau, stepped by dt seconds.
struct Plant {
  float k, tau, y = 0;
  void step(float u, float dt) { y += dt / tau * (k * u - y); }
};

class FbPid : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    host_hold_tick(true);  // PID_SIMPLE reads the millisecond tick the test steps
    const char* names[] = {"auto", "pv", "sp", "man", "gain", "ti", "td", "period", "lo", "hi",
                           "ien", "ihold", "iset", "isetv", "dead", "bias", "out", "dev", "p",
                           "i", "d", "athi", "atlo"};
    for (int k = 0; k < 23; ++k) {
      std::string n = names[k];
      if (n == "auto" || n == "ien" || n == "ihold" || n == "iset" || n == "athi" || n == "atlo")
        v_[k] = b_.var_bool(n);
      else if (n == "period")
        v_[k] = b_.var_time(n);
      else
        v_[k] = b_.var_real(n);
    }
    Build();
  }
  enum { AUTO, PV, SP, MAN, GAIN, TI, TD, PERIOD, LO, HI, IEN, IHOLD, ISET, ISETV, DEAD, BIAS,
         OUT, DEV, P, I, D, ATHI, ATLO };
  void SetPeriod(uint32_t ms) { std::memcpy(fb::ptime(db(), v_[PERIOD]), &ms, 4); }
  void Tick(uint32_t t) { Q7DB_GetStatus(db())->cycle_tick = t; }
  std::vector<uint16_t> PidArgs() { return std::vector<uint16_t>(v_, v_ + 23); }
  std::vector<uint16_t> SimpleArgs() {
    std::vector<uint16_t> a(v_, v_ + 10);
    a.push_back(v_[OUT]);
    return a;
  }
  void TearDown() override {
    host_hold_tick(false);
    FbTest::TearDown();
  }
  void Defaults(float gain, float ti) {
    SetB(v_[AUTO], true);
    SetR(v_[SP], 10);
    SetR(v_[GAIN], gain);
    SetR(v_[TI], ti);
    SetR(v_[LO], -100);
    SetR(v_[HI], 100);
    SetB(v_[IEN], true);
    SetPeriod(100);
  }
  void Settles(const char* block);
  uint16_t v_[23];
  alignas(8) uint8_t inst_[32] = {};  // instance data lies 8-aligned in its table
};

// P only: the loop settles where y = K Kp (sp - y), y = sp K Kp / (1 + K Kp); with
// integral action it settles on the setpoint. Plant gain 2, time constant 5 s, sampled every
// 100 ms for 120 s; the tolerance is 1 % of the setpoint.
void FbPid::Settles(const char* block) {
  struct Case { float gain, ti, expect; };
  const Case cases[] = {{1, 0, 10.0f * 2 / 3}, {1, 2, 10}};
  const bool simple = std::string(block) == "PID_SIMPLE";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ti);
    std::memset(inst_, 0, sizeof inst_);
    Defaults(c.gain, c.ti);
    uint32_t t = 100000;
    Tick(t);
    host_set_tick(t);
    std::vector<uint16_t> args = simple ? SimpleArgs() : PidArgs();
    Call(block, args, inst_, Q7FB_INSTANCE_INIT);
    Plant plant{2, 5};
    for (int k = 0; k < 1200; ++k) {
      t += 100;
      Tick(t);
      host_set_tick(t);
      SetR(v_[PV], plant.y);
      Call(block, args, inst_);
      plant.step(R(v_[OUT]), 0.1f);
    }
    EXPECT_NEAR(plant.y, c.expect, 0.01 * 10);
    if (!simple) {
      EXPECT_FALSE(B(v_[ATHI]));
    }
  }
}

TEST_F(FbPid, PidClosedLoopSettles) { Settles("PID"); }
TEST_F(FbPid, PidSimpleClosedLoopSettles) { Settles("PID_SIMPLE"); }

// A process value that is not a number (a failed sensor) holds the last output and keeps the
// integral out of it: once the value is a number again the loop goes on and settles.
TEST_F(FbPid, ANaNProcessValueHoldsTheOutputAndTheIntegral) {
  for (const char* block : {"PID", "PID_SIMPLE"}) {
    SCOPED_TRACE(block);
    const bool simple = std::string(block) == "PID_SIMPLE";
    std::memset(inst_, 0, sizeof inst_);
    Defaults(1, 2);
    uint32_t t = 600000;
    Tick(t);
    host_set_tick(t);
    std::vector<uint16_t> args = simple ? SimpleArgs() : PidArgs();
    Call(block, args, inst_, Q7FB_INSTANCE_INIT);
    Plant plant{2, 5};
    auto sample = [&](float pv) {
      t += 100;
      Tick(t);
      host_set_tick(t);
      SetR(v_[PV], pv);
      Call(block, args, inst_);
    };
    for (int k = 0; k < 300; ++k) {
      sample(plant.y);
      plant.step(R(v_[OUT]), 0.1f);
    }
    const float held = R(v_[OUT]);
    for (int k = 0; k < 5; ++k) {
      sample(std::nanf(""));
      EXPECT_EQ(R(v_[OUT]), held) << "sample " << k;
    }
    for (int k = 0; k < 900; ++k) {
      sample(plant.y);
      plant.step(R(v_[OUT]), 0.1f);
    }
    EXPECT_TRUE(std::isfinite(R(v_[OUT])));
    EXPECT_NEAR(plant.y, 10, 0.1);
  }
}

TEST_F(FbPid, PidSamplesDeadbandManualAndAntiWindup) {
  Defaults(2, 1);
  SetR(v_[DEAD], 0.5f);
  Tick(5000);
  Call("PID", PidArgs(), inst_, Q7FB_INSTANCE_INIT);
  SetR(v_[PV], 9);  // deviation 1.0
  Tick(5099);
  SetR(v_[OUT], -1);
  Call("PID", PidArgs(), inst_);
  EXPECT_EQ(R(v_[OUT]), -1);  // before the sample period: nothing written
  Tick(5100);
  Call("PID", PidArgs(), inst_);
  EXPECT_FLOAT_EQ(R(v_[DEV]), 1.0f);
  EXPECT_FLOAT_EQ(R(v_[P]), 2.0f);
  SetR(v_[PV], 8.7f);  // deviation 1.3: inside the deadband around 1.0
  Tick(5200);
  Call("PID", PidArgs(), inst_);
  EXPECT_FLOAT_EQ(R(v_[DEV]), 1.0f);
  EXPECT_FLOAT_EQ(R(v_[P]), 2.0f);
  SetR(v_[TD], 1);
  SetR(v_[PV], 8.7f);
  Tick(5300);
  Call("PID", PidArgs(), inst_);
  EXPECT_NEAR(R(v_[D]), 2 * 1 * 0.3f, 1e-5);

  // Manual with bias: 2 + 10, no integration.
  float integral = R(v_[I]);
  SetB(v_[AUTO], false);
  SetR(v_[MAN], 10);
  SetR(v_[BIAS], 2);
  Tick(5400);
  Call("PID", PidArgs(), inst_);
  EXPECT_FLOAT_EQ(R(v_[OUT]), 12);
  EXPECT_FLOAT_EQ(R(v_[I]), integral);

  // At the high limit the integral stops until the output is back inside.
  SetB(v_[AUTO], true);
  SetR(v_[BIAS], 0);
  SetR(v_[TD], 0);
  SetR(v_[HI], 1);
  Tick(5500);
  Call("PID", PidArgs(), inst_);
  EXPECT_TRUE(B(v_[ATHI]));
  EXPECT_FLOAT_EQ(R(v_[OUT]), 1);
  integral = R(v_[I]);
  for (uint32_t t = 5600; t < 6000; t += 100) {
    Tick(t);
    Call("PID", PidArgs(), inst_);
    EXPECT_FLOAT_EQ(R(v_[I]), integral);
  }
  SetR(v_[HI], 100);
  Tick(6000);
  Call("PID", PidArgs(), inst_);
  EXPECT_FALSE(B(v_[ATHI]));
  Tick(6100);
  Call("PID", PidArgs(), inst_);
  EXPECT_GT(R(v_[I]), integral);
}

// At the low limit, as at the high one, the integral stops until the output is back inside.
TEST_F(FbPid, PidStopsIntegratingAtTheLowLimitUntilTheOutputIsBackInside) {
  Defaults(2, 1);
  SetR(v_[LO], -1);
  SetR(v_[PV], 12);  // deviation -2: P part -4, below the low limit
  Tick(7000);
  Call("PID", PidArgs(), inst_, Q7FB_INSTANCE_INIT);
  Tick(7100);
  Call("PID", PidArgs(), inst_);
  EXPECT_TRUE(B(v_[ATLO]));
  EXPECT_FALSE(B(v_[ATHI]));
  EXPECT_FLOAT_EQ(R(v_[OUT]), -1);
  const float integral = R(v_[I]);
  for (uint32_t t = 7200; t < 7600; t += 100) {
    Tick(t);
    Call("PID", PidArgs(), inst_);
    EXPECT_FLOAT_EQ(R(v_[I]), integral);
  }
  SetR(v_[LO], -100);
  Tick(7600);
  Call("PID", PidArgs(), inst_);
  EXPECT_FALSE(B(v_[ATLO]));
  Tick(7700);
  Call("PID", PidArgs(), inst_);
  EXPECT_LT(R(v_[I]), integral);
}

// At either limit PID_SIMPLE takes its last integration step back, so the integral does not
// wind up while the output is held: once the limit is lifted the output is that of a single
// step. Setpoint 10 (or -10) against a process value near 0, gain 1, integral time 2 s,
// periods of 100 ms: one step adds e x 0.1 to the integral, so the output is e x 1.05.
TEST_F(FbPid, PidSimpleTakesBackTheLastIntegrationStepAtEitherLimit) {
  struct Case { const char* limit; float sp; int limit_var; float held, lifted; };
  for (const Case& c : {Case{"high", 10, HI, 5, 100}, Case{"low", -10, LO, -5, -100}}) {
    SCOPED_TRACE(c.limit);
    std::memset(inst_, 0, sizeof inst_);
    Defaults(1, 2);
    SetR(v_[TD], 0);
    SetR(v_[SP], c.sp);
    SetR(v_[c.limit_var], c.held);
    uint32_t t = 400000;
    host_set_tick(t);
    Call("PID_SIMPLE", SimpleArgs(), inst_, Q7FB_INSTANCE_INIT);
    for (int k = 0; k < 10; ++k) {
      SetR(v_[PV], k % 2 ? 0.0f : 0.001f);  // a changing value: a computation every period
      host_set_tick(t += 100);
      Call("PID_SIMPLE", SimpleArgs(), inst_);
      EXPECT_FLOAT_EQ(R(v_[OUT]), c.held);
    }
    SetR(v_[c.limit_var], c.lifted);
    SetR(v_[PV], 0.0005f);
    host_set_tick(t += 100);
    Call("PID_SIMPLE", SimpleArgs(), inst_);
    EXPECT_NEAR(R(v_[OUT]), c.sp * 1.05f, 0.01);
  }
}

TEST_F(FbPid, PidSimpleConstantInputBumplessAndZeroPeriod) {
  Defaults(1, 2);
  host_set_tick(200000);
  Call("PID_SIMPLE", SimpleArgs(), inst_, Q7FB_INSTANCE_INIT);
  SetR(v_[PV], 4);
  int computed = 0;
  for (int k = 1; k <= 9; ++k) {
    host_set_tick(200000 + 100 * k);
    SetR(v_[OUT], -1);
    Call("PID_SIMPLE", SimpleArgs(), inst_);
    if (R(v_[OUT]) != -1) ++computed;
  }
  EXPECT_EQ(computed, 1 + 2);  // the first change, then every third period

  // Manual 40, then auto with the setpoint on the process value: the output stays 40.
  std::memset(inst_, 0, sizeof inst_);
  SetR(v_[TD], 0);
  SetR(v_[GAIN], 2);
  Call("PID_SIMPLE", SimpleArgs(), inst_, Q7FB_INSTANCE_INIT);
  SetB(v_[AUTO], false);
  SetR(v_[MAN], 40);
  SetR(v_[PV], 7);
  host_set_tick(300000);
  Call("PID_SIMPLE", SimpleArgs(), inst_);
  EXPECT_FLOAT_EQ(R(v_[OUT]), 40);
  SetB(v_[AUTO], true);
  SetR(v_[SP], 7);
  SetR(v_[PV], 7.0f);
  host_set_tick(300400);
  Call("PID_SIMPLE", SimpleArgs(), inst_);
  EXPECT_NEAR(R(v_[OUT]), 40, 1e-4);

  // A zero period computes at once and never divides by a zero time step.
  SetPeriod(0);
  SetR(v_[TD], 1);
  SetR(v_[PV], 8);
  Call("PID_SIMPLE", SimpleArgs(), inst_);
  EXPECT_TRUE(std::isfinite(R(v_[OUT])));
}

class FbCounter : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    for (int k = 0; k < 4; ++k) in_[k] = b_.var_bool("in" + std::to_string(k));
    pv_ = b_.var_dint("pv", 3);
    q_ = b_.var_bool("q");
    q2_ = b_.var_bool("q2");
    cv_ = b_.var_dint("cv");
    Build();
  }
  void Pulse(const char* name, std::vector<uint16_t> args, int k, int times) {
    for (int n = 0; n < times; ++n) {
      SetB(in_[k], true);
      Call(name, args, inst_);
      SetB(in_[k], false);
      Call(name, args, inst_);
    }
  }
  uint16_t in_[4], pv_, q_, q2_, cv_;
  alignas(8) uint8_t inst_[8] = {};
};

TEST_F(FbCounter, CountRisingEdgesWithResetAndLoad) {
  std::vector<uint16_t> up = {in_[0], in_[1], pv_, q_, cv_};
  Pulse("CTUR", up, 0, 5);
  EXPECT_EQ(D(cv_), 3);
  EXPECT_TRUE(B(q_));
  SetB(in_[1], true);  // RESET held: resets once, counting resumes
  Call("CTUR", up, inst_);
  EXPECT_EQ(D(cv_), 0);
  Pulse("CTUR", up, 0, 2);
  EXPECT_EQ(D(cv_), 2);
  EXPECT_FALSE(B(q_));

  std::memset(inst_, 0, sizeof inst_);
  std::vector<uint16_t> down = {in_[0], in_[1], pv_, q_, cv_};
  Pulse("CTDR", down, 1, 1);  // LOAD
  EXPECT_EQ(D(cv_), 3);
  Pulse("CTDR", down, 0, 5);
  EXPECT_EQ(D(cv_), 0);
  EXPECT_TRUE(B(q_));

  std::memset(inst_, 0, sizeof inst_);
  std::vector<uint16_t> both = {in_[0], in_[1], in_[2], in_[3], pv_, q_, q2_, cv_};
  Pulse("CTUDR", both, 0, 2);
  EXPECT_EQ(D(cv_), 2);
  SetB(in_[0], true);
  SetB(in_[1], true);  // CU and CD rise together: up
  Call("CTUDR", both, inst_);
  EXPECT_EQ(D(cv_), 3);
  EXPECT_TRUE(B(q_));
  SetB(in_[0], false);
  SetB(in_[1], false);
  Call("CTUDR", both, inst_);
  SetB(in_[0], true);
  SetB(in_[1], true);  // at PV: nothing
  Call("CTUDR", both, inst_);
  EXPECT_EQ(D(cv_), 3);
  SetB(in_[0], false);
  SetB(in_[1], false);
  Pulse("CTUDR", both, 1, 4);
  EXPECT_EQ(D(cv_), 0);
  EXPECT_TRUE(B(q2_));
  Pulse("CTUDR", both, 3, 1);  // LOAD
  EXPECT_EQ(D(cv_), 3);
  Pulse("CTUDR", both, 2, 1);  // RESET
  EXPECT_EQ(D(cv_), 0);
}

}  // namespace

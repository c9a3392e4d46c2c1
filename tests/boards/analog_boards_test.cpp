// The analog input, analog output and PWM boards through the slot I/O driver and their own
// operations, against the simulated boards: volts, milliamperes, hertz, duty and pulses.
#include <cmath>
#include <limits>

#include "platform/io/analog_boards.h"
#include "platform/io/pwm_board.h"
#include "tests/boards/board_rig.h"

namespace {

constexpr int kAi = 1, kAo = 2, kPwm = 3, kAi16 = 4;

class AnalogBoards : public BoardRig {
 protected:
  void SetUp() override {
    Boot("slots = 8\nslot1 = 6362\nslot2 = 6395\nslot3 = 6549\nslot4 = 6362\n");
  }
  // A scaling bank 0 record; each line maps channel k's x1..x2 onto y1..y2.
  struct Scale {
    int k;
    float x1, x2, y1, y2;
  };
  Q7IoRecord Scaling(std::vector<Scale> lines) const {
    std::vector<int32_t> p(40, 0);
    for (const Scale& l : lines)
      for (int j = 0; j < 4; ++j) p[4 * l.k + j] = RealBits((&l.x1)[j]);
    return {42, 30, uint16_t(io_.bools + 6), 10, 0, p};
  }
  // An 8-channel analog input record: per channel range | scale channel << 8, then the
  // limits and the sample count.
  Q7IoRecord Inputs(std::vector<int32_t> ranges, float high = 1000, float low = -1000,
                    int n = 1) const {
    ranges.resize(16, 8);
    ranges.push_back(RealBits(high));
    ranges.push_back(RealBits(low));
    ranges.push_back(n);
    return {0x636208, kAi, io_.real, 8, 0, ranges};
  }
  double Pwm(int channel, const char* what) {
    return ShownNumber(kPwm, what + std::to_string(channel));
  }
};

// Field volts and milliamperes reach the REAL channels by every range (its gain code and the
// board's calibration): the result is within one step of the 14-bit converter.
TEST_F(AnalogBoards, InputsByEveryRange) {
  struct Case {
    int range;
    const char* key;  // field key of the channel's input
    const char* input;
    float expected, full_scale;
  } cases[] = {
      {5, "v", "1.25", 1.25f, 2.5f},   {6, "ma", "12", 12.0f, 20.0f},
      {7, "v", "-0.6", -0.6f, 1.25f},  {8, "v", "5", 5.0f, 10.0f},
      {9, "v", "-4.5", -4.5f, 5.0f},   {3, "v", "7.5", 7.5f, 10.0f},  // outside 5..9: as 8
      {8, "v", "14", 10.0f, 10.0f},    // beyond the range: its end
      {6, "ma", "-25", -20.0f, 20.0f},
  };
  std::vector<int32_t> ranges;
  for (const Case& c : cases) ranges.push_back(c.range);
  Start({Inputs(ranges)});
  for (size_t i = 0; i < std::size(cases); ++i)
    Field(kAi, cases[i].key + std::to_string(i), cases[i].input);
  FirstCycle();
  Cycle();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NEAR(Real(int(i)), cases[i].expected, cases[i].full_scale / 4096)
        << "channel " << i << " range " << cases[i].range;
  EXPECT_TRUE(Errors().empty());
}

// Averaging over N samples (the first cycle's value written at once and counted) and the
// limit filter. Channel 0's conversion starts at the end of a scan, so channel 1 is used: it
// converts within the cycle.
TEST_F(AnalogBoards, AveragingAndLimits) {
  Start({Inputs({8, 8}, 8.0f, -8.0f, 4)});
  Field(kAi, "v1", "1");
  FirstCycle();
  EXPECT_NEAR(Real(1), 1.0f, 0.01f);
  float last = Real(1);
  for (const char* v : {"2", "9", "-8.5", "3"}) {  // 9 and -8.5 are past the limits: dropped
    Field(kAi, "v1", v);
    Cycle();
    EXPECT_EQ(Real(1), last) << "not before the fourth sample";
  }
  Field(kAi, "v1", "6");
  Cycle();
  EXPECT_NEAR(Real(1), (1 + 2 + 3 + 6) / 4.0f, 0.01f);
}

TEST_F(AnalogBoards, ScaledInputs) {
  // Scale channel 2: 0..10 V to 0..100 %, 3: 4..20 mA to 0..250; channel 13 (BCD 0x13, bank
  // 1) is not configured.
  Start({Inputs({8, 8 | 0x02 << 8, 6 | 0x03 << 8, 8 | 0x13 << 8}),
         Scaling({{2, 0, 10, 0, 100}, {3, 4, 20, 0, 250}})});
  Field(kAi, "v1", "2.5");
  Field(kAi, "ma2", "12");
  Field(kAi, "v3", "2.5");
  FirstCycle();
  EXPECT_NEAR(Real(1), 25.0f, 0.1f);
  EXPECT_NEAR(Real(2), 125.0f, 0.5f);
  EXPECT_NEAR(Real(3), 2.5f, 0.01f);
  Field(kAi, "ma2", "2");  // below the low input: the output at the low input
  Cycle();
  EXPECT_NEAR(Real(2), 0.0f, 1e-4f);
}

// A 16-channel board converts its upper bank too; an 8-channel board beside it goes on.
TEST_F(AnalogBoards, SixteenChannelBanks) {
  std::vector<int32_t> p(16, 8);
  p.push_back(RealBits(1000));
  p.push_back(RealBits(-1000));
  p.push_back(1);
  Start({{0x636216, kAi16, io_.real, 16, 0, p}, {0x636208, kAi, uint16_t(io_.real + 0), 0}});
  for (int c = 0; c < 16; ++c) Field(kAi16, "v" + std::to_string(c), std::to_string(c * 0.5 - 4));
  FirstCycle();
  Cycle();
  for (int c = 0; c < 16; ++c) EXPECT_NEAR(Real(c), c * 0.5 - 4, 10.0 / 4096) << c;
  Field(kAi16, "v12", "-9");
  Field(kAi16, "v4", "9");
  Cycle();
  EXPECT_NEAR(Real(12), -9, 10.0 / 4096);
  EXPECT_NEAR(Real(4), 9, 10.0 / 4096);
}

// A board pulled keeps its channel; put back, it is configured again and followed.
TEST_F(AnalogBoards, AnInputBoardLostAndFound) {
  Start({Inputs({8})});
  Field(kAi, "v0", "3");
  FirstCycle();
  EXPECT_NEAR(Real(0), 3, 0.01);
  sim_board_set_fault(kAi, true, -1, false);
  Cycle();
  Cycle();
  EXPECT_NEAR(Real(0), 3, 0.01);
  sim_board_set_fault(kAi, false, -1, false);
  Field(kAi, "v0", "-6");
  Cycle();
  Cycle();
  EXPECT_NEAR(Real(0), -6, 0.01);
}

// Outputs in mA or V through each channel's calibration line, clamped at the range ends
// (NaN and infinities too); a channel above 3 is refused.
TEST_F(AnalogBoards, OutputsInMilliamperesAndVolts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    bool current;
    float value, shown;
  } cases[] = {
      {true, 12, 12},    {true, 20, 20},   {true, 25, 20},   {true, -3, 0},
      {true, nan, 0},    {true, inf, 20},  {false, 3.3f, 3.3f}, {false, -12, -10},
      {false, 10, 10},   {false, -inf, -10}, {false, nan, -10},
  };
  Start({{0x6395, kAo, io_.real, 4, 0, {'0', '0', 'V', 'V'}}});
  FirstCycle();
  for (const Case& c : cases) {
    int channel = c.current ? 1 : 3;
    SCOPED_TRACE(testing::Message() << (c.current ? "mA " : "V ") << c.value);
    SetReal(channel, c.value);
    Cycle();
    double shown = ShownNumber(kAo, (c.current ? "ma" : "v") + std::to_string(channel));
    EXPECT_NEAR(shown, c.shown, 20.0 / 8000);
  }
  // 20 mA on channel 0 (calibration 0x0100 .. 0x3F00) is the code of its 20 mA point.
  SetReal(0, 20);
  Cycle();
  EXPECT_EQ(Shown(kAo, "code0"), "16128");
  EXPECT_EQ(slot_ao_write_current(kAo, 4, 1.0f), -3);
  EXPECT_EQ(slot_ao_write_voltage(8, 0, 1.0f), -2);
}

TEST_F(AnalogBoards, ScaledOutputs) {
  Start({Scaling({{5, 4, 20, 0, 100}}),  // 4..20 mA is 0..100 %
         {0x6395, kAo, io_.real, 1, 0, {'0' | 0x05 << 8}}});
  SetReal(0, 50);
  FirstCycle();
  EXPECT_NEAR(ShownNumber(kAo, "ma0"), 12, 0.005);
  SetReal(0, 130);  // past 100 %: the high input
  Cycle();
  EXPECT_NEAR(ShownNumber(kAo, "ma0"), 20, 0.005);
}

// The PWM board: frequencies from 0.1 Hz to 10 kHz, refused timings, bursts, start and stop.
TEST_F(AnalogBoards, PwmFrequenciesAndDuty) {
  Start({{0x6549, kPwm, io_.bools, 8, 0, {0x0F}}});
  FirstCycle();
  EXPECT_TRUE(slot_pwm_configured(kPwm));
  EXPECT_EQ(Shown(kPwm, "function0"), "pwm");
  EXPECT_EQ(Shown(kPwm, "function5"), "do");
  struct Case {
    uint32_t frequency, duty;  // tenths of a hertz, tenths of a percent
    double hz, percent;
  } cases[] = {
      {100000, 250, 10000, 25},  // 10 kHz
      {10000, 250, 1000, 25},    // period 1000 ticks
      {10, 500, 1, 50},          // 1 Hz
      {1, 500, 0.1, 50},         // 10^7 ticks: prescaler code 7 and 64-bit products
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frequency << " / " << c.duty);
    ASSERT_EQ(slot_pwm_set_pulse(kPwm, 1, c.frequency, c.duty), 0);
    EXPECT_NEAR(Pwm(1, "freq"), c.hz, c.hz * 1e-4);
    EXPECT_NEAR(Pwm(1, "duty"), c.percent, 0.01);
  }
  struct Refused {
    const char* what;
    int rc, expected;
  } refused[] = {
      {"frequency 0", slot_pwm_set_pulse(kPwm, 1, 0, 500), -5},
      {"high time too long", slot_pwm_set_pulse(kPwm, 1, 1, 900), -5},
      {"low time too long", slot_pwm_set_timing(kPwm, 1, 10, 0xFFFFu * 128 + 1), -6},
      {"channel 8", slot_pwm_set_pulse(kPwm, 8, 100, 500), -3},
      {"another board", slot_pwm_start(kAo, 0), -1},
      {"slot 8", slot_pwm_stop(8, 0), -2},
  };
  for (const Refused& r : refused) EXPECT_EQ(r.rc, r.expected) << r.what;
  EXPECT_NEAR(Pwm(1, "freq"), 0.1, 1e-5);  // unchanged by the refusals
  // Exactly 0xFFFF x 128 ticks still fits.
  EXPECT_EQ(slot_pwm_set_timing(kPwm, 1, 0xFFFFu * 128, 0xFFFFu * 128), 0);
  EXPECT_NEAR(Pwm(1, "freq"), 1e6 / (2.0 * 0xFFFF * 128), 1e-5);
}

TEST_F(AnalogBoards, PwmBurstsStartAndStop) {
  Start({{0x6549, kPwm, io_.bools, 8, 0, {0xFF}}});
  FirstCycle();
  // Five pulses of 10 ms.
  ASSERT_EQ(slot_pwm_set_pulse(kPwm, 2, 1000, 500), 0);
  ASSERT_EQ(slot_pwm_set_mode(kPwm, 2, 0), 0);
  ASSERT_EQ(slot_pwm_set_burst(kPwm, 2, 5), 0);
  EXPECT_EQ(Pwm(2, "run"), 0);
  ASSERT_EQ(slot_pwm_start(kPwm, 2), 0);
  EXPECT_EQ(Pwm(2, "run"), 1);
  Run(30);
  EXPECT_EQ(Pwm(2, "pulses"), 3);
  Run(30);
  EXPECT_EQ(Pwm(2, "run"), 0);
  EXPECT_EQ(Pwm(2, "pulses"), 5);
  EXPECT_EQ(Pwm(2, "burst"), 5);

  // Continuous until stopped.
  ASSERT_EQ(slot_pwm_set_mode(kPwm, 2, 1), 0);
  ASSERT_EQ(slot_pwm_start(kPwm, 2), 0);
  Run(200);
  EXPECT_EQ(Pwm(2, "run"), 1);
  EXPECT_EQ(Pwm(2, "pulses"), 20);
  ASSERT_EQ(slot_pwm_stop(kPwm, 2), 0);
  EXPECT_EQ(Pwm(2, "run"), 0);

  // A channel that does not read back its select: refused, nothing started.
  Field(kPwm, "dead4", "1");
  EXPECT_EQ(slot_pwm_set_burst(kPwm, 4, 3), -4);
  EXPECT_EQ(slot_pwm_set_pulse(kPwm, 4, 1000, 500), -4);
  EXPECT_EQ(slot_pwm_start(kPwm, 4), -1);
  EXPECT_EQ(Pwm(4, "run"), 0);
  Field(kPwm, "dead4", "0");
  EXPECT_EQ(slot_pwm_start(kPwm, 4), 0);
}

// The board's inputs read active low; the channels show them as they are in the field.
TEST_F(AnalogBoards, PwmInputsReachTheirChannels) {
  Start({{0x6549, kPwm, io_.bools, 8, 0, {0}}});
  Field(kPwm, "in", "0x05");
  Field(kPwm, "in7", "1");
  FirstCycle();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Bool(i), (0x85 >> i) & 1) << i;
  uint8_t bits = 0, values[8] = {};
  ASSERT_EQ(slot_pwm_read_inputs(kPwm, &bits, values), 0);
  EXPECT_EQ(bits, 0x85);
  EXPECT_EQ(values[2], 1);
  EXPECT_EQ(values[3], 0);
}

}  // namespace

// PWM_6549Y against the simulated PWM board: its inputs limited and written only when they
// change, bursts, continuous output, start and stop, a new count while started, the calls it
// refuses, a channel that does not answer, and the outputs after a new set-up of the board
// (a hot restart) or a take-over of the redundant pair.
#include <cmath>
#include <limits>

#include "fblib/fb_args.h"
#include "fblib/fb_pwm.h"
#include "platform/io/analog_boards.h"
#include "redundancy/q7_red_internal.h"
#include "tests/boards/board_rig.h"

// The simulated PWM board's factory (sim/board_pwm.cpp).
std::unique_ptr<SimSlotModel> sim_make_pwm_board(const std::string& product, int id, int slot);

namespace {

constexpr int kPwm = 3, kOther = 2;

// The PWM board with a count of the register writes it was given.
class CountedBoard : public SimSlotModel {
 public:
  CountedBoard(std::unique_ptr<SimSlotModel> board, int* writes)
      : board_(std::move(board)), writes_(writes) {}
  void field_begin() override { board_->field_begin(); }
  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    return board_->field_key(key, value, why);
  }
  void field_out(const std::string& prefix, std::string* text) override {
    board_->field_out(prefix, text);
  }
  void step(uint32_t now) override { board_->step(now); }
  void power_on() override { board_->power_on(); }
  uint8_t read(uint32_t reg) override { return board_->read(reg); }
  void write(uint32_t reg, uint8_t value) override {
    ++*writes_;
    board_->write(reg, value);
  }

 private:
  std::unique_ptr<SimSlotModel> board_;
  int* writes_;
};

struct PwmVars {
  uint16_t slot, channel, freq, duty, count, start, done, running, error;
  explicit PwmVars(Q7ImageBuilder& b)
      : slot(b.var_dint("PSLOT", kPwm).index),
        channel(b.var_dint("PCHANNEL", 0).index),
        freq(b.var_dint("PFREQ", 1000).index),
        duty(b.var_real("PDUTY", 0.5f).index),
        count(b.var_dint("PCOUNT", -1).index),
        start(b.var_bool("PSTART", false).index),
        done(b.var_bool("PDONE", false).index),
        running(b.var_bool("PRUNNING", false).index),
        error(b.var_dint("PERROR", 0).index) {}
};

class PwmBlock : public BoardRig {
 protected:
  void SetUp() override {
    Boot("slots = 4\nslot2 = 6549\n");  // slot 2: a PWM board the application does not set up
    ASSERT_EQ(sim_slot_attach(kPwm, std::make_unique<CountedBoard>(
                                         sim_make_pwm_board("6549", -1, kPwm), &writes_)),
              0);
    NewRun();
    ASSERT_EQ(fbh::pwm_6549y(Q7FB_INSTANCE_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr),
              20u);
    Init();
  }
  // A new run of the application: its first cycle sets up the board.
  void NewRun() {
    Start({{0x6549, kPwm, io_.bools, 8, 0, {0xFF}}});
    FirstCycle();
  }
  void Init() { fbh::pwm_6549y(Q7FB_INSTANCE_INIT, app_->db(), nullptr, inst_, nullptr, nullptr); }
  // One call with these inputs; the register writes it made.
  int Call(int32_t freq, float duty, int32_t count, bool start, int32_t channel = 0,
           int32_t slot = kPwm) {
    Q7Database* db = app_->db();
    fb::set_dint(db, v_.slot, slot);
    fb::set_dint(db, v_.channel, channel);
    fb::set_dint(db, v_.freq, freq);
    fb::set_real(db, v_.duty, duty);
    fb::set_dint(db, v_.count, count);
    fb::set_bool(db, v_.start, start);
    fb::set_bool(db, v_.done, false);
    const uint16_t args[] = {v_.slot,  v_.channel, v_.freq,    v_.duty, v_.count,
                             v_.start, v_.done,    v_.running, v_.error};
    const int before = writes_;
    EXPECT_EQ(fbh::pwm_6549y(Q7FB_CHECK_ARGS, db, nullptr, inst_, args, nullptr), 1u);
    fbh::pwm_6549y(Q7FB_RUN, db, nullptr, inst_, args, nullptr);
    EXPECT_TRUE(fb::get_bool(db, v_.done));
    return writes_ - before;
  }
  bool Running() { return fb::get_bool(app_->db(), v_.running); }
  int32_t Error() { return fb::get_dint(app_->db(), v_.error); }
  double Shown(const char* what, int channel = 0) {
    return ShownNumber(kPwm, what + std::to_string(channel));
  }

  PwmVars v_{io_.b};
  uint8_t inst_[20] = {};
  int writes_ = 0;
};

// FREQ (Hz) x 10 within 1 Hz .. 500 kHz, DUTY within 0.1 % .. 99.9 % (no number: 0.1 %), COUNT
// 0 as one pulse, above 65535 as 65535, negative as continuous; a second call with the same
// inputs writes nothing.
TEST_F(PwmBlock, InputsAreLimitedAndWrittenOnlyWhenTheyChange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t freq;
    float duty;
    int32_t count;
    double hz, percent;
    int burst;  // continuous output shows a burst of 1
  } cases[] = {
      {1000, 0.25f, 5, 1000, 25, 5},
      {0, 0.0005f, 0, 1, 0.1, 1},
      {-7, nan, 70000, 1, 0.1, 65535},
      {600000, 0.5f, -3, 500000, 50, 1},
      {10, 2.0f, 12, 10, 99.9, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freq) + " Hz, count " + std::to_string(c.count));
    EXPECT_GT(Call(c.freq, c.duty, c.count, true), 0);
    EXPECT_NEAR(Shown("freq"), c.hz, c.hz * 1e-3);
    EXPECT_NEAR(Shown("duty"), c.percent, 0.01);
    EXPECT_EQ(Shown("burst"), c.burst);
    EXPECT_EQ(Shown("run"), 1);
    EXPECT_TRUE(Running());
    EXPECT_EQ(Error(), 0);
    EXPECT_EQ(Call(c.freq, c.duty, c.count, true), 0) << "unchanged inputs";
  }
}

// A burst gives its pulses and ends; a new COUNT while START is held stops the channel,
// programs the burst and starts it again in the same call; a new frequency restarts a running
// channel; START FALSE stops it.
TEST_F(PwmBlock, BurstsContinuousOutputStartAndStop) {
  EXPECT_GT(Call(1000, 0.5f, 5, false), 0);
  EXPECT_EQ(Shown("run"), 0);
  EXPECT_FALSE(Running());
  Call(1000, 0.5f, 5, true);
  EXPECT_EQ(Shown("run"), 1);
  Run(20);
  EXPECT_EQ(Shown("pulses"), 5);
  EXPECT_EQ(Shown("run"), 0) << "the burst is over";

  Call(1000, 0.5f, 3, true);
  EXPECT_EQ(Shown("burst"), 3);
  EXPECT_EQ(Shown("run"), 1) << "started again";
  EXPECT_EQ(Shown("pulses"), 0);
  Run(20);
  EXPECT_EQ(Shown("pulses"), 3);

  Call(1000, 0.5f, -1, true);
  Run(1000);
  EXPECT_NEAR(Shown("pulses"), 1000, 20);
  EXPECT_EQ(Shown("run"), 1) << "continuous";
  Call(2000, 0.5f, -1, true);
  EXPECT_NEAR(Shown("freq"), 2000, 0.01);
  EXPECT_LT(Shown("pulses"), 10) << "restarted";
  Run(500);
  EXPECT_NEAR(Shown("pulses"), 1000, 20);

  EXPECT_GT(Call(2000, 0.5f, -1, false), 0);
  EXPECT_EQ(Shown("run"), 0);
  EXPECT_FALSE(Running());
  EXPECT_EQ(Call(2000, 0.5f, -1, false), 0);
  EXPECT_GT(Call(500, 0.5f, -1, false), 0) << "a stopped channel is still programmed";
  EXPECT_EQ(Shown("run"), 0);
  Call(500, 0.5f, -1, true);
  EXPECT_NEAR(Shown("freq"), 500, 0.01);
  EXPECT_EQ(Shown("run"), 1);
}

// A slot or channel outside 0..7, or a slot whose board the application did not set up:
// nothing but the first output changes.
TEST_F(PwmBlock, CallsItRefuse) {
  for (auto [slot, channel] : {std::pair{8, 0}, {-1, 0}, {kPwm, 8}, {kPwm, -1}, {kOther, 0}, {1, 0}}) {
    SCOPED_TRACE("slot " + std::to_string(slot) + " channel " + std::to_string(channel));
    fb::set_bool(app_->db(), v_.running, true);
    fb::set_dint(app_->db(), v_.error, 77);
    EXPECT_EQ(Call(1000, 0.5f, -1, true, channel, slot), 0);
    EXPECT_TRUE(Running());
    EXPECT_EQ(Error(), 77);
  }
  EXPECT_EQ(ShownNumber(kOther, "run0"), 0);
}

// A channel that does not answer its select: ERROR tells, the channel does not count as
// running, and each call tries again until it answers.
TEST_F(PwmBlock, AChannelThatDoesNotAnswer) {
  Field(kPwm, "dead2", "1");
  EXPECT_GT(Call(1000, 0.5f, -1, true, 2), 0);
  EXPECT_EQ(Error(), -4);
  EXPECT_FALSE(Running());
  Call(1000, 0.5f, -1, true, 2);
  EXPECT_EQ(Error(), -4);
  Field(kPwm, "dead2", "0");
  Call(1000, 0.5f, -1, true, 2);
  EXPECT_EQ(Error(), 0);
  EXPECT_TRUE(Running());
  EXPECT_EQ(Shown("run", 2), 1);
  EXPECT_NEAR(Shown("freq", 2), 1000, 0.01);
  EXPECT_EQ(Call(1000, 0.5f, -1, true, 2), 0);
}

// A hot restart keeps the instance, but the new run sets the board up again, which stops its
// channels: the next call programs and starts the channel again. An instance init (cold
// start) programs it again too.
TEST_F(PwmBlock, OutputsAfterAHotRestart) {
  Call(250, 0.2f, -1, true);
  Run(200);
  EXPECT_EQ(Shown("run"), 1);
  Stop();
  NewRun();
  EXPECT_EQ(Shown("run"), 0) << "the set-up stopped the channel";
  EXPECT_GT(Call(250, 0.2f, -1, true), 0);
  EXPECT_EQ(Shown("run"), 1);
  EXPECT_NEAR(Shown("freq"), 250, 0.01);
  EXPECT_NEAR(Shown("duty"), 20, 0.01);
  EXPECT_TRUE(Running());
  EXPECT_EQ(Call(250, 0.2f, -1, true), 0);

  Run(100);
  EXPECT_EQ(Call(250, 0.2f, -1, true), 0) << "no new set-up: nothing to write";
  Init();
  EXPECT_GT(Call(250, 0.2f, -1, true), 0);
  EXPECT_EQ(Shown("run"), 1);
}

// While the controller holds the pair's shared address and has just taken over, each call
// programs the output whole; either flag alone writes nothing again.
TEST_F(PwmBlock, ATakeOverProgramsTheOutputWhole) {
  Call(1000, 0.5f, -1, true);
  Q7RedContext ctx;
  Q7Red_InitContext(&ctx, Q7RedSettings{}, Q7RedHooks{}, nullptr, nullptr);
  struct Driver {
    explicit Driver(Q7RedContext* c) { Q7Red_SetDriverContext(c); }
    ~Driver() { Q7Red_SetDriverContext(nullptr); }
  } driver(&ctx);
  for (auto [shared, takeover, written] : {std::tuple{1, 0, false}, {0, 1, false}, {1, 1, true}}) {
    SCOPED_TRACE("shared address " + std::to_string(shared) + ", take-over " +
                 std::to_string(takeover));
    ctx.role.shared_address = uint8_t(shared);
    ctx.role.takeover = uint8_t(takeover);
    EXPECT_EQ(Call(1000, 0.5f, -1, true) > 0, written);
    EXPECT_EQ(Shown("run"), 1);
    EXPECT_NEAR(Shown("freq"), 1000, 0.01);
  }
  ctx.role.takeover = 0;  // cleared after the cycle
  EXPECT_EQ(Call(1000, 0.5f, -1, true), 0);
}

}  // namespace

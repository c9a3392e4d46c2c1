// The counter functions on the counter boards (6361, 6183), against the simulated boards: the
// count across the hardware's 32-bit wrap caught up at the call, VALUE by its type, the preset
// by its type, start, state and stop, and the calls that name no usable counter.
#include "platform/io/counter_boards.h"
#include "tests/boards/board_rig.h"
#include "tests/counters/counter_calls.h"

namespace {

constexpr int kCnt3 = 1, kCnt8 = 2, kDigital = 3, kPairs = 4;

class CounterBoardCalls : public BoardRig {
 protected:
  void SetUp() override {
    Boot("slots = 6\nslot1 = 6183\nslot2 = 6361\nslot3 = 6231\nslot4 = 6361\n");
    Start({{0x6183, kCnt3, io_.bools, 3, 0, {1, 1, 1, 0}},
           {0x6361F8, kCnt8, 0, 0, 0, {}},
           {0x6361F4, kPairs, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}}});
    FirstCycle();
    calls_.use(app_->db());
  }
  CounterCalls calls_{io_.b};
};

// Both boards: the count follows the hardware at every COUNTER_GET (no scan needed), across
// the 32-bit wrap; DINT and UDINT take its low 32 bits, LINT and ULINT all of it; a second
// start changes nothing; a stop brings the count up to date, and a stop when not counting
// answers TRUE and changes nothing.
TEST_F(CounterBoardCalls, CountsStartStopAndState) {
  for (auto [slot, module, channel] : {std::tuple{kCnt8, 6361, 5}, {kCnt3, 6183, 1}}) {
    const CounterAt at{0, slot, module, channel};
    SCOPED_TRACE(Describe(at));
    const std::string input = "add" + std::to_string(channel);
    Field(slot, input, "100");  // before the start: not counted
    EXPECT_FALSE(calls_.state(at));
    EXPECT_TRUE(calls_.start(at));
    EXPECT_TRUE(calls_.start(at));
    EXPECT_TRUE(calls_.state(at));
    // Each step below 2^31, so that the signed step between two readings holds it; the
    // hardware count wraps past 2^32 on the way.
    for (const char* pulses : {"2147483600", "2147483600", "200"}) {
      Field(slot, input, pulses);
      calls_.count(at);
    }
    const uint64_t total = 2ull * 2147483600 + 200;
    uint64_t v = 0;
    for (auto [type, want] : {std::pair{Q7T_ULINT, total}, {Q7T_LINT, total},
                              {Q7T_DINT, total & 0xFFFFFFFF}, {Q7T_UDINT, total & 0xFFFFFFFF}}) {
      EXPECT_TRUE(calls_.get(at, &v, type)) << "type " << type;
      EXPECT_EQ(v, want) << "type " << type;
    }
    Field(slot, input, "7");
    EXPECT_TRUE(calls_.stop(at));
    EXPECT_FALSE(calls_.state(at));
    Field(slot, input, "1000");  // stopped: not counted
    Run(2000);                   // the scans add nothing either
    EXPECT_TRUE(calls_.stop(at));
    EXPECT_EQ(calls_.count(at), total + 7);
  }
}

// A board pulled during a program pass: every read that fails its board check adds nothing
// (COUNTER_GET, COUNTER_STOP, the 8-channel scan), and once the board is back and configured
// again the count is whole and counts on.
TEST_F(CounterBoardCalls, ABoardPulledDuringAPassKeepsItsCount) {
  for (auto [slot, module] : {std::pair{kCnt8, 6361}, {kCnt3, 6183}}) {
    const CounterAt at{0, slot, module, 0};
    SCOPED_TRACE(Describe(at));
    ASSERT_TRUE(calls_.start(at));
    Field(slot, "add0", "100");
    ASSERT_EQ(calls_.count(at), 100u);
    sim_board_set_fault(slot, true, -1, false);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(calls_.count(at), 100u) << "call " << i;
    Cycle(2000);  // the board check finds it gone
    slot_cnt8_scan();
    sim_board_set_fault(slot, false, -1, false);
    Run(200);  // found again and configured
    EXPECT_EQ(calls_.count(at), 100u);
    Field(slot, "add0", "5");
    EXPECT_EQ(calls_.count(at), 105u);
    EXPECT_TRUE(calls_.stop(at));
  }
}

// A board pulled between two board checks: the 8-channel scan reads nothing from it.
TEST_F(CounterBoardCalls, TheEightChannelScanSkipsAPulledBoard) {
  const CounterAt at{0, kCnt8, 6361, 3};
  ASSERT_TRUE(calls_.start(at));
  Field(kCnt8, "add3", "40");
  Run(2000);
  ASSERT_EQ(Kept(kCnt8, 3), 40u);
  sim_board_set_fault(kCnt8, true, -1, false);
  host_set_tick(tick_ += 2000);
  slot_cnt8_scan();
  EXPECT_EQ(Kept(kCnt8, 3), 40u);
}

// The preset takes the VALUE's type: an unsigned type counts from its value, a signed one
// keeps its sign; the hardware channel is cleared and counting goes on from there.
TEST_F(CounterBoardCalls, ResetTakesThePresetByItsType) {
  const CounterAt at{0, kCnt8, 6361, 0};
  ASSERT_TRUE(calls_.start(at));
  Field(kCnt8, "add0", "500");
  struct Case {
    int type;
    uint64_t bits;
    uint64_t count;
  } cases[] = {
      {Q7T_USINT, 200, 200},
      {Q7T_SINT, 0xFF, ~0ull},  // -1
      {Q7T_INT, 0xFFFE, ~1ull},  // -2
      {Q7T_UINT, 0xFFFF, 0xFFFF},
      {Q7T_DINT, 0x80000000, 0xFFFFFFFF80000000ull},
      {Q7T_UDINT, 0xFFFFFFFF, 0xFFFFFFFFull},
      {Q7T_LINT, 0x123456789ull, 0x123456789ull},
      {Q7T_ULINT, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFF0ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    EXPECT_TRUE(calls_.reset(at, c.bits, c.type));
    EXPECT_EQ(calls_.count(at), c.count);
    EXPECT_EQ(ShownNumber(kCnt8, "count0"), 0) << "the hardware channel is cleared";
  }
  Field(kCnt8, "add0", "20");
  EXPECT_EQ(calls_.count(at), 0xFFFFFFFFFFFFFFF0ull + 20) << "across the 64-bit end";
  EXPECT_TRUE(calls_.state(at)) << "a reset leaves counting on";
}

// A call that names no usable counter answers FALSE and changes nothing: the count, its
// counting and VALUE stay.
TEST_F(CounterBoardCalls, CallsThatNameNoUsableCounter) {
  const CounterAt good{0, kCnt3, 6183, 0};
  ASSERT_TRUE(calls_.start(good));
  Field(kCnt3, "add0", "9");
  const CounterAt bad[] = {
      {1, kCnt3, 6183, 0},     // a board with a PORT
      {2, kCnt8, 6361, 0},
      {0, kCnt3, 6183, 3},     // the 3-channel board has counters 0..2
      {0, kCnt3, 6361, 0},     // the other board
      {0, kCnt8, 6183, 0},
      {0, kCnt8, 6361, 8},
      {0, kPairs, 6361, 4},    // the pair modes have counters 0..3
      {0, kDigital, 6361, 0},  // no counter board
      {0, 5, 6361, 0},         // a slot the controller has, empty
      {0, 6, 6183, 0},         // beyond the slot count
      {0, -1, 6183, 0},
      {0, kCnt3, 6184, 0},     // no such MODULE
      {0, kCnt3, 0, 0},
  };
  for (const CounterAt& at : bad) calls_.expect_refused(at);
  // VALUE types the functions do not take: GET only 32 and 64 bits, RESET no REAL.
  for (int type : {Q7T_SINT, Q7T_INT, Q7T_USINT, Q7T_UINT, Q7T_REAL}) {
    uint64_t v = 0;
    EXPECT_FALSE(calls_.get(good, &v, type)) << "type " << type;
  }
  EXPECT_FALSE(calls_.reset(good, 0, Q7T_REAL));
  EXPECT_TRUE(calls_.state(good));
  EXPECT_EQ(calls_.count(good), 9u);
}

}  // namespace

// The counter functions on the remote counter modules (a COM port), against the simulated
// module bus: the counts of the counting blocks by port, address, module and channel, presets,
// state and stop, and calls that name a frequency block, a block of another kind, a channel
// outside its range or a port or address without a block.
#include "tests/counters/counter_calls.h"
#include "tests/rmod/rmod_rig.h"

namespace {

class RemoteCalls : public RmodRig {};

// Counting blocks of the 94361 (four counters), the 4229 and the 4215 on COM1, and a frequency
// block of the 94596: through the functions by COM port, address, module and channel.
TEST_F(RemoteCalls, CountersOfTheCountingBlocks) {
  CounterCalls calls(b_);
  BlockVars c8 = DeclareTyped("D_94361_CNT4", "", "");
  BlockVars c3 = DeclareTyped("D_4229", "", "BBB");
  BlockVars c2 = DeclareTyped("D_4215_CNT", "BB", "");
  BlockVars f2 = DeclareTyped("D_94596_FREQ", "BB", "DD");
  Build();
  calls.use(db());
  Bus(1, "baud = 115200\naddr1 = 94361\naddr2 = 4229\naddr3 = 4215\naddr4 = 94596 mode=freq\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  SetD(c3.addr, 2);
  SetD(c2.addr, 3);
  SetD(f2.addr, 4);
  std::vector<BlockVars*> blocks{&c8, &c3, &c2, &f2};
  Start(blocks);
  ASSERT_TRUE(Cycles(blocks, [&] { return B(c8.ok) && B(c3.ok) && B(c2.ok) && B(f2.ok); }, 3000))
      << State(1);
  Cycles(blocks, [] { return false; }, 200, 10);

  struct Case {
    CounterAt at;
    std::string input;  // the module's input of the channel
  } cases[] = {{{1, 1, 94361, 3}, "addr1.add6"}, {{1, 2, 4229, 2}, "addr2.add2"},
               {{1, 3, 4215, 1}, "addr3.add1"}, {{1, 3, 94596, 0}, "addr3.add0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.at));
    EXPECT_FALSE(calls.state(c.at));
    Key(1, c.input, "40");  // stopped: not counted
    Cycles(blocks, [] { return false; }, 500, 10);  // a whole pass of the port
    EXPECT_TRUE(calls.start(c.at));
    EXPECT_TRUE(calls.start(c.at));
    EXPECT_TRUE(calls.state(c.at));
    Key(1, c.input, "7");
    EXPECT_TRUE(Cycles(blocks, [&] { return calls.count(c.at) == 7; }, 1000, 10))
        << calls.count(c.at);
    EXPECT_TRUE(calls.reset(c.at, 0xFFFF, Q7T_UINT));
    Key(1, c.input, "1");
    EXPECT_TRUE(Cycles(blocks, [&] { return calls.count(c.at) == 0x10000; }, 1000, 10))
        << calls.count(c.at);
    EXPECT_TRUE(calls.stop(c.at));
    EXPECT_FALSE(calls.state(c.at));
    Key(1, c.input, "3");
    Cycles(blocks, [] { return false; }, 500, 10);  // a whole pass of the port
    EXPECT_EQ(calls.count(c.at), 0x10000u) << "stopped";
  }

  const CounterAt bad[] = {
      {1, 4, 94596, 0},  // a frequency block is no counter
      {1, 2, 4215, 0},   // a module of another kind at that address
      {1, 1, 4229, 0},
      {1, 3, 4229, 0},
      {1, 2, 4229, 3},   // channels 0..2
      {1, 3, 4215, 2},   // channels 0..1
      {1, 1, 94361, 4},  // the four counters of D_94361_CNT4 are 0..3
      {1, 1, 94361, 7},
      {1, 1, 94361, 8},
      {1, 5, 4215, 0},   // no block for that address
      {1, 0, 4215, 0},
      {1, 256, 4215, 0},
      {2, 3, 4215, 0},   // a port without a table
      {0, 3, 4215, 0},
      {1, 1, 6361, 0},   // boards only with PORT 0
  };
  for (const CounterAt& at : bad) calls.expect_refused(at);
}

}  // namespace

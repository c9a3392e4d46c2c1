// The counter functions on the slot serial-bus counter modules (PORT 0), against the
// simulated modules: start TRUE then FALSE, counts across the module's wrap, presets, state
// and stop, and calls that name a slot without a module, a module of the other product or a
// channel outside its range.
#include "platform/io/sbus/sbus_engine.h"
#include "tests/counters/counter_calls.h"
#include "tests/sbus/sbus_rig.h"

namespace {

bool Read(SbusRig& rig, int slot) {
  const SbusModule* m = rig.module(slot);
  return m && m->status == (SBUS_FOUND | SBUS_DATA_VALID);
}

// The 8-channel module with four counters (counter n is its input 2n) in slot 3 and the
// 2-channel module counting in slot 4.
TEST(SlotModuleCalls, CountersOfBothModules) {
  SbusRig rig("slot3 = 94361\nslot4 = 94596\n");
  CounterCalls calls(rig.builder());
  rig.start({{0x94361FE, 3, rig.b_index(0), 8, 0, {0, 0, 0, 0x54, 0x54, 0x54, 0x54}},
             {0x94596FE, 4, rig.b_index(8), 8, 0, {}}});
  rig.cycle(true);
  calls.use(rig.app().db());
  for (int t = 0; t < 2000 && !(Read(rig, 3) && Read(rig, 4)); t += 2) rig.run(2);
  ASSERT_TRUE(Read(rig, 3) && Read(rig, 4));

  struct Case {
    CounterAt at;
    int input;      // the module's input of counter channel 1
    uint64_t wrap;  // what its wrap from 0xFFFFFFF0 to 0x10 adds
  } cases[] = {{{0, 3, 94361, 1}, 2, 0x20}, {{0, 4, 94596, 1}, 1, 0x1F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.at));
    const int slot = c.at.pos;
    const std::string input = std::to_string(c.input);
    SbusField(slot, "count" + input, "0xFFFFFFF0");
    rig.run(50);
    EXPECT_FALSE(calls.state(c.at));
    EXPECT_TRUE(calls.start(c.at));
    EXPECT_FALSE(calls.start(c.at)) << "counting already";
    EXPECT_TRUE(calls.state(c.at));
    SbusField(slot, "count" + input, "0x10");
    rig.run(50);
    EXPECT_EQ(calls.count(c.at), c.wrap);
    uint64_t v = 0;
    EXPECT_TRUE(calls.get(c.at, &v, Q7T_DINT));
    EXPECT_EQ(v, c.wrap);

    EXPECT_TRUE(calls.reset(c.at, uint64_t(-5), Q7T_DINT));
    EXPECT_EQ(calls.count(c.at), uint64_t(-5));
    EXPECT_TRUE(calls.get(c.at, &v, Q7T_UDINT));
    EXPECT_EQ(v, 0xFFFFFFFBu);
    SbusField(slot, "count" + input, "0x15");
    rig.run(50);
    EXPECT_EQ(calls.count(c.at), 0u) << "the preset counts on";

    EXPECT_TRUE(calls.stop(c.at));
    EXPECT_FALSE(calls.state(c.at));
    EXPECT_TRUE(calls.stop(c.at)) << "not counting: TRUE all the same";
    EXPECT_TRUE(calls.start(c.at));
  }
  EXPECT_EQ(calls.count({0, 3, 94361, 0}), 0u) << "never started";

  const CounterAt bad[] = {
      {0, 5, 94361, 0},  // a slot without a module
      {0, 5, 94596, 0},
      {0, 3, 94596, 0},  // a module of the other product
      {0, 4, 94361, 0},
      {0, 3, 94361, 4},  // four counters: 0..3
      {0, 4, 94596, 2},
      {0, 8, 94361, 0},
      {0, -1, 94596, 0},
      {0, 3, 4229, 0},   // remote modules only
      {0, 4, 4215, 0},
  };
  for (const CounterAt& at : bad) calls.expect_refused(at);
}

}  // namespace

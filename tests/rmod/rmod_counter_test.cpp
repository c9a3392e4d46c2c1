// The counter and frequency remote-module blocks against counter module models, and the
// counter services over their counts: counts accumulated across the module's 32-bit wrap,
// only while a channel is enabled, across short breaks but not long ones; the counter map
// emptied at the relink and the stop and rebuilt with the counts kept; EN and another kind
// zeroing them; frequencies and the modules' digital sides.
#include <gtest/gtest.h>

#include <algorithm>

#include "fblib/rmod_counter.h"
#include "tests/rmod/rmod_rig.h"

namespace {

class RmodCounter : public RmodRig {
 protected:
  // The count of a remote counter module's channel; -1 when the services refuse it.
  int64_t Count(int port, int address, int module, int channel, bool* counting = nullptr) {
    uint64_t v = 0;
    if (!rmod_cnt_value(port, address, module, channel, &v, counting)) return -1;
    return int64_t(v);
  }
  // Cycles for `ms` of held time, in steps of 10 ms.
  void Run(std::vector<BlockVars*> blocks, uint32_t ms) {
    Cycles(blocks, [] { return false; }, ms, 10);
  }
  using RmodRig::Run;
};

// Readings 0xFFFFFFF0 then 0x10 add 32; the first reading after registration adds nothing;
// a channel counts only while enabled, and pulses from while it was not are never added;
// a preset goes on counting.
TEST_F(RmodCounter, CountsAcrossTheWrapOnlyWhileEnabled) {
  BlockVars cnt = DeclareTyped("D_94361_CNT8", "", "");
  Build();
  Bus(1, "baud = 115200\naddr1 = 94361 cnt0=0xFFFFFFF0 cnt1=100\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  Start({&cnt});
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 2000));
  Run({&cnt}, 200);
  EXPECT_TRUE(Has(Heard(1), "@01SC00")) << "put into counting before it is read";
  EXPECT_NE(State(1).find("addr1.mode = count"), std::string::npos) << State(1);
  bool counting = true;
  EXPECT_EQ(Count(1, 1, 94361, 0, &counting), 0) << "the first reading adds nothing";
  EXPECT_FALSE(counting) << "a new block's channels start stopped";

  Key(1, "addr1.add1", "50");
  Run({&cnt}, 200);
  EXPECT_EQ(Count(1, 1, 94361, 1), 0);
  ASSERT_TRUE(rmod_cnt_start(1, 1, 94361, 0));
  ASSERT_TRUE(rmod_cnt_start(1, 1, 94361, 1));
  Key(1, "addr1.add0", "32");  // the module's counter wraps to 0x10
  Key(1, "addr1.add1", "7");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 94361, 0) == 32; }, 1000, 10))
      << Count(1, 1, 94361, 0) << "\n" << State(1);
  EXPECT_EQ(Count(1, 1, 94361, 1, &counting), 7) << "not the 50 from while it was stopped";
  EXPECT_TRUE(counting);

  ASSERT_TRUE(rmod_cnt_stop(1, 1, 94361, 1));
  ASSERT_TRUE(rmod_cnt_preset(1, 1, 94361, 0, 1000));
  Key(1, "addr1.add0", "1");
  Key(1, "addr1.add1", "5");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 94361, 0) == 1001; }, 1000, 10));
  EXPECT_EQ(Count(1, 1, 94361, 1, &counting), 7);
  EXPECT_FALSE(counting);
}

// Each channel of each counting block counts its own module counter, in every pass: the
// 4-counter block's channels take the module's counters 0, 2, 4 and 6, the others one
// counter each, every reading asked for again after the first pass.
TEST_F(RmodCounter, EachChannelCountsItsOwnModuleCounter) {
  struct Case {
    const char* block;
    const char* sent;  // the block's inputs after ADDR
    const char* read;  // its outputs after OK
    const char* product;
    int module;                // the MODULE of the counter functions
    std::vector<int> counter;  // the module counter each channel takes
    int inputs;                // the module's counters
  };
  const Case cases[] = {
      {"D_94361_CNT4", "", "", "94361", 94361, {0, 2, 4, 6}, 8},
      {"D_94361_CNT8", "", "", "94361", 94361, {0, 1, 2, 3, 4, 5, 6, 7}, 8},
      {"D_4215_CNT", "BB", "", "4215", 4215, {0, 1}, 2},
      {"D_94596_CNT", "BB", "", "94596", 94596, {0, 1}, 2},
      {"D_4229", "", "BBB", "4229", 4229, {0, 1, 2}, 3},
  };
  std::vector<BlockVars> v;
  std::string config = "baud = 115200\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    v.push_back(DeclareTyped(cases[i].block, cases[i].sent, cases[i].read));
    config += "addr" + std::to_string(i + 1) + " = " + cases[i].product + "\n";
  }
  Build();
  Bus(1, config);
  ASSERT_EQ(Table({1, 115200}), 1);
  std::vector<BlockVars*> all;
  for (size_t i = 0; i < v.size(); ++i) {
    SetD(v[i].addr, int32_t(i + 1));
    all.push_back(&v[i]);
  }
  Start(all);
  ASSERT_TRUE(Cycles(all, [&] {
    return std::all_of(all.begin(), all.end(), [&](BlockVars* b) { return B(b->ok); });
  }, 3000)) << State(1);
  Run(all, 200);
  for (size_t i = 0; i < v.size(); ++i)
    for (int ch = 0; ch < int(cases[i].counter.size()); ++ch)
      ASSERT_TRUE(rmod_cnt_start(1, int(i + 1), cases[i].module, ch));
  // Module counter k gets 1 << k pulses, twice, so that every channel's count tells which
  // counter it took and that it was read again.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < v.size(); ++i)
      for (int k = 0; k < cases[i].inputs; ++k)
        Key(1, "addr" + std::to_string(i + 1) + ".add" + std::to_string(k),
            std::to_string(1 << k));
    Run(all, 300);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(cases[i].block);
    for (int ch = 0; ch < int(cases[i].counter.size()); ++ch)
      EXPECT_EQ(Count(1, int(i + 1), cases[i].module, ch), 2 << cases[i].counter[size_t(ch)])
          << "channel " << ch;
  }
}

// A break shorter than 2 s loses no pulses; after a longer one counting resumes from the
// new reading.
TEST_F(RmodCounter, ShortBreaksLoseNothingLongOnesResume) {
  BlockVars cnt = DeclareTyped("D_4215_CNT", "BB", "");
  Build();
  Bus(1, "baud = 115200\naddr1 = 4215\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  Start({&cnt});
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 2000));
  ASSERT_TRUE(rmod_cnt_start(1, 1, 4215, 0));
  Key(1, "addr1.add0", "5");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 4215, 0) == 5; }, 1000, 10));

  Key(1, "addr1.fault", "silent");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return !B(cnt.ok); }, 2000, 10));
  Key(1, "addr1.add0", "10");
  Key(1, "addr1.fault", "none");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 1900, 10)) << "back within 2 s";
  Run({&cnt}, 100);
  EXPECT_EQ(Count(1, 1, 4215, 0), 15) << "the pulses of the short break are counted";

  Key(1, "addr1.fault", "silent");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return !B(cnt.ok); }, 2000, 10));
  Key(1, "addr1.add0", "20");
  Run({&cnt}, 2500);
  Key(1, "addr1.fault", "none");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 3000, 10));
  Run({&cnt}, 100);
  EXPECT_EQ(Count(1, 1, 4215, 0), 15) << "not the pulses of the long break";
  Key(1, "addr1.add0", "3");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 4215, 0) == 18; }, 1000, 10));
}

// The map is emptied by the relink and rebuilt by the relink cycle with the counts kept; a
// block of another kind on the instance starts from zero; EN falling zeroes the counts, and
// the pulses while it was FALSE are not counted when it comes back within 2 s; a changed
// ADDR moves the block in the map; the stop empties the map. The services refuse what is not a counting block of the module asked.
TEST_F(RmodCounter, TheCounterMapAcrossRelinkEnableAndStop) {
  BlockVars cnt = DeclareTyped("D_94361_CNT8", "", "");
  Build();
  Bus(1, "baud = 115200\naddr1 = 94361\naddr2 = 94361 cnt0=1000000\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  Start({&cnt});
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 2000));
  Run({&cnt}, 100);
  ASSERT_TRUE(rmod_cnt_start(1, 1, 94361, 0));
  Key(1, "addr1.add0", "5");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 94361, 0) == 5; }, 1000, 10));
  for (auto [port, address, module, channel] :
       {std::tuple{1, 1, 6361, 0}, {1, 1, 94361, 8}, {2, 1, 94361, 0}, {1, 1, 4229, 0},
        {1, 1, 4215, 0}, {1, 0, 94361, 0}, {1, 2, 94361, 0}})
    EXPECT_FALSE(rmod_cnt_usable(port, address, module, channel))
        << port << " " << address << " " << module << " " << channel;

  rmod_relink();
  EXPECT_FALSE(rmod_cnt_usable(1, 1, 94361, 0)) << "the relink empties the map";
  RelinkCycle([&] { Run(cnt); });
  EXPECT_EQ(Count(1, 1, 94361, 0), 5) << "the same block keeps its counts";
  Key(1, "addr1.add0", "2");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 94361, 0) == 7; }, 2000, 10))
      << "counting goes on, with no pulse lost";

  SetB(cnt.en, false);
  Run(cnt);
  EXPECT_EQ(Count(1, 1, 94361, 0), 0) << "EN FALSE zeroes the counts";
  Key(1, "addr1.add0", "9");
  Run({&cnt}, 500);
  SetB(cnt.en, true);
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 2000, 10));
  Run({&cnt}, 200);
  EXPECT_EQ(Count(1, 1, 94361, 0), 0) << "not the pulses from while EN was FALSE";
  Key(1, "addr1.add0", "1");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 94361, 0) == 1; }, 1000, 10));

  rmod_relink();
  cnt.name = "D_94361_CNT4";  // the on-line change put another block kind there
  RelinkCycle([&] { Run(cnt); });
  bool counting = true;
  EXPECT_EQ(Count(1, 1, 94361, 0, &counting), 0);
  EXPECT_FALSE(counting) << "another kind starts anew";
  Run({&cnt}, 200);

  // ADDR changed in the run: the block and its counts move to the module it now names, and
  // that module's counter is taken as it stands.
  ASSERT_TRUE(rmod_cnt_start(1, 1, 94361, 0));
  ASSERT_TRUE(rmod_cnt_preset(1, 1, 94361, 0, 40));
  SetD(cnt.addr, 2);
  ASSERT_TRUE(Cycles({&cnt}, [&] { return rmod_cnt_usable(1, 2, 94361, 0) && B(cnt.ok); }, 2000,
                     10));
  EXPECT_FALSE(rmod_cnt_usable(1, 1, 94361, 0));
  Run({&cnt}, 200);
  EXPECT_EQ(Count(1, 2, 94361, 0), 40);
  Key(1, "addr2.add0", "2");
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 2, 94361, 0) == 42; }, 1000, 10));

  rmod_close_tables();
  EXPECT_FALSE(rmod_cnt_usable(1, 2, 94361, 0)) << "the stop empties the map";
}

// Frequencies as the modules report them (not in the counter map), the 4229's counters and
// digital inputs, and the digital outputs of the 2-channel module.
TEST_F(RmodCounter, FrequenciesAndDigitalSides) {
  BlockVars f8 = DeclareTyped("D_94361_FREQ", "", "DDDDDDDD");
  BlockVars f2 = DeclareTyped("D_4215_FREQ", "BB", "DD");
  BlockVars c3 = DeclareTyped("D_4229", "", "BBB");
  Build();
  Bus(1,
      "baud = 115200\n"
      "addr1 = 94361 freq0=1234 freq7=0x80000001\n"
      "addr2 = 4215 mode=freq freq1=50\n"
      "addr3 = 4229 di=5\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  SetD(f2.addr, 2);
  SetD(c3.addr, 3);
  SetB(f2.outs[0], true);
  Start({&f8, &f2, &c3});
  ASSERT_TRUE(Cycles({&f8, &f2, &c3}, [&] {
    return B(f8.ok) && B(f2.ok) && B(c3.ok) && D(f8.ins[0]) == 1234 && D(f2.ins[1]) == 50;
  }, 3000)) << State(1);
  EXPECT_EQ(D(f8.ins[7]), int32_t(0x80000001u));
  EXPECT_EQ(D(f8.ins[1]), 0);
  EXPECT_FALSE(rmod_cnt_usable(1, 1, 94361, 0)) << "a frequency block is no counter";
  EXPECT_FALSE(rmod_cnt_usable(1, 2, 4215, 0));
  EXPECT_NE(State(1).find("addr2.do = 0x1"), std::string::npos) << State(1);
  EXPECT_TRUE(Has(Heard(1), "@02DO01"));
  EXPECT_TRUE(B(c3.ins[0]));
  EXPECT_FALSE(B(c3.ins[1]));
  EXPECT_TRUE(B(c3.ins[2]));
  // The second frequency is asked for in every pass, as the first is.
  Key(1, "addr2.freq1", "70");
  ASSERT_TRUE(Cycles({&f8, &f2, &c3}, [&] { return D(f2.ins[1]) == 70; }, 1000)) << State(1);

  ASSERT_TRUE(rmod_cnt_start(1, 3, 4229, 2));
  Key(1, "addr3.add2", "4");
  Key(1, "addr3.add1", "4");
  ASSERT_TRUE(Cycles({&f8, &f2, &c3}, [&] { return Count(1, 3, 4229, 2) == 4; }, 1000, 10));
  EXPECT_EQ(Count(1, 3, 4229, 1), 0) << "channel 1 is not enabled";
  EXPECT_EQ(Count(1, 3, 4229, 3), -1);
  // EN falling: OK, frequencies and inputs FALSE and 0.
  SetB(f8.en, false);
  SetB(c3.en, false);
  Run(f8);
  Run(c3);
  EXPECT_FALSE(B(f8.ok));
  EXPECT_EQ(D(f8.ins[0]), 0);
  EXPECT_FALSE(B(c3.ins[0]));
}

// A reading that is not eight hexadecimal digits is never added to a count.
TEST_F(RmodCounter, AGarbledReadingIsNotCounted) {
  BlockVars cnt = DeclareTyped("D_94596_CNT", "BB", "");
  Build();
  RmodBusDevice& bus = Bus(1, "baud = 115200\n");
  ScriptModule* m = AttachScript(bus, 1);
  m->replies = {{"$F", "!01V2.3"}, {"#0", ">00000010"}, {"#1", ">00000000"}, {"@DO00", "!01"}};
  ASSERT_EQ(Table({1, 115200}), 1);
  Start({&cnt});
  ASSERT_TRUE(Cycles({&cnt}, [&] { return B(cnt.ok); }, 2000));
  Run({&cnt}, 100);
  ASSERT_TRUE(rmod_cnt_start(1, 1, 94596, 0));
  bus.with_bus([&](RmodBus&) { m->replies["#0"] = ">0000ZZ20"; });
  Run({&cnt}, 200);
  EXPECT_EQ(Count(1, 1, 94596, 0), 0);
  bus.with_bus([&](RmodBus&) { m->replies["#0"] = ">00000030"; });
  ASSERT_TRUE(Cycles({&cnt}, [&] { return Count(1, 1, 94596, 0) == 0x20; }, 1000, 10));
}

}  // namespace

// The analog remote-module blocks, called as the interpreter calls them, against analog
// module models on a simulated bus: the ranges read from each module, the readings scaled by
// them, the output commands byte for byte and what the modules hold, outputs sent when they
// change and at the refresh, the digital sides of the mixed modules, and a module whose
// ranges cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/rmod/rmod_rig.h"

namespace {

class RmodAnalog : public RmodRig {
 protected:
  // A value of the bus's state ("addr2.ao0"); NaN while it is not shown.
  double StateOf(int port, const std::string& key) {
    const std::string s = State(port);
    const size_t at = s.find(key + " = ");
    return at == std::string::npos ? std::nan("") : std::strtod(s.c_str() + at + key.size() + 3, nullptr);
  }
  bool AllOk(const std::vector<BlockVars*>& blocks) {
    return std::all_of(blocks.begin(), blocks.end(), [&](BlockVars* b) { return B(b->ok); });
  }
  std::vector<BlockVars*> All(std::vector<BlockVars>& v) {
    std::vector<BlockVars*> p;
    for (BlockVars& b : v) p.push_back(&b);
    return p;
  }
};

// Each way of reading the ranges (one type code, channel by channel, 20 channels in two
// groups, a first query answered '?'), and the readings scaled by the ranges read:
// voltages, a thermocouple in Celsius and in Fahrenheit, a resistance thermometer.
TEST_F(RmodAnalog, InputsScaledByTheRangesTheModulesReport) {
  struct Case {
    const char* block;
    const char* module;  // product and keys
    int channels;
    int32_t unit;        // -1: the block has no UNIT
    std::vector<std::string> queries;
    std::vector<std::pair<int, double>> want;  // channel, value
    double tolerance;
  };
  std::vector<std::string> k20;
  for (int c = 0; c < 20; ++c) {
    char q[32];  // room for any two ints, so the text is never cut
    std::snprintf(q, sizeof q, "$048C%d%X", c / 16, c % 16);
    k20.push_back(q);
  }
  std::vector<std::string> a08 = {"$058CF"};
  for (int c = 0; c < 8; ++c) a08.push_back("$058C" + std::to_string(c));
  const Case cases[] = {
      {"D_4362", "4362 range=8 ai0=5 ai7=-10", 8, -1, {"$012"}, {{0, 4.99999857}, {7, -10.0}}, 1e-6},
      {"D_4293", "4293 range0=14 ai0=23.19 range1=8 ai1=2.5", 6, -1,
       {"$028C0", "$028C1", "$028C2", "$028C3", "$028C4", "$028C5"},
       {{0, 23.194}, {1, 2.5}, {2, 0.0}}, 1e-3},
      {"D_4539S", "4539S range=14 ai0=23.19", 8, 2, {"$038C0", "$038C7"}, {{0, 73.749}}, 1e-3},
      {"D_4362K_20", "4362K_20 range=8 ai19=-5 range13=9 ai13=1", 20, -1, k20,
       {{19, -5.0}, {13, 1.0}}, 2e-4},
      {"D_94362A_08", "94362A_08 range=8 ai3=1", 8, -1, a08, {{3, 1.0}}, 2e-4},
      {"D_4235", "4235 range=33 ai0=50", 1, 2, {"$062"}, {{0, 122.0}}, 1e-2},
      // The counts at both ends: full scale of a voltage range, and the broken-sensor mark
      // of a temperature range.
      {"D_4293", "4293 range=8 range2=14 range3=14 raw0=0x7FFF raw1=0x8000 raw2=0x7FFF "
                 "raw3=0x8000 raw4=0x7FFE raw5=0xC000",
       6, -1, {"$078C2"},
       {{0, 10.0}, {1, -10.0}, {2, 9999.9f}, {3, 9999.9f}, {4, 32766.0f * 0.000305175694f},
        {5, -16384.0f * 0.000305175694f}},
       1e-5},
  };
  std::string config = "baud = 115200\n";
  std::vector<BlockVars> v;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    config += "addr" + std::to_string(i + 1) + " = " + c.module + "\n";
    v.push_back(DeclareTyped(c.block, c.unit >= 0 ? "D" : "", std::string(size_t(c.channels), 'R')));
  }
  Build();
  Bus(1, config);
  ASSERT_EQ(Table({1, 115200}), 1);
  for (size_t i = 0; i < v.size(); ++i) {
    SetD(v[i].addr, int32_t(i + 1));
    if (cases[i].unit >= 0) SetD(v[i].outs[0], cases[i].unit);
  }
  Start(All(v));
  ASSERT_TRUE(Cycles(All(v), [&] {
    return AllOk(All(v)) && std::abs(R(v[0].ins[0]) - 5.0f) < 1e-3 &&
           std::abs(R(v[3].ins[13]) - 1.0f) < 1e-3 && std::abs(R(v[5].ins[0]) - 122.0f) < 0.1 &&
           R(v[6].ins[5]) != 0.0f;
  }, 5000)) << State(1);
  const std::vector<std::string> heard = Heard(1);
  for (size_t i = 0; i < v.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.block);
    for (const std::string& q : c.queries) EXPECT_TRUE(Has(heard, q)) << q;
    for (auto [channel, value] : c.want)
      EXPECT_NEAR(R(v[i].ins[size_t(channel)]), value, c.tolerance) << "channel " << channel;
  }
  EXPECT_EQ(R(v[0].ins[0]), 4.99999857f) << "exactly the module's counts scaled";
  EXPECT_FALSE(Has(heard, "~010")) << "input modules take no part in the status sweep";
}

// Every output family's commands as the modules hear them, and what the modules hold: each
// value held to the channel's range (a value that is no number gives the range's low end).
TEST_F(RmodAnalog, OutputCommandsByteForByte) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* block;
    const char* module;
    std::vector<float> values;
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, double>> held;  // state key, value
  };
  const Case cases[] = {
      {"D_94452T", "94452T range3=3", {4.5f, 12.0f, nan, -3.2f, 0, 0, 0, -1.0f},
       {"#010+04.500", "#011+10.000", "#012+00.000", "#013-03.200", "#017+00.000"},
       {{"ao0", 4.5}, {"ao1", 10.0}, {"ao3", -3.2}}},
      {"D_94452M_20V", "94452M_20V", {15.0f, 0, 0, 0, 0, 0, 0, 25.0f},
       {"#020+15.000", "#027+20.000"}, {{"ao0", 15.0}, {"ao7", 20.0}}},
      {"D_94395T_OPW", "94395T_OPW ow=5", {1.25f, 0, 0, 0}, {"#030+01.250", "$03B"},
       {{"ao0", 1.25}}},
      {"D_4395", "4395 range=0x31", {2.0f, 12.5f, 0, 0}, {"#040+04.000", "#041+12.500"},
       {{"ao1", 12.5}}},
      {"D_4246", "4246", {12.5f}, {"#0510.000"}, {{"ao0", 10.0}}},
      {"D_4246", "4246 range=0x33", {7.0f}, {"#0600.000"}, {{"ao0", 0.0}}},
      {"D_4513", "4513 range0=0", {3.25f, 15.0f}, {"#07003.250", "#07110.000"},
       {{"ao0", 3.25}, {"ao1", 10.0}}},
      {"D_94164N", "94164N", {3.2f, -1.0f}, {"#08051EB", "#0810000"}, {{"ao0", 3.2}}},
      // The four-output module with digital inputs reads its range as the plain one does.
      {"D_4395S", "4395S range=0x33", {2.5f, -12.0f, 0, 0},
       {"$092", "#090+02.500", "#091-10.000"}, {{"ao0", 2.5}, {"ao1", -10.0}}},
  };
  std::string config = "baud = 115200\n";
  std::vector<BlockVars> v;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    config += "addr" + std::to_string(i + 1) + " = " + c.module + "\n";
    const std::string block = c.block;
    const bool mf = block == "D_94164N";
    v.push_back(DeclareTyped(c.block, mf ? "RRBB" : std::string(c.values.size(), 'R'),
                             mf                       ? "RRRRRRBB"
                             : block == "D_94395T_OPW" ? "BBBB"
                             : block == "D_4395S"      ? "BBBBB"
                                                       : ""));
  }
  Build();
  Bus(1, config);
  ASSERT_EQ(Table({1, 115200}), 1);
  for (size_t i = 0; i < v.size(); ++i) {
    SetD(v[i].addr, int32_t(i + 1));
    for (size_t k = 0; k < cases[i].values.size(); ++k) SetR(v[i].outs[k], cases[i].values[k]);
  }
  Start(All(v));
  ASSERT_TRUE(Cycles(All(v), [&] {
    return AllOk(All(v)) && std::abs(StateOf(1, "addr8.ao0") - 3.2) < 1e-3 &&
           std::abs(StateOf(1, "addr7.ao1") - 10.0) < 1e-3 &&
           std::abs(StateOf(1, "addr9.ao1") + 10.0) < 1e-3;
  }, 5000)) << State(1);
  Cycles(All(v), [] { return false; }, 100);
  const std::vector<std::string> heard = Heard(1);
  for (size_t i = 0; i < v.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.block);
    for (const std::string& r : c.requests) EXPECT_TRUE(Has(heard, r)) << r;
    for (auto [key, value] : c.held)
      EXPECT_NEAR(StateOf(1, "addr" + std::to_string(i + 1) + "." + key), value, 1e-3) << key;
  }
  // The open-wire bits of channels 0 and 2.
  EXPECT_TRUE(B(v[2].ins[0]));
  EXPECT_FALSE(B(v[2].ins[1]));
  EXPECT_TRUE(B(v[2].ins[2]));
  EXPECT_TRUE(Has(heard, "~010")) << "output modules take part in the status sweep";
}

// After the first writes, the first channel goes out in every pass and the others only when
// they change, until the refresh of the 1000th cycle writes them all again.
TEST_F(RmodAnalog, OutputsGoOutWhenChangedAndAtTheRefresh) {
  BlockVars out = DeclareTyped("D_94395T", "RRRR", "");
  Build();
  Bus(1, "baud = 115200\naddr1 = 94395T\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  for (int c = 0; c < 4; ++c) SetR(out.outs[size_t(c)], 1.0f + float(c));
  Start({&out});
  ASSERT_TRUE(Cycles({&out}, [&] { return std::abs(StateOf(1, "addr1.ao3") - 4.0) < 1e-6; },
                     2000));
  Heard(1);
  int cycles = 0;
  Cycles({&out}, [&] { return ++cycles >= 200; }, 100000);
  std::vector<std::string> heard = Heard(1);
  EXPECT_GE(std::count(heard.begin(), heard.end(), "#010+01.000"), 10);
  EXPECT_FALSE(Has(heard, "#011+02.000"));
  EXPECT_FALSE(Has(heard, "#013+04.000"));

  SetR(out.outs[2], 7.5f);
  Cycles({&out}, [&] { return std::abs(StateOf(1, "addr1.ao2") - 7.5) < 1e-6; }, 1000);
  heard = Heard(1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "#012+07.500"), 1);
  EXPECT_FALSE(Has(heard, "#013+04.000"));
  // The refresh: within the next 1000 cycles every channel once more.
  cycles = 0;
  Cycles({&out}, [&] { return ++cycles >= 1000; }, 100000);
  heard = Heard(1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "#011+02.000"), 1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "#013+04.000"), 1);
}

// The digital sides and the excitation of the mixed modules: outputs as the modules take
// them, inputs from the replies, and readings beside them.
TEST_F(RmodAnalog, MixedModules) {
  std::vector<BlockVars> v;
  v.push_back(DeclareTyped("D_4326", "DBBBBBB", "RRRRRRRR"));
  v.push_back(DeclareTyped("D_94164N", "RRBB", "RRRRRRBB"));
  v.push_back(DeclareTyped("D_94354", "RBB", "RRBB"));
  v.push_back(DeclareTyped("D_4354", "RBBBB", "RRB"));
  v.push_back(DeclareTyped("D_4519", "BB", "RB"));
  v.push_back(DeclareTyped("D_4395S", "RRRR", "BBBBB"));
  v.push_back(DeclareTyped("D_4462", "DBB", "RB"));
  v.push_back(DeclareTyped("D_4519_V2", "", "R"));
  Build();
  Bus(1,
      "baud = 115200\n"
      "addr1 = 4326 range=8 ai2=-2.5\n"
      "addr2 = 94164N range0=9 ai0=2.5 di=2\n"
      "addr3 = 94354 range=1 ai1=0.025 di=1\n"
      "addr4 = 4354 range=1 ai0=-0.01 di=1\n"
      "addr5 = 4519 range=8 ai0=7.5 di=1\n"
      "addr6 = 4395S di=0x15\n"
      "addr7 = 4462 range=14 ai0=23.19\n"
      "addr8 = 4519_V2 range=26 ai0=10\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  for (size_t i = 0; i < v.size(); ++i) SetD(v[i].addr, int32_t(i + 1));
  const int dout4326[6] = {1, 0, 1, 1, 0, 1};  // 0x2D
  for (int i = 0; i < 6; ++i) SetB(v[0].outs[size_t(1 + i)], dout4326[i]);
  SetB(v[1].outs[2], true);
  SetB(v[1].outs[3], true);
  SetR(v[2].outs[0], 5.0f);
  SetB(v[2].outs[1], true);
  SetR(v[3].outs[0], 12.0f);
  SetB(v[3].outs[2], true);
  SetB(v[3].outs[3], true);
  SetB(v[4].outs[0], true);
  SetD(v[6].outs[0], 2);
  SetB(v[6].outs[1], true);
  Start(All(v));
  ASSERT_TRUE(Cycles(All(v), [&] {
    return AllOk(All(v)) && StateOf(1, "addr4.do") == 6 && StateOf(1, "addr3.exc") == 5.0 &&
           std::abs(R(v[7].ins[0]) - 10.0f) < 1e-3;
  }, 5000)) << State(1);
  Cycles(All(v), [] { return false; }, 100);
  const std::vector<std::string> heard = Heard(1);
  for (const char* r : {"@01DO2D", "@02DO03", "$037+05.000", "@03DO01", "@04DO02", "@04DO11",
                        "$047+10.000", "@05DO01", "@02DI", "@06"})
    EXPECT_TRUE(Has(heard, r)) << r;
  EXPECT_FALSE(std::any_of(heard.begin(), heard.end(),
                           [](const std::string& r) { return r.rfind("@07", 0) == 0; }))
      << "a 4462 module gets its analog reading only";
  EXPECT_EQ(StateOf(1, "addr1.do"), 0x2D);
  EXPECT_EQ(StateOf(1, "addr2.do"), 3);
  EXPECT_EQ(StateOf(1, "addr5.do"), 1);
  EXPECT_NEAR(R(v[0].ins[2]), -2.5, 1e-3);
  EXPECT_NEAR(R(v[1].ins[0]), 2.5, 1e-3);
  EXPECT_FALSE(B(v[1].ins[6]));
  EXPECT_TRUE(B(v[1].ins[7]));
  EXPECT_NEAR(R(v[2].ins[1]), 0.025, 1e-5);
  EXPECT_TRUE(B(v[2].ins[2]));
  EXPECT_NEAR(R(v[3].ins[0]), -0.01, 1e-5);
  EXPECT_TRUE(B(v[3].ins[2]));
  EXPECT_NEAR(R(v[4].ins[0]), 7.5, 1e-3);
  EXPECT_TRUE(B(v[4].ins[1]));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(B(v[5].ins[size_t(i)]), (0x15 >> i) & 1) << "DI" << i;
  EXPECT_NEAR(R(v[6].ins[0]), 73.749, 1e-3) << "UNIT 2: Fahrenheit";
  EXPECT_FALSE(B(v[6].ins[1])) << "its digital input is never read";
}

// Readings and outputs wait for the module's ranges: a module that does not answer the
// query never gives readings and gets no output, one whose name is another's is not taken;
// EN falling clears OK and the readings.
TEST_F(RmodAnalog, NothingIsExchangedBeforeTheRangesAreRead) {
  BlockVars in = DeclareTyped("D_4362", "", "RRRRRRRR");
  BlockVars named = DeclareTyped("D_94452M", "RRRRRRRR", "");
  BlockVars good = DeclareTyped("D_4619", "D", "RRR");
  Build();
  RmodBusDevice& bus = Bus(1, "baud = 115200\naddr2 = 94452M name=94452T\naddr3 = 4619 ai1=-1\n");
  ScriptModule* m = AttachScript(bus, 1);
  m->replies["$2"] = "";             // the range query goes unanswered
  m->replies["#"] = ">4000400040004000400040004000400040004000";
  ASSERT_EQ(Table({1, 115200}), 1);
  SetD(named.addr, 2);
  SetD(good.addr, 3);
  SetR(named.outs[0], 5.0f);
  Start({&in, &named, &good});
  ASSERT_TRUE(Cycles({&in, &named, &good}, [&] { return B(good.ok); }, 2000));
  EXPECT_NEAR(R(good.ins[1]), -1.0, 1e-3);
  Cycles({&in, &named, &good}, [] { return false; }, 3000);
  const std::vector<std::string> heard = Heard(1);
  EXPECT_GE(std::count(heard.begin(), heard.end(), "$012"), 2) << "asked again and again";
  EXPECT_FALSE(Has(heard, "#01")) << "no reading before the ranges";
  EXPECT_TRUE(Has(heard, "$02M"));
  EXPECT_FALSE(std::any_of(heard.begin(), heard.end(),
                           [](const std::string& r) { return r.rfind("#02", 0) == 0; }))
      << "no output to a module of another name";
  EXPECT_FALSE(B(in.ok));
  EXPECT_FALSE(B(named.ok));
  EXPECT_EQ(R(in.ins[0]), 0.0f);

  SetB(good.en, false);
  Run(good);
  EXPECT_FALSE(B(good.ok));
  EXPECT_EQ(R(good.ins[1]), 0.0f);
}

}  // namespace

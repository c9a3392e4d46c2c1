// The digital remote-module blocks, called as the interpreter calls them, against digital
// module models on a simulated bus: the commands they make the engine send, the inputs they
// decode, OK and EN, and registration (refusals, late first calls, changed PORT or ADDR).
#include <gtest/gtest.h>

#include <algorithm>

#include "core/os/drv_cycle_flags.h"
#include "tests/rmod/rmod_rig.h"

namespace {

class RmodDigital : public RmodRig {
 protected:
  void SetBits(const std::vector<uint16_t>& vars, uint32_t bits) {
    for (size_t i = 0; i < vars.size(); ++i) SetB(vars[i], (bits >> i) & 1);
  }
  uint32_t Bits(const std::vector<uint16_t>& vars) {
    uint32_t bits = 0;
    for (size_t i = 0; i < vars.size(); ++i)
      if (B(vars[i])) bits |= 1u << i;
    return bits;
  }
};

// Each family's commands, byte for byte, and the inputs it takes from the reply.
TEST_F(RmodDigital, CommandsAndInputsOfEachFamily) {
  struct Case {
    const char* block;
    const char* product;
    int outputs, inputs, address;
    uint32_t out_bits, in_bits;
    std::vector<std::string> requests;
    const char* shown;  // the module's outputs as its state shows them
  };
  const Case cases[] = {
      {"D_4314", "4314", 13, 0, 0x1F, 0x1005, 0, {"@1F1005"}, "do = 0x1005"},
      {"D_4524", "4524", 7, 0, 2, 0x01, 0, {"@0201"}, "do = 0x01"},
      {"D_94526", "94526", 32, 0, 3, 0x80000001, 0, {"@0380000001"}, "do = 0x80000001"},
      {"D_94634", "94634", 8, 0, 4, 0xA5, 0, {"@04A5"}, "do = 0xA5"},
      {"D_4592", "4592", 8, 8, 5, 0x81, 0x7E, {"@05", "@0581"}, "do = 0x81"},
      {"D_4635", "4635", 4, 4, 6, 0x0F, 0x3, {"@06", "@06F"}, "do = 0xF"},
      {"D_4261", "4261", 5, 4, 7, 0x11, 0xA, {"@07", "@0711"}, "do = 0x11"},
      {"D_4654", "4654", 8, 7, 8, 0x40, 0x55, {"@08", "@0840"}, "do = 0x40"},
      {"D_94314", "94314", 16, 16, 9, 0x8001, 0xBEEF, {"@09", "@098001"}, "do = 0x8001"},
      {"D_4526", "4526", 0, 14, 10, 0, 0x2AAA, {"@0A"}, nullptr},
      {"D_94439", "94439", 0, 8, 11, 0, 0xA5, {"@0B"}, nullptr},
      {"D_94143", "94143", 0, 32, 12, 0, 0x80000001, {"@0C"}, nullptr},
  };
  std::string config = "baud = 9600\n";
  for (const Case& c : cases)
    config += "addr" + std::to_string(c.address) + " = " + c.product +
              " di=" + std::to_string(c.in_bits) + "\n";
  std::vector<BlockVars> v;
  for (const Case& c : cases) v.push_back(Declare(c.block, c.outputs, c.inputs));
  Build();
  Bus(1, config);
  ASSERT_EQ(Table({1, 9600}), 1);
  std::vector<BlockVars*> all;
  for (size_t i = 0; i < v.size(); ++i) {
    SetD(v[i].addr, cases[i].address);
    SetBits(v[i].outs, cases[i].out_bits);
    all.push_back(&v[i]);
  }
  Start(all);
  ASSERT_TRUE(Cycles(all, [&] {
    return std::all_of(v.begin(), v.end(), [&](const BlockVars& b) { return B(b.ok); });
  }, 5000)) << State(1);
  std::vector<std::string> heard = Heard(1);
  const std::string state = State(1);
  for (size_t i = 0; i < v.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.block);
    for (const std::string& r : c.requests) EXPECT_TRUE(Has(heard, r)) << r;
    if (c.shown) {
      EXPECT_NE(state.find("addr" + std::to_string(c.address) + "." + c.shown), std::string::npos)
          << state;
    }
    EXPECT_EQ(Bits(v[i].ins), c.in_bits);
  }
  // The input modules take no part in the supervision sweeps; the others do.
  Cycles(all, [] { return false; }, 6000);
  heard = Heard(1);
  EXPECT_TRUE(Has(heard, "~050"));
  EXPECT_FALSE(Has(heard, "~0A0"));
}

// OK before the first answer, three failed passes, EN falling and rising; inputs keep their
// values while the module is silent, and only a falling EN clears them.
TEST_F(RmodDigital, OkAndEnable) {
  BlockVars io = Declare("D_4592", 8, 8);
  Build();
  Bus(1, "baud = 9600\naddr1 = 4592 di=0x5A\n");
  ASSERT_EQ(Table({1, 9600}), 1);
  SetD(io.addr, 1);
  SetB(io.ok, true);
  SetBits(io.outs, 0x0F);
  Start({&io});
  EXPECT_FALSE(B(io.ok)) << "before the first answer OK is FALSE";
  ASSERT_TRUE(Cycles({&io}, [&] { return B(io.ok); }, 1000));
  EXPECT_EQ(Bits(io.ins), 0x5Au);

  Key(1, "addr1.fault", "silent");
  Key(1, "addr1.di", "0x00");
  ASSERT_TRUE(Cycles({&io}, [&] { return !B(io.ok); }, 3000));
  EXPECT_EQ(Bits(io.ins), 0x5Au) << "kept while the module is silent";
  Key(1, "addr1.fault", "none");
  ASSERT_TRUE(Cycles({&io}, [&] { return B(io.ok); }, 30000));
  EXPECT_EQ(Bits(io.ins), 0u);

  Key(1, "addr1.di", "0x81");
  ASSERT_TRUE(Cycles({&io}, [&] { return Bits(io.ins) == 0x81; }, 1000));
  SetB(io.en, false);
  Run(io);
  EXPECT_FALSE(B(io.ok));
  EXPECT_EQ(Bits(io.ins), 0u);
  Heard(1);
  SetBits(io.outs, 0xF0);
  Cycles({&io}, [] { return false; }, 1000);
  EXPECT_FALSE(HasAddress(Heard(1), "01")) << "a disabled entry is skipped";
  EXPECT_NE(State(1).find("addr1.do = 0x0F"), std::string::npos) << "the module keeps its outputs";
  EXPECT_EQ(TableOf(1)->entry_ok[0], 0);
  SetB(io.en, true);
  ASSERT_TRUE(Cycles({&io}, [&] { return B(io.ok) && Bits(io.ins) == 0x81; }, 1000));
  Cycles({&io}, [] { return false; }, 100);
  EXPECT_NE(State(1).find("addr1.do = 0xF0"), std::string::npos);
}

// A module that answers its read but not its output command ('d', as one deaf to writes),
// or refuses the output ('r', as one whose host watchdog tripped): the pass fails although
// its first command was answered. OK goes FALSE after three failed passes in a row and not
// before, whatever failed; a whole good pass ('g') between them clears the count; and a
// whole good pass brings OK back.
TEST_F(RmodDigital, OkFollowsWholePassesWhicheverCommandFails) {
  struct Case {
    const char* writes;  // how the module meets the output commands, one letter each
    int drops_at;        // the write after which OK goes FALSE; 0: it stays TRUE
  };
  const Case cases[] = {
      {"d", 0},   {"dd", 0},   {"ddd", 3},  {"r", 0},      {"rr", 0},
      {"rrr", 3}, {"drd", 3},  {"ddgdd", 0}, {"ddddd", 3},
  };
  BlockVars io = Declare("D_4592", 8, 8);
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes);
    rmod_reset_tables();
    RmodBusDevice& bus = Bus(1, "baud = 115200\n");
    ScriptModule* m = AttachScript(bus, 1);
    const std::string pattern = c.writes;
    auto meet = [&](size_t write) {  // the reply to the write-th output command (from 0)
      const char how = write < pattern.size() ? pattern[write] : 'g';
      bus.with_bus([&](RmodBus&) { return m->replies["@18"] = how == 'd' ? "" : how == 'r' ? "!01" : ">"; });
    };
    bus.with_bus([&](RmodBus&) {
      m->replies["@"] = ">8155";
      m->replies["@81"] = ">";
      return 0;
    });
    ASSERT_EQ(Table({1, 115200}), 1);
    SetD(io.addr, 1);
    SetBits(io.outs, 0x81);
    Start({&io});
    ASSERT_TRUE(Cycles({&io}, [&] { return B(io.ok); }, 1000));
    Heard(1);
    meet(0);
    SetBits(io.outs, 0x18);
    size_t writes = 0;
    int dropped_at = 0;
    ASSERT_TRUE(Cycles({&io}, [&] {
      if (!B(io.ok) && !dropped_at) dropped_at = int(writes);
      for (const std::string& r : Heard(1))
        if (r == "@0118") meet(++writes);
      return writes > pattern.size() && B(io.ok);
    }, 30000)) << writes << " writes";
    EXPECT_EQ(dropped_at, c.drops_at);
    EXPECT_EQ(Bits(io.ins), 0x55u);
  }
}

// Instance init (a cold start) clears OK and the input values of the run before, so the new
// run shows FALSE inputs until its module answers.
TEST_F(RmodDigital, InstanceInitClearsTheInputs) {
  BlockVars io = Declare("D_4592", 8, 8);
  BlockVars in = Declare("D_94143", 0, 32);
  Build();
  Bus(1, "baud = 115200\naddr1 = 4592 di=0x81\naddr2 = 94143 di=0x80000001\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  SetD(in.addr, 2);
  Start({&io, &in});
  ASSERT_TRUE(Cycles({&io, &in}, [&] { return Bits(io.ins) == 0x81 && Bits(in.ins) == 0x80000001; },
                     1000));
  // The next run: tables set up anew, the instances initialised, the blocks' first cycle.
  rmod_reset_tables();
  ASSERT_EQ(Table({1, 115200}), 1);
  Key(1, "addr1.fault", "silent");
  Key(1, "addr2.fault", "silent");
  Start({&io, &in});
  for (BlockVars* b : {&io, &in}) {
    SCOPED_TRACE(b->name);
    EXPECT_FALSE(B(b->ok));
    EXPECT_EQ(Bits(b->ins), 0u);
    EXPECT_EQ(b->inst[0], 1u * (b == &in));  // registered anew: entries 0 and 1
  }
}

// The output command goes out in every pass, changed or not; a change reaches the module in
// the next pass.
TEST_F(RmodDigital, OutputsGoOutInEveryPass) {
  BlockVars out = Declare("D_4953", 16, 0);
  Build();
  Bus(1, "baud = 115200\naddr1 = 4953\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  SetBits(out.outs, 0x1234);
  Start({&out});
  ASSERT_TRUE(Cycles({&out}, [&] { return B(out.ok); }, 1000));
  Heard(1);
  Cycles({&out}, [] { return false; }, 300);
  std::vector<std::string> heard = Heard(1);
  EXPECT_GE(std::count(heard.begin(), heard.end(), "@011234"), 20);
  SetBits(out.outs, 0x4321);
  Run(out);
  Step();
  Step();
  Step();
  EXPECT_TRUE(Has(Heard(1), "@014321"));
}

// Registration: the 51st block of a port, a port without a table and an address outside
// 1..255 are refused (OK FALSE, nothing sent); a block first called after the registration
// cycle, with an index left from before or none, never reaches another block's entry.
TEST_F(RmodDigital, RefusedAndLateBlocksNeverReachAnEntry) {
  std::vector<BlockVars> many;
  for (int i = 0; i < 51; ++i) many.push_back(Declare("D_4524", 7, 0));
  BlockVars no_table = Declare("D_4524", 7, 0);
  BlockVars bad_address = Declare("D_4524", 7, 0);
  BlockVars late = Declare("D_4524", 7, 0);
  BlockVars stale = Declare("D_4524", 7, 0);
  Build();
  Bus(1, "baud = 115200\naddr1 = 4524\naddr2 = 4524\naddr3 = 4524\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  std::vector<BlockVars*> first;
  for (BlockVars& b : many) first.push_back(&b);
  SetBits(many[50].outs, 0x7F);
  SetD(many[50].addr, 2);
  SetD(no_table.port, 2);
  SetD(bad_address.addr, 256);
  first.push_back(&no_table);
  first.push_back(&bad_address);
  SetD(late.addr, 3);
  SetBits(late.outs, 0x55);
  SetD(stale.addr, 3);
  SetBits(stale.outs, 0x2A);
  Start(first);
  EXPECT_EQ(many[49].inst[0], 49);
  EXPECT_EQ(many[50].inst[0], RMOD_NO_ENTRY);
  EXPECT_EQ(no_table.inst[0], RMOD_NO_ENTRY);
  EXPECT_EQ(bad_address.inst[0], RMOD_NO_ENTRY);
  ASSERT_TRUE(Cycles(first, [&] { return B(many[0].ok); }, 2000));
  for (BlockVars* b : {&many[50], &no_table, &bad_address}) EXPECT_FALSE(B(b->ok));
  // First called now: one after its instance init (no entry), one whose instance still
  // names entry 0 (as a block's data left from an earlier run would).
  Init(late);
  first.push_back(&late);
  first.push_back(&stale);
  Heard(1);
  Cycles(first, [] { return false; }, 500);
  std::vector<std::string> heard = Heard(1);
  EXPECT_FALSE(HasAddress(heard, "02")) << "the refused 51st block";
  EXPECT_FALSE(HasAddress(heard, "03")) << "the blocks first called late";
  EXPECT_FALSE(B(late.ok));
  EXPECT_FALSE(B(stale.ok));
  EXPECT_EQ(stale.inst[0], RMOD_NO_ENTRY);
  EXPECT_TRUE(Has(heard, "@0100")) << "entry 0 keeps its own block's outputs";
  EXPECT_FALSE(Has(heard, "@012A"));
}

// A block whose PORT changes registers anew in the new port's table, and one whose ADDR
// changes talks to the module it now names; the old entry is no longer polled.
TEST_F(RmodDigital, AChangedPortOrAddressRegistersAnew) {
  BlockVars out = Declare("D_4524", 7, 0);
  BlockVars other = Declare("D_4524", 7, 0);
  Build();
  Bus(1, "baud = 115200\naddr1 = 4524\naddr2 = 4524\naddr3 = 4524\n");
  Bus(2, "baud = 115200\naddr1 = 4524\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  ASSERT_EQ(Table({2, 115200}), 1);
  SetBits(out.outs, 0x11);
  SetD(other.addr, 2);
  SetBits(other.outs, 0x22);
  Start({&out, &other});
  ASSERT_TRUE(Cycles({&out, &other}, [&] { return B(out.ok) && B(other.ok); }, 1000));

  SetD(out.addr, 3);
  Heard(1);
  ASSERT_TRUE(Cycles({&out, &other}, [&] { return B(out.ok); }, 1000));
  Cycles({&out, &other}, [] { return false; }, 200);
  std::vector<std::string> heard = Heard(1);
  EXPECT_TRUE(Has(heard, "@0311"));
  EXPECT_TRUE(Has(heard, "@0222"));
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "@0111"), 0) << "not the old address";

  SetD(out.port, 2);
  SetD(out.addr, 1);
  ASSERT_TRUE(Cycles({&out, &other}, [&] { return Has(Heard(2), "@0111"); }, 1000));
  ASSERT_TRUE(Cycles({&out, &other}, [&] { return B(out.ok); }, 1000));
  Heard(1);
  Cycles({&out, &other}, [] { return false; }, 200);
  heard = Heard(1);
  EXPECT_FALSE(HasAddress(heard, "03")) << "the old table's entry is left";
  EXPECT_TRUE(Has(heard, "@0222")) << "the other block goes on";
  EXPECT_EQ(TableOf(1)->entry_count, 2);
  EXPECT_EQ(TableOf(2)->entry_count, 1);
}

// A hot restart keeps the instances (command 8); the relink resets the tables and the
// blocks called in the relink cycle register again; one not called then stays out.
TEST_F(RmodDigital, ARelinkRegistersTheBlocksCalledInItsCycle) {
  BlockVars a = Declare("D_4524", 7, 0);
  BlockVars b = Declare("D_4524", 7, 0);
  Build();
  Bus(1, "baud = 115200\naddr1 = 4524\naddr2 = 4524\n");
  ASSERT_EQ(Table({1, 115200}), 1);
  SetD(b.addr, 2);
  SetBits(a.outs, 0x01);
  SetBits(b.outs, 0x02);
  Start({&a, &b});
  ASSERT_TRUE(Cycles({&a, &b}, [&] { return B(a.ok) && B(b.ok); }, 1000));
  rmod_relink();
  RelinkCycle([&] { Run(b); });  // b first, so that its new entry is 0
  EXPECT_EQ(b.inst[0], 0);
  Heard(1);
  Cycles({&a, &b}, [] { return false; }, 300);
  std::vector<std::string> heard = Heard(1);
  EXPECT_TRUE(Has(heard, "@0202"));
  EXPECT_FALSE(HasAddress(heard, "01")) << "a was not called in the relink cycle";
  EXPECT_FALSE(B(a.ok));
  EXPECT_TRUE(B(b.ok));
}

}  // namespace

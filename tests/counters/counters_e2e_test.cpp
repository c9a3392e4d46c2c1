// The installed driver with an 8-channel counter board in slot 1 and a remote 2-channel
// counter module on COM1 (the simulated module bus beside the driver): the application starts
// both counters and reads them with COUNTER_GET every cycle; pulses given to the board (its
// field file) and to the module (the bus's control file) read back over the workstation link.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/rmod/rmod_e2e_support.h"
#include "tests/sbus/sbus_e2e_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace rmod_e2e;

TEST(CountersEndToEnd, ABoardCounterAndARemoteModuleCounterReadOverTheLink) {
  Q7ImageBuilder b;
  b.app("COUNTERS", 1).period_ms(10);
  b.var_bool("ON", true);
  b.var_dint("ZERO", 0);
  b.var_dint("SLOT", 1);
  b.var_dint("BOARD", 6361);
  b.var_dint("CH", 0);
  b.var_dint("PORT", 1);
  b.var_dint("ADDR", 1);
  b.var_dint("REMOTE", 4215);
  Q7Var com = b.var_bool("COM", false);
  b.var_bool("DO0", false);
  b.var_bool("DO1", false);
  Q7Var rok = b.var_bool("ROK", false);
  Q7Var bstarted = b.var_bool("BSTARTED", false);
  Q7Var rstarted = b.var_bool("RSTARTED", false);
  Q7Var bgot = b.var_bool("BGOT", false);
  Q7Var rgot = b.var_bool("RGOT", false);
  Q7Var bcount = b.var_dint("BCOUNT", -1);
  Q7Var rcount = b.var_dint("RCOUNT", -1);
  b.block("D_4215_CNT", "CNT");
  Q7Asm a(b.names());
  a.name("START", b.cfunc("COUNTER_START")).name("GET", b.cfunc("COUNTER_GET"));
  a.code(R"(
      CALL_FB CNT, [ON, PORT, ADDR, DO0, DO1, ROK]
      CALL_CFUNC START, [ZERO, SLOT, BOARD, CH, BSTARTED], 0
      CALL_CFUNC GET, [2, ZERO, SLOT, BOARD, CH, BCOUNT, BGOT], 0
      CALL_CFUNC START, [PORT, ADDR, REMOTE, CH, RSTARTED], 0
      CALL_CFUNC GET, [2, PORT, ADDR, REMOTE, CH, RCOUNT, RGOT], 0
      RET
  )");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{0x6361F8, 1, 0, 0, 0, {}},
                                 {5, 20, com.index, 1, 0, {1, 19200, 0, 3000, 0, 0}}}));
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.StoreCode(b.build()));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot1 = 6361\n"));
  BusOnCom1 bus;
  ASSERT_TRUE(bus.Start(root, "baud = 19200\naddr1 = 4215 cnt0=0xFFFFFF00\n", "", 19200))
      << testproc::read_file(bus.errors);

  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;
  auto dint = [&](const Q7Var& v) { return DintOf(c, v.index); };

  // Both counters count from their start: the module's first reading adds nothing.
  for (const Q7Var* flag : {&bstarted, &bgot, &rok, &rstarted, &rgot})
    EXPECT_TRUE(testwait::until([&] { return BoolIs(c, flag->index, 1); }, kSoon, 20ms))
        << flag->index << "\n" << testproc::read_file(bus.state) << driver.errors();
  EXPECT_EQ(dint(bcount), 0);
  EXPECT_EQ(dint(rcount), 0);

  sbus_e2e::SetField(root, "slot1.add0 = 1500\n");
  ASSERT_TRUE(root.WriteWhole("rmod_com1_in.txt", "addr1.add0 = 250\n"));
  EXPECT_TRUE(testwait::until([&] { return dint(bcount) == 1500; }, kSoon, 20ms)) << dint(bcount);
  EXPECT_TRUE(testwait::until([&] { return dint(rcount) == 250; }, kSoon, 20ms))
      << dint(rcount) << "\n" << testproc::read_file(bus.state);
  sbus_e2e::SetField(root, "slot1.add0 = 25\n");
  ASSERT_TRUE(root.WriteWhole("rmod_com1_in.txt", "addr1.add0 = 30\n"));  // past 0xFFFFFFFF
  EXPECT_TRUE(testwait::until([&] { return dint(bcount) == 1525; }, kSoon, 20ms)) << dint(bcount);
  EXPECT_TRUE(testwait::until([&] { return dint(rcount) == 280; }, kSoon, 20ms)) << dint(rcount);
  EXPECT_EQ(driver.errors().find("Board error"), std::string::npos) << driver.errors();
  EXPECT_TRUE(driver.EndInOrder()) << driver.NotEnded();
  EXPECT_TRUE(bus.Stop());
}

// Both counter boards counting while the driver stops in order: the pulses that came after
// the last reading and before the stop are in the state it saved, and a "/hot" start in a new
// process counts on from there.
TEST(CountersEndToEnd, PulsesBeforeAStopAreCountedAfterAHotStart) {
  Q7ImageBuilder b;
  b.app("HOTCOUNT", 1).period_ms(10);
  b.var_dint("ZERO", 0);
  b.var_dint("ONE", 1);
  Q7Var turns = b.var_dint("TURNS", 0);
  b.var_dint("SLOT3", 1);
  b.var_dint("SLOT8", 2);
  b.var_dint("M6183", 6183);
  b.var_dint("M6361", 6361);
  Q7Var read = b.var_dint("READ", 0);
  Q7Var started = b.var_bool("STARTED", false);
  b.var_bool("RB", false);
  b.var_bool("GOT", false);
  const Q7Var counts[] = {b.var_dint("COUNT3", -1), b.var_dint("COUNT8", -1)};
  Q7Asm a(b.names());
  a.name("START", b.cfunc("COUNTER_START")).name("GET", b.cfunc("COUNTER_GET"));
  a.code(R"(
      ADD_DINT TURNS, TURNS, ONE
      CALL_CFUNC START, [ZERO, SLOT3, M6183, ZERO, STARTED], 0
      CALL_CFUNC START, [ZERO, SLOT8, M6361, ZERO, STARTED], 0
      GT_DINT RB, READ, ZERO
      JMPF RB, done
      CALL_CFUNC GET, [2, ZERO, SLOT3, M6183, ZERO, COUNT3, GOT], 0
      CALL_CFUNC GET, [2, ZERO, SLOT8, M6361, ZERO, COUNT8, GOT], 0
  done:
      RET
  )");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{0x6183, 1, 0, 0, 0, {1, 1, 1, 0}},
                                 {0x6361F8, 2, 0, 0, 0, {}}}));
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.StoreCode(b.build()));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot1 = 6183\nslot2 = 6361\n"));
  const std::string shown = "System_Disk/Trelvane/field_out.txt";
  auto boards_show = [&](const std::string& key, const std::string& value) {
    return testwait::until([&] {
      std::string text = root.ReadText(shown);
      for (const char* slot : {"slot1.", "slot2."})
        if (text.find(slot + key + " = " + value + "\n") == std::string::npos) return false;
      return true;
    }, kSoon, 10ms);
  };
  auto pulses = [&](const char* n) {
    sbus_e2e::SetField(root, std::string("slot1.add0 = ") + n + "\nslot2.add0 = " + n + "\n");
  };
  // COUNTER_GET on both boards until both read `want`.
  auto counted = [&](ws::Client& c, int32_t want) {
    EXPECT_EQ(c.Immediate(ws::WriteDint(read.index, 1)), 0);
    for (const Q7Var& v : counts)
      EXPECT_TRUE(testwait::until([&] { return DintOf(c, v.index) == want; }, kSoon, 20ms))
          << "variable " << v.index << ": " << DintOf(c, v.index);
    // The write takes effect at the end of a pass: from the next one on nothing is read.
    EXPECT_EQ(c.Immediate(ws::WriteDint(read.index, 0)), 0);
    EXPECT_TRUE(testwait::until([&] { return DintOf(c, read.index) == 0; }, kSoon, 10ms));
  };
  {
    ws::LinkedDriver linked(root);
    ASSERT_TRUE(linked.ok()) << linked.driver.errors();
    ws::Client& c = linked.client;
    ASSERT_TRUE(testwait::until([&] { return BoolIs(c, started.index, 1); }, kSoon, 20ms));
    pulses("100");
    counted(c, 100);
    // Counted by the boards, read by nothing before the stop (the next scans are 1 s and 2 s
    // apart).
    pulses("500");
    ASSERT_TRUE(boards_show("count0", "600"));
    ASSERT_TRUE(linked.driver.EndInOrder()) << linked.driver.NotEnded();
  }
  ASSERT_TRUE(root.Exists("q7.hot"));
  sbus_e2e::SetField(root, "");
  std::remove((root.path() + "/" + shown).c_str());
  ws::LinkedDriver linked(root, {"/hot"});
  ASSERT_TRUE(linked.ok()) << linked.driver.errors();
  // Two more cycles: the first, which set the boards up again, is over.
  ws::Client& c = linked.client;
  const int32_t resumed = DintOf(c, turns.index);
  ASSERT_TRUE(testwait::until([&] { return DintOf(c, turns.index) >= resumed + 2; }, kSoon,
                              10ms));
  pulses("100");
  ASSERT_TRUE(boards_show("count0", "100"));
  counted(c, 700);
  EXPECT_EQ(linked.driver.errors().find("Board error"), std::string::npos)
      << linked.driver.errors();
  EXPECT_TRUE(linked.driver.EndInOrder()) << linked.driver.NotEnded();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

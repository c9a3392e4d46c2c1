// The installed driver with an 8-channel counter board in slot 1 and a remote 2-channel
// counter module on COM1 (the simulated module bus beside the driver): the application starts
// both counters and reads them with COUNTER_GET every cycle; pulses given to the board (its
// field file) and to the module (the bus's control file) read back over the workstation link.
#include <gtest/gtest.h>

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

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

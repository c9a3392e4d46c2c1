// The installed driver with slot serial-bus modules: two simulated modules in controller.txt
// exchanging their values with variables read and written over the workstation link; and one
// module played by an independent script on a pseudo-terminal that COM0 is mapped to.
#include <gtest/gtest.h>

#include <signal.h>

#include <bit>
#include <chrono>
#include <fstream>
#include <string>

#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/sbus/sbus_e2e_support.h"
#include "tests/support/driver_proc.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace sbus_e2e;

struct App {
  Q7ImageBuilder b;
  uint16_t in = 0, out = 0, ai = 0, on = 0;
  App() {
    b.app("SBUSE2E", 1).period_ms(10);
    for (int i = 0; i < 8; ++i) {
      Q7Var v = b.var_bool("IN" + std::to_string(i), false);
      if (i == 0) in = v.index;
    }
    for (int i = 0; i < 8; ++i) {
      Q7Var v = b.var_bool("OUT" + std::to_string(i), false);
      if (i == 0) out = v.index;
    }
    for (int i = 0; i < 8; ++i) {
      Q7Var v = b.var_real("AI" + std::to_string(i), 0.0f);
      if (i == 0) ai = v.index;
    }
    on = b.var_bool("ON", true).index;
  }
  ws::Bytes image(const std::vector<Q7IoRecord>& records) {
    b.io_config(Q7Builder_IoChain(records));
    return b.build();
  }
};

// A digital module and an analog input module on the simulated bus: field inputs reach
// their variables, a variable written over the link reaches the module's outputs, and a
// module that falls silent is reported lost.
TEST(SbusEndToEnd, TwoModulesExchangeWithVariablesOverTheWorkstationLink) {
  App app;
  ws::Bytes image = app.image({{0x94345D, 0, app.in, 8},
                               {0x94345E, 0, app.out, 8},
                               {0x94362, 1, app.ai, 8, 0, {8}}});
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 94345\nslot1 = 94362\n"));
  StoreImage(root, image);
  SetField(root, "slot0.in = 0x05\nslot1.ai0 = 2.5\nslot1.ai3 = -7.25\n");
  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;

  int value = -1;
  float real = 0;
  EXPECT_TRUE(testwait::until([&] { return Read8(c, uint16_t(app.in + 2), &value) && value == 1; },
                              kSoon, 20ms))
      << driver.errors();
  EXPECT_TRUE(Read8(c, uint16_t(app.in + 1), &value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(testwait::until([&] { return ReadReal(c, app.ai, &real) && Near(real, 2.5f, 1e-3f); }, kSoon, 20ms))
      << real;
  EXPECT_TRUE(ReadReal(c, uint16_t(app.ai + 3), &real));
  EXPECT_NEAR(real, -7.25f, 1e-3);

  ASSERT_EQ(c.Immediate({kOpMoveBool, uint16_t(app.out + 6), app.on}), 0);
  EXPECT_TRUE(testwait::until([&] {
    return ValueOf(root.ReadText("System_Disk/Trelvane/field_out.txt"), "slot0.out = ") == "0x00000040";
  }, kSoon, 20ms)) << root.ReadText("System_Disk/Trelvane/field_out.txt");
  EXPECT_EQ(ValueOf(root.ReadText("System_Disk/Trelvane/field_out.txt"), "slot1.config = "), "080A02");

  SetField(root, "slot0.in = 0x05\nslot1.fault = silent\n");
  EXPECT_TRUE(testwait::until(
      [&] { return driver.errors().find("Board error Timeout: 94362 in slot 1") != std::string::npos; },
      kSoon, 20ms))
      << driver.errors();
  EndInOrder(driver);
}

// The module is played by a script written from the bus's command set, on a pseudo-terminal
// COM0 is mapped to: the driver names it, sets its ranges and configuration, reads its
// inputs into variables and writes a variable set over the link to its outputs.
TEST(SbusEndToEnd, AModulePlayedByAnIndependentPeer) {
  App app;
  ws::Bytes image = app.image({{0x943261, 0, app.ai, 8, 0, {0, 0x60, 0x61, 0x62}},
                               {0x943262, 0, app.out, 8}});
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testpty::SocatPair line(root.path());
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\n"));
  ASSERT_TRUE(root.WriteText("serial_ports.txt", "com0 = " + line.a + "\n"));
  StoreImage(root, image);
  const std::string state = root.path() + "/peer_state.txt";
  testproc::Process peer;
  // Channel 0 in the range that reports Fahrenheit: the driver shows it in Celsius.
  peer.start("/usr/bin/python3", {TRELVANE_SBUS_PEER, line.b, state, "0=212", "1=25", "2=160"},
             root.path() + "/peer.out", root.path() + "/peer.err");
  ASSERT_TRUE(testwait::until([&] { return !testproc::read_file(state).empty(); }, kSoon, 20ms))
      << testproc::read_file(root.path() + "/peer.err");
  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;

  float real = 0;
  EXPECT_TRUE(testwait::until([&] { return ReadReal(c, app.ai, &real) && Near(real, 100.0f, 0.05f); }, kSoon, 20ms))
      << real << "\n" << driver.errors() << testproc::read_file(root.path() + "/peer.err");
  EXPECT_TRUE(ReadReal(c, uint16_t(app.ai + 1), &real));
  EXPECT_NEAR(real, 25.0f, 0.01);
  EXPECT_TRUE(ReadReal(c, uint16_t(app.ai + 2), &real));
  EXPECT_EQ(real, 9999.9f);  // past the range of code 0x62

  std::string text = testproc::read_file(state);
  EXPECT_EQ(ValueOf(text, "config "), "000A02") << text;
  EXPECT_EQ(ValueOf(text, "range 0 "), "60");
  EXPECT_EQ(ValueOf(text, "range 1 "), "61");
  EXPECT_EQ(ValueOf(text, "range 2 "), "62");
  EXPECT_EQ(ValueOf(text, "range 7 "), "60");  // no parameter for it: the module kind's default

  ASSERT_EQ(c.Immediate({kOpMoveBool, uint16_t(app.out + 2), app.on}), 0);
  EXPECT_TRUE(testwait::until([&] { return ValueOf(testproc::read_file(state), "do ") == "04"; }, kSoon, 20ms))
      << testproc::read_file(state);
  EndInOrder(driver);
  peer.signal(SIGTERM);
  peer.wait_end(10s);
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

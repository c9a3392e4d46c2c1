// The installed driver with remote modules on COM1, the driver's port mapped to one end of a
// socat pair: the demo application against the simulated module bus (rmod_bus) with its
// three digital modules, inputs set in the bus's control file read back over the
// workstation link, outputs written over the link shown in the bus's state file; an
// application with the checksum on against the independent peer script; and an application
// with an analog input, a counter module and a satellite receiver against the bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/rmod/rmod_e2e_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"
#include "tools/q7_demo_app.h"

namespace {

using namespace rmod_e2e;
constexpr uint16_t kOpMoveBool = 44;  // immediate code: 8-bit d := a

TEST(RemoteModulesEndToEnd, TheDemoWithTheSimulatedBus) {
  std::string error;
  Q7DemoVars demo{};
  ws::Bytes image = Q7Demo_BuildImage(&error, &demo);
  ASSERT_FALSE(image.empty()) << error;
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.StoreCode(image));
  BusOnCom1 bus;
  ASSERT_TRUE(bus.Start(root, "baud = 9600\naddr1 = 4592\naddr2 = 4953\naddr3 = 4526\n",
                        "addr3.di = 0x0005\naddr1.di = 0x5A\n", 9600))
      << testproc::read_file(bus.errors);
  const std::string& state = bus.state;

  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;

  // The modules answer; their inputs, set in the control file, read back over the link.
  EXPECT_TRUE(testwait::until([&] { return BoolIs(c, demo.rcom, 1); }, kSoon, 20ms));
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(testwait::until([&] { return BoolIs(c, uint16_t(demo.rok1 + k), 1); }, kSoon, 20ms))
        << "module " << k + 1 << "\n" << testproc::read_file(state) << driver.errors();
  EXPECT_TRUE(testwait::until([&] { return BoolIs(c, demo.rin0, 1); }, kSoon, 20ms));
  EXPECT_TRUE(BoolIs(c, uint16_t(demo.rin0 + 1), 0));
  EXPECT_TRUE(BoolIs(c, uint16_t(demo.rin0 + 2), 1));
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(BoolIs(c, uint16_t(demo.rdi0 + i), (0x5A >> i) & 1)) << "RDI" << i;
  // RDO0 follows RIN0; the host watchdog is set on the output modules.
  EXPECT_TRUE(testwait::until([&] { return StateValue(state, "addr1.do") == 1; }, kSoon, 20ms))
      << testproc::read_file(state);
  EXPECT_TRUE(testwait::until([&] {
    return testproc::read_file(state).find("addr2.watchdog = on 3000 ms") != std::string::npos;
  }, kSoon, 20ms)) << testproc::read_file(state);

  // An output written over the link shows on the module.
  ASSERT_EQ(c.Immediate({kOpMoveBool, uint16_t(demo.rout0 + 5), demo.on}), 0);
  EXPECT_TRUE(testwait::until([&] {
    long long v = StateValue(state, "addr2.do");
    return v >= 0 && (v & 0x20);
  }, kSoon, 20ms)) << testproc::read_file(state);

  // A module that stops answering: its OK goes, the others stay.
  ASSERT_TRUE(root.WriteWhole("rmod_com1_in.txt",
                              "addr3.di = 0x0005\naddr1.di = 0x5A\naddr3.fault = silent\n"));
  EXPECT_TRUE(testwait::until([&] { return BoolIs(c, uint16_t(demo.rok1 + 2), 0); }, kSoon, 20ms));
  EXPECT_TRUE(BoolIs(c, demo.rok1, 1));
  EXPECT_TRUE(driver.EndInOrder()) << driver.NotEnded();
  EXPECT_TRUE(bus.Stop());
}

// An application of its own with the checksum on at 19200 baud, against the peer script: the
// peer checks every request's checksum itself and reports what the modules were told.
TEST(RemoteModulesEndToEnd, AnIndependentPeerWithChecksum) {
  Q7ImageBuilder b;
  b.app("RPEER", 1).period_ms(10);
  b.var_dint("PORT", 1);
  b.var_dint("A1", 1);
  b.var_dint("A2", 2);
  Q7Var on = b.var_bool("ON", true);
  Q7Var com = b.var_bool("COM", false);
  Q7Var ok1 = b.var_bool("OK1", false);
  b.var_bool("OK2", false);
  Q7Var out0 = b.var_bool("O0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("O" + std::to_string(i), false);
  Q7Var in0 = b.var_bool("I0", false);
  for (int i = 1; i < 8; ++i) b.var_bool("I" + std::to_string(i), false);
  for (int i = 0; i < 8; ++i) b.var_bool("Q" + std::to_string(i), false);
  b.block("D_4592", "IO");
  b.block("D_4953", "OUTS");
  std::string io = "CALL_FB IO, [ON, PORT, A1", outs = "CALL_FB OUTS, [ON, PORT, A2";
  for (int i = 0; i < 8; ++i) io += ", Q" + std::to_string(i);
  io += ", OK1";
  for (int i = 0; i < 8; ++i) io += ", I" + std::to_string(i);
  for (int i = 0; i < 16; ++i) outs += ", O" + std::to_string(i);
  Q7Asm a(b.names());
  a.code("MOVE_BOOL Q3, I0\n" + io + "]\n" + outs + ", OK2]\nRET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{5, 20, com.index, 1, 0, {1, 19200, 1, 3000, 1, 0}}}));
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.StoreCode(b.build()));
  testpty::SocatPair line;
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(root.WriteText("serial_ports.txt", "com1 = " + line.a + "\n"));
  const std::string said = root.path() + "/peer.out";
  testproc::Process peer;
  peer.start("/usr/bin/python3", {TRELVANE_RMOD_PEER, line.b, "19200", "1", "1:8:8:0x81", "2:0:16"},
             said, root.path() + "/peer.err");
  ASSERT_TRUE(testwait::until([&] { return testproc::read_file(said).find("ready") == 0; },
                              kSoon, 20ms))
      << testproc::read_file(root.path() + "/peer.err");

  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;
  EXPECT_TRUE(testwait::until([&] { return BoolIs(c, ok1.index, 1); }, kSoon, 20ms))
      << testproc::read_file(said) << testproc::read_file(root.path() + "/peer.err");
  EXPECT_TRUE(BoolIs(c, in0.index, 1));
  EXPECT_TRUE(BoolIs(c, uint16_t(in0.index + 7), 1));
  EXPECT_TRUE(BoolIs(c, uint16_t(in0.index + 1), 0));
  // Q3 follows I0 into module 1; O9 written over the link reaches module 2.
  EXPECT_TRUE(testwait::until([&] {
    return testproc::read_file(said).find("out 01 8") != std::string::npos;
  }, kSoon, 20ms)) << testproc::read_file(said);
  ASSERT_EQ(c.Immediate({kOpMoveBool, uint16_t(out0.index + 9), on.index}), 0);
  EXPECT_TRUE(testwait::until([&] {
    return testproc::read_file(said).find("out 02 200") != std::string::npos;
  }, kSoon, 20ms)) << testproc::read_file(said);
  // The host watchdog of both modules set to 3 s (30 tenths); broadcasts go out. The
  // watchdog sweep runs in its own time, after the outputs: wait for it.
  std::string text;
  EXPECT_TRUE(testwait::until([&] {
    text = testproc::read_file(said);
    return text.find("wd 01 1 1E") != std::string::npos &&
           text.find("wd 02 1 1E") != std::string::npos &&
           text.find("alive") != std::string::npos;
  }, kSoon, 20ms)) << text;
  EXPECT_EQ(text.find("bad"), std::string::npos) << text;
  EXPECT_EQ(text.find("tripped"), std::string::npos) << text;
  EXPECT_TRUE(driver.EndInOrder()) << driver.NotEnded();
  peer.signal(SIGTERM);
  peer.wait_end(10s);
}

// An application of its own with an analog input module, a counter module measuring
// frequencies and a satellite receiver on COM1, against the simulated bus: a voltage, a
// frequency, the zone-shifted time and date and the position read over the workstation link.
TEST(RemoteModulesEndToEnd, AnalogCounterAndReceiver) {
  Q7ImageBuilder b;
  b.app("RMOD2", 1).period_ms(10);
  b.var_dint("PORT", 1);
  for (int a = 1; a <= 3; ++a) b.var_dint("A" + std::to_string(a), a);
  b.var_dint("ZH", 1);
  b.var_dint("ZM", 0);
  b.var_bool("ON", true);
  b.var_bool("OFF", false);
  Q7Var com = b.var_bool("COM", false);
  Q7Var ok1 = b.var_bool("OK1", false);
  Q7Var ok2 = b.var_bool("OK2", false);
  Q7Var ok3 = b.var_bool("OK3", false);
  Q7Var ai0 = b.var_real("AI0");
  for (int i = 1; i < 8; ++i) b.var_real("AI" + std::to_string(i));
  Q7Var f0 = b.var_dint("F0");
  for (int i = 1; i < 8; ++i) b.var_dint("F" + std::to_string(i));
  Q7Var tv = b.var_bool("TV", false);
  Q7Var year = b.var_dint("YEAR");
  Q7Var month = b.var_dint("MONTH");
  Q7Var day = b.var_dint("DAY");
  Q7Var hour = b.var_dint("HOUR");
  Q7Var minute = b.var_dint("MINUTE");
  b.var_dint("SECOND");
  b.var_dint("SATS");
  Q7Var pv = b.var_bool("PV", false);
  Q7Var lat = b.var_real("LAT");
  b.var_real("LON");
  b.block("D_4362", "AIN");
  b.block("D_94361_FREQ", "FRQ");
  b.block("D_GNSS52", "GPS");
  std::string ain = "CALL_FB AIN, [ON, PORT, A1, OK1", frq = "CALL_FB FRQ, [ON, PORT, A2, OK2";
  for (int i = 0; i < 8; ++i) ain += ", AI" + std::to_string(i), frq += ", F" + std::to_string(i);
  Q7Asm a(b.names());
  a.code(ain + "]\n" + frq +
         "]\nCALL_FB GPS, [ON, PORT, A3, OFF, ZH, ZM, OFF, OK3, TV, YEAR, MONTH, DAY, HOUR, "
         "MINUTE, SECOND, SATS, PV, LAT, LON]\nRET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{5, 20, com.index, 1, 0, {1, 19200, 0, 3000, 0, 0}}}));
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.StoreCode(b.build()));
  BusOnCom1 bus;
  // The receiver's clock runs on in real time from 23:30:00, from a moment after this one.
  const auto clock_set = std::chrono::steady_clock::now();
  ASSERT_TRUE(bus.Start(root,
                        "baud = 19200\naddr1 = 4362 range=8 ai0=4.5\naddr2 = 94361 freq0=1234\n"
                        "addr3 = GNSS52 fix=1 sats=7 lat=4812.345S lon=01131.500E\n",
                        "addr3.utc = 2024-01-31 23:30:00\n", 19200))
      << testproc::read_file(bus.errors);
  const std::string& state = bus.state;

  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;
  auto dint = [&](const Q7Var& v) { return DintOf(c, v.index); };
  auto real = [&](const Q7Var& v) {
    int32_t bits = 0;
    float x = -1;
    if (c.ReadDint(v.index, &bits)) std::memcpy(&x, &bits, sizeof x);
    return x;
  };
  for (const Q7Var* ok : {&ok1, &ok2, &ok3})
    EXPECT_TRUE(testwait::until([&] { return BoolIs(c, ok->index, 1); }, kSoon, 20ms))
        << testproc::read_file(state) << driver.errors();
  EXPECT_TRUE(testwait::until([&] { return std::abs(real(ai0) - 4.5f) < 1e-3f; }, kSoon, 20ms))
      << real(ai0);
  EXPECT_TRUE(testwait::until([&] { return dint(f0) == 1234; }, kSoon, 20ms)) << dint(f0);
  EXPECT_TRUE(testwait::until([&] { return BoolIs(c, tv.index, 1); }, kSoon, 20ms));
  EXPECT_EQ(dint(year), 2024);
  EXPECT_EQ(dint(month), 2);
  EXPECT_EQ(dint(day), 1);
  EXPECT_EQ(dint(hour), 0);
  // 30 on any run shorter than a minute; a slow machine may have let the clock run on.
  const int32_t ran_minutes = int32_t(std::chrono::duration_cast<std::chrono::minutes>(
                                          std::chrono::steady_clock::now() - clock_set)
                                          .count());
  const int32_t shown_minute = dint(minute);
  EXPECT_GE(shown_minute, 30);
  EXPECT_LE(shown_minute, 30 + ran_minutes);
  EXPECT_TRUE(BoolIs(c, pv.index, 1));
  EXPECT_NEAR(real(lat), -48.2057f, 1e-4);
  // A new voltage and frequency set in the control file reach the application.
  ASSERT_TRUE(root.WriteWhole("rmod_com1_in.txt", "addr1.ai0 = -2.25\naddr2.freq0 = 777\n"));
  EXPECT_TRUE(testwait::until([&] { return std::abs(real(ai0) + 2.25f) < 1e-3f; }, kSoon, 20ms));
  EXPECT_TRUE(testwait::until([&] { return dint(f0) == 777; }, kSoon, 20ms));
  EXPECT_TRUE(driver.EndInOrder()) << driver.NotEnded();
  EXPECT_TRUE(bus.Stop());
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

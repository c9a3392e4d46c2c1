// The installed driver with an 8-channel counter module and the HART module in
// controller.txt: the counter module's frequencies and the HART module's inputs reach their
// variables, and the application's HART blocks send a request that the workstation starts
// and read the scripted field device's answer, which arrives in two pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/sbus/sbus_e2e_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace sbus_e2e;

// Every cycle HART_READ and HART_STATE on slot 1; HART_SEND once each time GO is set.
struct HartApp {
  Q7ImageBuilder b;
  // Every member is a variable index. freq, ai, r_addr and r_data hold only the index of element
  // 0; the test reaches the others by adding an offset, so each group must be declared without
  // another variable in between.
  uint16_t freq = 0, ai = 0, go = 0, on = 0, r_pre = 0, r_delim = 0, r_addr = 0, r_cmd = 0,
           r_data = 0, r_count = 0, state = 0;

  // Declares NAME0 to NAMEn-1 in a row and returns their indexes. Elements past the end of init
  // start at 0.
  std::vector<uint16_t> bytes(const std::string& name, int n, const std::vector<uint8_t>& init = {}) {
    std::vector<uint16_t> v;
    for (int i = 0; i < n; ++i)
      v.push_back(b.var_usint(name + std::to_string(i), i < int(init.size()) ? init[size_t(i)] : 0).index);
    return v;
  }

  HartApp() {
    b.app("HARTE2E", 1).period_ms(10);
    for (int i = 0; i < 8; ++i) {
      Q7Var v = b.var_dint("FREQ" + std::to_string(i), 0);
      if (i == 0) freq = v.index;
    }
    for (int i = 0; i < 8; ++i) {
      Q7Var v = b.var_real("AI" + std::to_string(i), 0.0f);
      if (i == 0) ai = v.index;
    }
    go = b.var_bool("GO", false).index;
    // ON and OFF serve as constants, since MOVE_BOOL copies from a variable: the workstation moves
    // ON to GO, the program moves OFF back.
    on = b.var_bool("ON", true).index;
    b.var_bool("OFF", false);
    b.var_dint("SLOT", 1);
    b.var_dint("CH", 0);
    b.var_usint("PRE", 5);
    b.var_usint("DELIM", 0x82);
    bytes("ADDR", 5, {0x26, 0x4E, 0x01, 0x02, 0x03});
    b.var_usint("CMD", 0x03);
    bytes("DATA", 4);
    // With COUNT 0 the request carries no data bytes, although DATA has room for four.
    b.var_usint("COUNT", 0);
    b.var_dint("SRES", 0);
    r_pre = b.var_usint("RPRE", 0).index;
    r_delim = b.var_usint("RDELIM", 0).index;
    r_addr = bytes("RADDR", 5)[0];
    r_cmd = b.var_usint("RCMD", 0).index;
    r_data = bytes("RDATA", 8)[0];
    r_count = b.var_usint("RCOUNT", 0).index;
    b.var_dint("RRES", 0);
    state = b.var_dint("ST", 0).index;
    Q7Asm a(b.names());
    a.name("SEND", b.cfunc("HART_SEND")).name("READ", b.cfunc("HART_READ")).name("STATE", b.cfunc("HART_STATE"));
    // Clearing GO right after SEND makes one request of each set; otherwise the next cycle would
    // call SEND again. An array goes in as its first element followed by its size. READ leaves its
    // outputs alone when there is no answer, so the values of the one answer stay readable
    // although READ runs every cycle.
    a.code(R"(
        JMPF GO, read
        CALL_CFUNC SEND, [SLOT, CH, PRE, DELIM, ADDR0, 5, CMD, DATA0, 4, COUNT, SRES], 0
        MOVE_BOOL GO, OFF
      read:
        CALL_CFUNC READ, [SLOT, RPRE, RDELIM, RADDR0, 5, RCMD, RDATA0, 8, RCOUNT, RRES], 0
        CALL_CFUNC STATE, [SLOT, ST], 0
        RET
    )");
    std::vector<uint16_t> words = a.finish();
    // An ASSERT cannot be used in a constructor, so an assembly error is recorded here and the
    // construction goes on.
    EXPECT_FALSE(words.empty()) << a.error();
    b.program("MAIN", words);
  }
};

TEST(SbusEndToEnd, AnApplicationsHartBlocksReadAScriptedDevicesAnswer) {
  HartApp app;
  // Each record gives type, slot, first variable and number of variables. The slots must agree
  // with those in controller.txt below.
  app.b.io_config(Q7Builder_IoChain({{0x94361CD, 0, app.freq, 8}, {0x94C62, 1, app.ai, 8}}));
  ws::Bytes image = app.b.build();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 94361\nslot1 = 94Q62\n"));
  StoreImage(root, image);
  // The scripted answer is ten data bytes, 00 40 0A up to 11, and its two pieces come 30 ms apart.
  SetField(root,
           "slot0.freq0 = 1500\nslot0.freq3 = 20\nslot1.ai0 = 16\n"
           "slot1.hart0 = answer 00400a0b0c0d0e0f1011\nslot1.hart0_pieces = 30\n");
  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;

  int32_t dint = 0;
  float real = 0;
  EXPECT_TRUE(testwait::until([&] { return c.ReadDint(app.freq, &dint) && dint == 1500; }, kSoon, 20ms))
      << dint << "\n" << driver.errors();
  EXPECT_TRUE(c.ReadDint(uint16_t(app.freq + 3), &dint));
  EXPECT_EQ(dint, 20);
  EXPECT_TRUE(testwait::until([&] { return ReadReal(c, app.ai, &real) && Near(real, 16.0f, 1e-3f); }, kSoon, 20ms))
      << real;

  ASSERT_EQ(c.Immediate({kOpMoveBool, app.go, app.on}), 0);
  int value = 0;
  // RCOUNT starts at 0 and tells the length of the whole answer, 10, not the 8 bytes that fit into
  // RDATA.
  EXPECT_TRUE(testwait::until([&] { return Read8(c, app.r_count, &value) && value == 10; }, kSoon, 20ms))
      << value << "\n" << driver.errors();
  // RDATA7 is the last element and holds the eighth byte, 0x0F; the answer's 0x10 and 0x11 have no
  // place in the array. The answer's delimiter is 0x86 where the request had 0x82.
  const std::vector<std::pair<uint16_t, int>> expected = {
      {app.r_pre, 5},  {app.r_delim, 0x86}, {app.r_cmd, 0x03}, {app.r_addr, 0x26},
      {uint16_t(app.r_addr + 4), 0x03}, {app.r_data, 0x00}, {uint16_t(app.r_data + 1), 0x40},
      {uint16_t(app.r_data + 2), 0x0A}, {uint16_t(app.r_data + 7), 0x0F},
  };
  for (auto [index, want] : expected) {
    EXPECT_TRUE(Read8(c, index, &value));
    EXPECT_EQ(value, want) << "variable " << index;
  }
  EXPECT_TRUE(c.ReadDint(app.state, &dint));
  EXPECT_EQ(dint, 0);  // the answer was handed out
  // The field-output file is written a little after the module's state changed.
  std::string shown;
  // The lambda stores each text it reads in shown, so the checks below look at the same text that
  // ended the wait.
  EXPECT_TRUE(testwait::until(
      [&] { return ValueOf(shown = FieldOut(root), "slot1.hart0_command = ") == "0x03"; },
      kSoon, 20ms))
      << shown;
  EXPECT_EQ(ValueOf(shown, "slot1.hart0_address = "), "264E010203");
  EXPECT_EQ(ValueOf(shown, "slot1.hart0_polls = ").empty(), false);
  EndInOrder(driver);
}

}  // namespace

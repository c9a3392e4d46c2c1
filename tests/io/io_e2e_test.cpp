// The installed driver with a simulated backplane: the demo application with a digital
// input and an output board, field values set from outside and read over the workstation
// link, outputs written over the link shown on the board; a required board that leaves the
// exchange and comes back; and a hot restart in a fresh process with required boards in the
// I/O configuration.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/wait_until.h"
#include "tools/q7_demo_app.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;
constexpr uint16_t kOpMoveBool = 44;  // immediate code: 8-bit d := a

// The field outputs of a slot as the simulated board shows them; -1 while not shown.
long long FieldOutputs(const ws::DriverRoot& root, int slot) {
  std::string text = root.ReadText("System_Disk/Trelvane/field_out.txt");
  std::string key = "slot" + std::to_string(slot) + ".out = ";
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()), nullptr, 16);
}

// True once the slot's outputs have every bit of `mask` on; a file not written yet (-1 above)
// has none on, so a slow driver does not pass the check before it wrote anything.
bool OutputsOn(const ws::DriverRoot& root, int slot, long long mask) {
  long long outputs = FieldOutputs(root, slot);
  return outputs >= 0 && (outputs & mask) == mask;
}

// Writes the field file whole (the driver may read it at any moment).
void SetField(const ws::DriverRoot& root, const std::string& text) {
  ASSERT_TRUE(root.WriteWhole("field_in.txt", text));
}

// Takes errors off the application's queue until `code` comes; false when it has not come
// within kSoon.
bool WaitForError(ws::Client& c, uint16_t code) {
  std::vector<ws::Value> v;
  return testwait::until(
      [&] {
        while (c.Read({{ws::kItemError, 0}}, &v)) {
          uint16_t e = ws::get16(v[0].bytes.data());
          if (e == code) return true;
          if (e == 0) return false;
        }
        return false;
      },
      kSoon, 20ms);
}

void EndInOrder(ws::DriverProcess& driver) {
  EXPECT_TRUE(driver.EndInOrder()) << driver.NotEnded();
}

TEST(BackplaneEndToEnd, FieldInputsAndOutputsOverTheWorkstationLink) {
  std::string error;
  Q7DemoVars demo{};
  ws::Bytes image = Q7Demo_BuildImage(&error, &demo);
  ASSERT_FALSE(image.empty()) << error;
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 6231\nslot1 = 6251\n"));
  ASSERT_TRUE(root.StoreCode(image));
  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;

  // A field input set from outside shows in its variable; the program copies input 0 to
  // output 1.
  SetField(root, "slot0.in = 0x0005\n");
  int value = -1;
  EXPECT_TRUE(testwait::until(
      [&] { return c.ReadBool(uint16_t(demo.switch0 + 2), &value) && value == 1; }, kSoon, 20ms))
      << driver.errors();
  EXPECT_TRUE(c.ReadBool(uint16_t(demo.switch0 + 1), &value));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(testwait::until([&] { return OutputsOn(root, 1, 0x2); }, kSoon, 20ms));

  // An output written over the link shows on the board.
  ASSERT_EQ(c.Immediate({kOpMoveBool, uint16_t(demo.light0 + 5), demo.on}), 0);
  EXPECT_TRUE(testwait::until([&] { return OutputsOn(root, 1, 0x20); }, kSoon, 20ms))
      << root.ReadText("System_Disk/Trelvane/field_out.txt");

  EndInOrder(driver);
}

// A board of another kind put in the slot of a required input board: the slot leaves the
// exchange, its channels keep their values while the board's own inputs change, and the
// workstation gets the board error; put right, the slot follows the field again.
TEST(BackplaneEndToEnd, ABoardThatLeavesTheExchangeKeepsItsInputs) {
  Q7ImageBuilder b;
  b.app("IOHOLD", 1).period_ms(10);
  Q7Var in = b.var_bool("IN0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("IN" + std::to_string(i), false);
  Q7Var seen = b.var_bool("SEEN0", false);
  for (int i = 1; i < 8; ++i) b.var_bool("SEEN" + std::to_string(i), false);
  Q7Asm a(b.names());
  a.code("RET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{0x6231, 0, in.index, 16}, {1, 20, seen.index, 8}}));
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 6231\n"));
  ASSERT_TRUE(root.StoreCode(b.build()));
  SetField(root, "slot0.in = 0x0005\n");
  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;
  auto reads = [&](uint16_t index, int want) {
    int value = -1;
    return testwait::until([&] { return c.ReadBool(index, &value) && value == want; }, kSoon,
                           20ms);
  };
  EXPECT_TRUE(reads(uint16_t(in.index + 2), 1)) << driver.errors();
  EXPECT_TRUE(reads(seen.index, 1));

  // The wrong board comes with the inputs as they were. A field change can land between the
  // driver's board check and its input read, as on a real backplane; once the presence
  // channel shows the slot empty, the next check has taken the slot out of the exchange.
  SetField(root, "slot0.in = 0x0005\nslot0.fault = id 7\n");
  EXPECT_TRUE(reads(seen.index, 0));
  SetField(root, "slot0.in = 0x0000\nslot0.fault = id 7\n");
  std::this_thread::sleep_for(300ms);  // cycles run; nothing may change
  int value = -1;
  EXPECT_TRUE(c.ReadBool(uint16_t(in.index + 2), &value));
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(WaitForError(c, 500)) << "no board error for slot 0 (a check every 8 s)";
  EXPECT_NE(driver.errors().find("Board error in the slot No. 0 !"), std::string::npos)
      << driver.errors();

  SetField(root, "slot0.in = 0x0000\n");
  EXPECT_TRUE(reads(uint16_t(in.index + 2), 0));
  EXPECT_TRUE(reads(seen.index, 1));
  EndInOrder(driver);
}

// An application with a required input and output board. After an orderly stop, a fresh
// driver process hot-starts it: the board types come from the saved state.
TEST(BackplaneEndToEnd, HotRestartInAFreshProcessWithRequiredBoards) {
  Q7ImageBuilder b;
  b.app("IOHOT", 1).period_ms(10);
  Q7Var count = b.var_dint("COUNT", 0);
  b.var_dint("ONE", 1);
  Q7Var in = b.var_bool("IN0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("IN" + std::to_string(i), false);
  Q7Var out = b.var_bool("OUT0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("OUT" + std::to_string(i), false);
  Q7Asm a(b.names());
  a.code("ADD_DINT COUNT, COUNT, ONE\nMOVE_BOOL OUT0, IN0\nRET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  b.io_config(Q7Builder_IoChain({{0x6231, 0, in.index, 16}, {0x6251, 1, out.index, 16}}));
  ws::Bytes image = b.build();

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 6231\nslot1 = 6251\n"));
  ASSERT_TRUE(root.StoreCode(image));
  SetField(root, "slot0.in = 0x0001\n");
  testwire::HeldPort held;
  uint16_t port = held.port();
  int32_t before = 0;
  {
    ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
    ws::TcpLink link;
    ASSERT_TRUE(link.Connect(port)) << driver.errors();
    ws::Client c(&link);
    ASSERT_TRUE(testwait::until([&] { return c.ReadDint(count.index, &before) && before > 10; },
                                kSoon, 20ms));
    EXPECT_TRUE(testwait::until([&] { return FieldOutputs(root, 1) == 1; }, kSoon, 20ms));
    EndInOrder(driver);
  }
  ASSERT_TRUE(root.Exists("q7.hot"));
  ws::DriverProcess driver(root, {"/hot", "/port=" + std::to_string(port)});
  ws::TcpLink link;
  ASSERT_TRUE(link.Connect(port)) << driver.errors();
  ws::Client c(&link);
  int32_t after = 0;
  EXPECT_TRUE(testwait::until([&] { return c.ReadDint(count.index, &after) && after > before; },
                              kSoon, 20ms))
      << before << " then " << after << "\n" << driver.errors();
  EXPECT_EQ(driver.errors().find("Can not Hot-restart"), std::string::npos) << driver.errors();
  SetField(root, "slot0.in = 0x0000\n");
  EXPECT_TRUE(testwait::until([&] { return FieldOutputs(root, 1) == 0; }, kSoon, 20ms));
  EndInOrder(driver);
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

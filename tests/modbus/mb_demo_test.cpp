// The demo application's slave map on the installed driver, read and written by the real
// mbpoll with the very commands that README.md gives a newcomer: the count, the switches and
// the lights answer, and a holding-register write shows in the lights' coils and on the
// output board; the written lights stay through an on-line change and a stop and hot start.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/modbus/mb_peers.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"
#include "tools/q7_demo_app.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;

// The commands as README.md prints them, against `bash scripts/demo.sh /port=1502`.
constexpr const char* kReadCount = "mbpoll -m tcp -p 1502 -a 1 -0 -r 0 -t 3:int -B -1 127.0.0.1";
constexpr const char* kReadSwitches = "mbpoll -m tcp -p 1502 -a 1 -0 -r 0 -t 1 -c 16 -1 127.0.0.1";
constexpr const char* kReadLights = "mbpoll -m tcp -p 1502 -a 1 -0 -r 0 -t 0 -c 17 -1 127.0.0.1";
constexpr const char* kWriteLights = "mbpoll -m tcp -p 1502 -a 1 -0 -r 0 127.0.0.1 240";
constexpr const char* kReadmeCommands[] = {kReadCount, kReadSwitches, kReadLights, kWriteLights};
// Holding register 0 read back (not in README.md).
constexpr const char* kReadHolding = "mbpoll -m tcp -p 1502 -a 1 -0 -r 0 -1 127.0.0.1";
constexpr uint16_t kWritten = 240;  // bits 4-7: LIGHT4..7

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a README command on `port` instead of 1502, with a longer answer time-out than
// mbpoll's 1 s, since a driver on a loaded machine (or under a sanitizer) answers later.
ToolResult Mbpoll(const std::string& command, uint16_t port) {
  std::vector<std::string> args;
  std::istringstream words(command);
  std::string w;
  words >> w;  // "mbpoll"
  args.insert(args.end(), {"-o", "10"});
  while (words >> w) args.push_back(w);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-p") args[i + 1] = std::to_string(port);
  return RunTool("/usr/bin/mbpoll", args);
}

// The values mbpoll printed, by reference ("[4]: \t1"); empty when it failed.
std::map<int, long> Values(const ToolResult& r) {
  std::map<int, long> v;
  if (!r.ended || r.exit_code != 0) return v;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    int ref = 0;
    char value[32] = {};
    if (std::sscanf(line.c_str(), "[%d]: %31s", &ref, value) == 2)
      v[ref] = std::strtol(value, nullptr, 0);
  }
  return v;
}

// The lights' coils 0..15 as a bit field (bit n = LIGHTn); -1 when the read failed.
long Lights(uint16_t port) {
  std::map<int, long> v = Values(Mbpoll(kReadLights, port));
  if (v.size() != 17) return -1;
  long bits = 0;
  for (int i = 0; i < 16; ++i) bits |= (v[i] ? 1L : 0L) << i;
  return bits;
}

// A one-value read (the count, holding register 0); -1 when it failed.
long One(const char* command, uint16_t port) {
  std::map<int, long> v = Values(Mbpoll(command, port));
  return v.size() == 1 ? v[0] : -1;
}
long Count(uint16_t port) { return One(kReadCount, port); }

// Waits until the count has gone `cycles` past what it read now, so that whole cycles ran
// with what the driver holds at this point.
bool CyclesRan(uint16_t port, long cycles) {
  long from = Count(port);
  return from >= 0 && testwait::until([&] { return Count(port) > from + cycles; }, kSoon, 20ms);
}

// The output board's field outputs (bit n = LIGHTn), -1 while the file does not show them.
long FieldOutputs(const ws::DriverRoot& root) {
  std::string text = root.ReadText("System_Disk/Trelvane/field_out.txt");
  const std::string key = "slot1.out = ";
  size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size()), nullptr, 16);
}

// The demo ROOT that scripts/demo.sh lays out: the two boards, SWITCH0 on.
void LayOutDemo(const ws::DriverRoot& root) {
  std::string error;
  std::vector<uint8_t> image = Q7Demo_BuildImage(&error);
  ASSERT_FALSE(image.empty()) << error;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 6231\nslot1 = 6251\n"));
  ASSERT_TRUE(root.WriteText("field_in.txt", "slot0.in = 0x0001\n"));
  ASSERT_TRUE(root.StoreCode(image));
}

TEST(DemoSlaveMap, ReadmeCommandsReadTheDemoAndAWriteLightsTheLights) {
  const std::string readme = ReadFile(TRELVANE_README);
  for (const char* command : kReadmeCommands)
    EXPECT_NE(readme.find(command), std::string::npos) << "README.md lacks: " << command;

  ws::DriverRoot root;
  ASSERT_NO_FATAL_FAILURE(LayOutDemo(root));
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});

  // The count: answered once the application runs, and counting.
  long count = -1;
  ASSERT_TRUE(testwait::until([&] { return (count = Count(port)) > 0; }, kSoon, 50ms))
      << Mbpoll(kReadCount, port).out << driver.errors();
  EXPECT_TRUE(testwait::until([&] { return Count(port) > count; }, kSoon, 20ms));

  // The switches: SWITCH0 on as the field file says, the others off.
  std::map<int, long> switches = Values(Mbpoll(kReadSwitches, port));
  ASSERT_EQ(switches.size(), 16u) << Mbpoll(kReadSwitches, port).out;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(switches[i], i == 0 ? 1 : 0) << "SWITCH" << i;

  // The lights and the lamp: LIGHT1 follows SWITCH0; LIGHT2..15 are off until a master
  // sets their bits (LIGHT0 and LAMP blink).
  ToolResult before = Mbpoll(kReadLights, port);
  std::map<int, long> coils = Values(before);
  ASSERT_EQ(coils.size(), size_t(Q7DEMO_MB_LAMP_COIL + 1)) << before.out;
  EXPECT_EQ(coils[1], 1) << before.out;
  for (int i = 2; i < 16; ++i) EXPECT_EQ(coils[i], 0) << "LIGHT" << i << "\n" << before.out;

  // The write as README.md gives it (holding register 0 := 240 lights LIGHT4..7), then other
  // values, and SWITCH0 off: bit 1 lights LIGHT1 through the program's OR, and writing 0
  // turns every light off again. LIGHT0 blinks with LAMP, so it is left out.
  struct Step {
    uint16_t value;
    bool switch0;
    long lights;  // LIGHT1..15, in the coils and on the board
  };
  const Step steps[] = {{kWritten, true, 0x00F2}, {kWritten, false, 0x00F0}, {2, false, 0x0002},
                        {0, false, 0}, {0, true, 0x0002}};
  bool switch0 = true;
  for (const Step& step : steps) {
    if (step.switch0 != switch0) {
      switch0 = step.switch0;
      ASSERT_TRUE(root.WriteWhole("field_in.txt", switch0 ? "slot0.in = 1\n" : "slot0.in = 0\n"));
    }
    std::string write = kWriteLights;
    write.replace(write.rfind(' ') + 1, std::string::npos, std::to_string(step.value));
    ToolResult w = Mbpoll(write, port);
    EXPECT_EQ(w.exit_code, 0) << write << "\n" << w.out;
    EXPECT_NE(w.out.find("Written 1 references."), std::string::npos) << w.out;
    long lights = -1, out = -1;
    EXPECT_TRUE(testwait::until([&] { return ((lights = Lights(port)) & 0xFFFE) == step.lights; },
                                kSoon, 20ms))
        << step.value << " switch0 " << step.switch0 << ": lights 0x" << std::hex << lights;
    EXPECT_TRUE(testwait::until(
        [&] { return ((out = FieldOutputs(root)) & 0xFFFE) == step.lights; }, kSoon, 20ms))
        << step.value << " switch0 " << step.switch0 << ": board 0x" << std::hex << out;
  }

  EXPECT_TRUE(driver.EndInOrder()) << driver.NotEnded();
}

TEST(DemoSlaveMap, WrittenLightsStayThroughAnOnlineChangeAndAHotStart) {
  ws::DriverRoot root;
  ASSERT_NO_FATAL_FAILURE(LayOutDemo(root));
  ws::LinkedDriver linked(root);
  ASSERT_TRUE(linked.ok()) << linked.driver.errors();
  ws::Client& c = linked.client;
  const uint16_t port = linked.port;
  ASSERT_TRUE(testwait::until([&] { return Count(port) > 0; }, kSoon, 50ms))
      << linked.driver.errors();
  ASSERT_EQ(Mbpoll(kWriteLights, port).exit_code, 0);
  ASSERT_TRUE(testwait::until([&] { return (Lights(port) & kWritten) == kWritten; }, kSoon, 20ms));

  // The same demo changed on-line: the map is built again, and shows the written lights in
  // the coils and the holding register, which keep them.
  std::string error;
  std::vector<uint8_t> image = Q7Demo_BuildImage(&error);
  ASSERT_EQ(c.Download(ws::kTargetChange, image, "q7"), 0) << linked.driver.errors();
  ASSERT_EQ(c.Status(ws::kOnlineChange, ws::ControlBody(0, 0, "q7")), 0) << linked.driver.errors();
  ASSERT_TRUE(CyclesRan(port, 20));
  EXPECT_EQ(Lights(port) & 0xFFFC, kWritten);
  EXPECT_EQ(One(kReadHolding, port), kWritten);

  // Stopped (the hot image saved) and hot-started: the same again.
  ASSERT_EQ(c.Stop(), 0);
  ASSERT_TRUE(root.Exists("q7.hot"));
  ASSERT_EQ(c.HotStart("q7"), 0) << linked.driver.errors();
  ASSERT_TRUE(testwait::until([&] { return Count(port) > 0; }, kSoon, 50ms));
  ASSERT_TRUE(CyclesRan(port, 20));
  EXPECT_EQ(Lights(port) & 0xFFFC, kWritten);
  EXPECT_EQ(One(kReadHolding, port), kWritten);

  EXPECT_TRUE(linked.driver.EndInOrder()) << linked.driver.NotEnded();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

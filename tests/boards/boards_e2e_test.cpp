// The installed driver with an analog input board and an 8-channel counter board in
// frequency mode: a voltage and a pulse train set from outside read back over the
// workstation link as the scaled REAL and the frequency the board measured.
#include <gtest/gtest.h>

#include <signal.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;

// Reads one 32-bit variable and reinterprets its bits as a float, so no numeric conversion takes
// place. On a failed read or any item count but one it returns false and leaves *value as it was.
bool ReadReal(ws::Client& c, uint16_t index, float* value) {
  std::vector<ws::Value> v;
  if (!c.Read({{ws::kItemVar32, index}}, &v) || v.size() != 1) return false;
  *value = std::bit_cast<float>(uint32_t(v[0].number()));
  return true;
}

// Replaces the whole field file in one step: the text goes to a .tmp file first and is then
// renamed over the real name, so a reader polling the path finds either the old lines or the new
// ones, not half of them.
void SetField(const ws::DriverRoot& root, const std::string& text) {
  std::string path = root.trelvane() + "/field_in.txt";
  { std::ofstream(path + ".tmp") << text; }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

TEST(BoardsEndToEnd, AVoltageAndAFrequencyReadBackOverTheWorkstationLink) {
  Q7ImageBuilder b;
  b.app("BOARDS", 1).period_ms(10);
  Q7Var real = b.var_real("LEVEL", 0);
  // The I/O record names only its first variable and a count of 8, so these seven must be declared
  // directly after LEVEL to take the indexes that follow it; the HZ and SCALE runs below work the
  // same way.
  for (int i = 1; i < 8; ++i) b.var_real("AI" + std::to_string(i), 0);
  Q7Var hz = b.var_dint("HZ0", 0);
  for (int i = 1; i < 8; ++i) b.var_dint("HZ" + std::to_string(i), 0);
  Q7Var enable = b.var_bool("SCALE0", false);
  for (int i = 1; i < 10; ++i) b.var_bool("SCALE" + std::to_string(i), false);
  Q7Asm a(b.names());
  a.code("RET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  std::vector<int32_t> ai(16, 8);
  ai[0] = 8 | 0x01 << 8;  // +-10 V through scale channel 1
  ai.push_back(std::bit_cast<int32_t>(1000.0f));
  ai.push_back(std::bit_cast<int32_t>(-1000.0f));
  ai.push_back(1);
  // Four words per scale channel (x1, x2, y1, y2), ten channels. Channel 1 starts at word 4 and
  // maps 0..10 V onto 0..100, so 2.5 V must read 25 and 7.5 V must read 75.
  std::vector<int32_t> scale(40, 0);
  scale[4] = std::bit_cast<int32_t>(0.0f), scale[5] = std::bit_cast<int32_t>(10.0f);
  scale[6] = std::bit_cast<int32_t>(0.0f), scale[7] = std::bit_cast<int32_t>(100.0f);
  std::vector<int32_t> freq(14, 0);
  freq[12] = 100;  // gate 100 ms
  b.io_config(Q7Builder_IoChain({{0x636208, 0, real.index, 8, 0, ai},
                                 {42, 30, enable.index, 10, 0, scale},
                                 {0x6361C, 1, hz.index, 8, 0, freq}}));
  ws::Bytes image = b.build();

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  ASSERT_TRUE(root.WriteText("controller.txt", "slots = 8\nslot0 = 6362\nslot1 = 6361\n"));
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  SetField(root, "slot0.v0 = 2.5\nslot1.freq0 = 1250\n");
  ws::LinkedDriver linked(root);
  ws::DriverProcess& driver = linked.driver;
  ASSERT_TRUE(linked.ok()) << driver.errors();
  ws::Client& c = linked.client;

  float level = 0;
  int32_t measured = 0;
  // The lambda stores each reading in level, so a timeout prints the last value seen.
  EXPECT_TRUE(testwait::until(
      [&] { return ReadReal(c, real.index, &level) && std::fabs(level - 25.0f) < 0.1f; }, kSoon,
      20ms))
      << level << "\n" << driver.errors();
  EXPECT_TRUE(testwait::until(
      [&] { return c.ReadDint(hz.index, &measured) && measured == 1250; }, kSoon, 20ms))
      << measured << "\n" << driver.errors();

  // Both inputs move to new values, so readings left over from the first round cannot satisfy the
  // waits below.
  SetField(root, "slot0.v0 = 7.5\nslot1.freq0 = 400\n");
  EXPECT_TRUE(testwait::until(
      [&] { return ReadReal(c, real.index, &level) && std::fabs(level - 75.0f) < 0.1f; }, kSoon,
      20ms))
      << level;
  EXPECT_TRUE(testwait::until(
      [&] { return c.ReadDint(hz.index, &measured) && measured == 400; }, kSoon, 20ms))
      << measured;
  EXPECT_EQ(driver.errors().find("Board error"), std::string::npos) << driver.errors();

  // The exit code is checked only after the process has ended; a SIGTERM must lead to an orderly
  // exit with 0.
  driver.Signal(SIGTERM);
  ASSERT_TRUE(driver.WaitEnd(60s));
  EXPECT_EQ(driver.exit_code(), 0) << driver.errors();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

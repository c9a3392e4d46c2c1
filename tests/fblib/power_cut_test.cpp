// A power cut while the driver runs an application with retained variables: the driver
// process is killed (SIGKILL) at random moments of its cycle loop, 100 times, and after each
// cut the retained cells must hold one completed cycle's values, never older than the
// cut before.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fblib/retain.h"
#include "host/ce_files.h"
#include "host/pac_sdk.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Cells of the copies: both cell kinds, pages apart, and the last 4-byte cell next to the
// first 8-byte one.
constexpr int32_t kCells[] = {1, 101, 250, 5000, 9999, 10000, 10001, 12000};
constexpr int kCopies = int(sizeof kCells / sizeof kCells[0]);

uint32_t CellAddress(int32_t n) { return n <= 10000 ? uint32_t(n - 1) * 4 : uint32_t(n - 5001) * 8; }

// Every cycle: N := N + 1 and every copy := N, all of them retained.
std::vector<uint8_t> RetainApp() {
  Q7ImageBuilder b;
  b.app("RETAIN", 1).period_ms(2);
  b.var_dint("N", 0);
  b.var_dint("ONE", 1);
  b.var_bool("OK", false);
  for (int k = 0; k < kCopies; ++k) {
    b.var_dint("C" + std::to_string(k), 0);
    b.var_dint("K" + std::to_string(k), kCells[k]);
  }
  uint16_t rv = b.cfunc("RETAIN_VAR");
  uint16_t flag = b.cfunc("RETAIN_FLAG_SET");
  Q7Asm a(b.names());
  a.name("RV", rv).name("FLAG", flag);
  std::string text;
  for (int k = 0; k < kCopies; ++k)
    text += "CALL_CFUNC RV, [2, C" + std::to_string(k) + ", K" + std::to_string(k) + ", OK], 0\n";
  text += "MOVE_DINT N, C0\nADD_DINT N, N, ONE\n";
  for (int k = 0; k < kCopies; ++k) text += "MOVE_DINT C" + std::to_string(k) + ", N\n";
  text += "CALL_CFUNC FLAG, [OK], 0\nRET\n";
  a.code(text);
  std::vector<uint16_t> words = a.finish();
  EXPECT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  return b.build();
}

std::filesystem::file_time_type Stamp(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  return ec ? std::filesystem::file_time_type::min() : t;
}

bool JournalHolds(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size >= 24;  // at least a journal head: one change was written
}

// The retained cells as the next start will find them (the driver is not running).
std::vector<uint32_t> Cells(const ws::DriverRoot& root, uint32_t* flag) {
  EXPECT_EQ(host_set_root(root.path().c_str()), 0);
  host_pac_load();
  std::vector<uint32_t> v;
  for (int32_t n : kCells) {
    uint32_t x = 0;
    pac_ReadMemory(CellAddress(n), &x, 4, 0);
    v.push_back(x);
  }
  pac_ReadMemory(RETAIN_FLAG_ADDRESS, flag, 4, 0);
  EXPECT_FALSE(host_pac_memory_damaged(0));
  host_set_root("");
  host_pac_load();
  return v;
}

TEST(PowerCut, RetainedValuesSurviveSigkillAtAnyMoment) {
  std::vector<uint8_t> image = RetainApp();
  ASSERT_FALSE(image.empty());
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
  const std::string journal = root.trelvane() + "/retain.jnl";

  std::mt19937 random(std::random_device{}());
  uint32_t last = 0;
  int advanced = 0;
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto before = Stamp(journal);
    {
      testwire::HeldPort held;
      ws::DriverProcess driver(root, {"/port=" + std::to_string(held.port())});
      ASSERT_TRUE(driver.started());
      // The cycle loop is running once a cycle has written the retained pages. The first
      // start only creates the journal, empty, before any cycle: that is not a write.
      bool cycling = testwait::until(
          [&] { return (Stamp(journal) != before && JournalHolds(journal)) || !driver.running(); },
          30s, 1ms);
      ASSERT_TRUE(cycling && driver.running()) << driver.errors();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
      driver.Signal(SIGKILL);
      ASSERT_TRUE(driver.WaitEnd(30s));
      EXPECT_EQ(driver.end_signal(), SIGKILL);
    }
    uint32_t flag = 0;
    std::vector<uint32_t> v = Cells(root, &flag);
    for (int k = 1; k < kCopies; ++k) ASSERT_EQ(v[size_t(k)], v[0]) << "cell " << kCells[k];
    ASSERT_GE(v[0], last);  // nothing lost beyond the last completed cycle
    EXPECT_EQ(flag, RETAIN_VALID_MARK);
    if (v[0] > last) ++advanced;
    last = v[0];
  }
  // Each run went on from the values it found, so the count grew over the runs.
  EXPECT_GE(advanced, 90);
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

// The installed driver runs an application built on a TON, a CTU and an R_TRIG; the
// workstation client reads their outputs over TCP and starts the timer through immediate
// code.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kSoon = 30s;

struct App {
  ws::Bytes image;
  uint16_t start, q, et, cq, cv;
};

// CLK toggles every cycle; R_TRIG gives its rising edges to CTU (PV 5); TON (PT 200 ms) runs
// while START is TRUE.
App BlocksApp() {
  Q7ImageBuilder b;
  b.app("BLOCKS", 1).period_ms(10);
  uint16_t trig = b.builtin("R_TRIG", "TRIG"), ctu = b.builtin("CTU", "COUNTER");
  uint16_t ton = b.builtin("TON", "TIMER");
  App a;
  b.var_bool("CLK");
  b.var_bool("EDGE");
  b.var_bool("RST");
  a.start = b.var_bool("START").index;
  a.q = b.var_bool("Q").index;
  a.cq = b.var_bool("CQ").index;
  b.var_time("PT", 200);
  a.et = b.var_time("ET").index;
  b.var_dint("PV", 5);
  a.cv = b.var_dint("CV").index;
  Q7Asm code(b.names());
  code.code("NOT_BOOL CLK, CLK\n"
            "CALL_FB " + std::to_string(trig) + ", [CLK, EDGE]\n"
            "CALL_FB " + std::to_string(ctu) + ", [EDGE, RST, PV, CQ, CV]\n"
            "CALL_FB " + std::to_string(ton) + ", [START, PT, Q, ET]\n"
            "RET\n");
  b.program("MAIN", code.finish());
  EXPECT_TRUE(code.error().empty()) << code.error();
  a.image = b.build();
  return a;
}

uint64_t ReadItem(ws::Client& c, uint8_t kind, uint16_t index, bool* ok) {
  std::vector<ws::Value> v;
  *ok = c.Read({{kind, index}}, &v) && v.size() == 1;
  return *ok ? v[0].number() : 0;
}

TEST(BuiltinBlocks, TimerCounterAndEdgeInTheInstalledDriver) {
  App app = BlocksApp();
  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  std::ofstream(root.trelvane() + "/q7.cod", std::ios::binary)
      .write(reinterpret_cast<const char*>(app.image.data()), long(app.image.size()));
  testwire::HeldPort held;
  uint16_t port = held.port();
  ws::DriverProcess driver(root, {"/port=" + std::to_string(port)});
  ASSERT_TRUE(driver.started());
  ws::TcpLink link;
  ASSERT_TRUE(testwait::until([&] { return link.Connect(port, 1000); }, kSoon, 50ms))
      << driver.errors();
  ws::Client c(&link);

  // The counter counts the clock's edges up to PV and then holds.
  bool ok = false;
  ASSERT_TRUE(testwait::until([&] {
    return ReadItem(c, ws::kItemVar8, app.cq, &ok) == 1 && ok;
  }, kSoon, 20ms)) << driver.errors();
  int32_t cv = 0;
  ASSERT_TRUE(c.ReadDint(app.cv, &cv));
  EXPECT_EQ(cv, 5);

  // The timer is idle until START; then Q comes with ET at PT.
  EXPECT_EQ(ReadItem(c, ws::kItemVar8, app.q, &ok), 0u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadItem(c, ws::kItemTime, app.et, &ok), 0u);
  ASSERT_EQ(c.Immediate({404, app.start, 1}), 0);  // CONST_8 START, 1
  ASSERT_TRUE(testwait::until([&] {
    return ReadItem(c, ws::kItemVar8, app.q, &ok) == 1 && ok;
  }, kSoon, 20ms));
  EXPECT_EQ(ReadItem(c, ws::kItemTime, app.et, &ok), 200u);
  // START FALSE resets the timer.
  ASSERT_EQ(c.Immediate({404, app.start, 0}), 0);
  ASSERT_TRUE(testwait::until([&] {
    return ReadItem(c, ws::kItemTime, app.et, &ok) == 0 && ok;
  }, kSoon, 20ms));
  EXPECT_EQ(ReadItem(c, ws::kItemVar8, app.q, &ok), 0u);

  link.Close();
  driver.Signal(SIGTERM);
  ASSERT_TRUE(driver.WaitEnd(60s));
  EXPECT_EQ(driver.exit_code(), 0) << driver.errors();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

// Slave-map writes across the rebuilds of table 30: a libmodbus master writes the default
// slave map through the communication server, and at once the application is changed on-line,
// or stopped and hot-started. The cycle mutex is held by this thread (the worker) from the
// write on, so no cycle can carry the value into its variable in between: what the master got
// its echo for must be in the variable, in "\q7.hot", and in what the map answers before the
// next cycle. The kernel opens the fixed discovery port, so these run under the
// driver-process lock.
#include <gtest/gtest.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_requests.h"
#include "core/drv_services.h"
#include "core/vm/q7_database.h"
#include "tests/e2e/ws_driver.h"
#include "tests/lifecycle/life_support.h"
#include "tests/modbus/mb_support.h"
#include "tests/support/held_port.h"

namespace {

constexpr int kUnit = 17;
const Q7StartRequest kBoot{0, 0, "q7"};

// The counter application with a slave map: holding registers 0 (HR), 2-3 (SP, high word
// first) and 4-5 (COUNT) follow a master's writes and otherwise show their variables; input
// registers 0-1 show COUNT; coil 0 is FLAG.
struct MapApp {
  Q7ImageBuilder v1 = CounterApp();
  Q7Var count = v1["COUNT"];
  Q7Var hr = v1.var_int("HR", 0);
  Q7Var sp = v1.var_dint("SP", 0);
  Q7Var flag = v1.var_bool("FLAG", false);
  MapApp() {
    MbSection s;
    s.node(1, kUnit, kSlaveMap, "MAP");
    s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = 10, .size = 20});
    s.request({.id = 2, .node = 1, .code = 4, .start = 0, .quantity = 2, .size = 4});
    s.request({.id = 3, .node = 1, .code = 1, .start = 0, .quantity = 8, .size = 1});
    s.binding({.request = 1, .item = 0, .var_type = Q7BT_INT, .var_index = hr, .type = 0});
    s.binding({.request = 1, .item = 2, .format = 2, .var_type = Q7BT_DINT, .var_index = sp,
               .type = 0});
    s.binding({.request = 1, .item = 4, .format = 2, .var_type = Q7BT_DINT,
               .var_index = count, .type = 0});
    s.binding({.request = 2, .item = 0, .format = 2, .var_type = Q7BT_DINT,
               .var_index = count, .type = 1});
    s.binding({.request = 3, .item = 0, .var_type = Q7BT_BOOL, .var_index = flag, .type = 0});
    v1.modbus(s.bytes());
  }
};

template <class T>
T VarIn(Q7Database* db, const Q7Var& v) {
  T out{};
  void* p = db ? Q7DB_GetVarPtr(db, v.type, v.index) : nullptr;
  if (p) std::memcpy(&out, p, sizeof out);
  return out;
}

class MbRebuild : public ::testing::Test {
 protected:
  TempRoot root;
  MapApp app;
  testwire::HeldPort held;  // the server's port, for as long as the test runs
  modbus_t* ctx = nullptr;
  bool holding = false;

  void SetUp() override {
    uint16_t port = held.port();
    drv_kernel_init(port, nullptr);
    ASSERT_TRUE(root.write(kCodeFile, app.v1.build()));
    ASSERT_EQ(drv_start_app(&kBoot), 0);
    ASSERT_TRUE(WaitForDint(app.count.index, 5));
    ctx = modbus_new_tcp("127.0.0.1", port);
    ASSERT_NE(ctx, nullptr);
    modbus_set_slave(ctx, kUnit);
    modbus_set_response_timeout(ctx, 10, 0);
    ASSERT_EQ(modbus_connect(ctx), 0);
  }
  void TearDown() override {
    if (holding) release();
    if (ctx) {
      modbus_close(ctx);
      modbus_free(ctx);
    }
    drv_kernel_exit();
  }

  // From here on no cycle runs until release(): the mutex is this thread's, and it serves
  // the Modbus requests and runs the lifecycle with it held (the mutex may be taken again).
  void hold() {
    for (int tries = 0; tries < 10 && !holding; ++tries) holding = drv_lock_cycle();
    ASSERT_TRUE(holding) << "the cycle mutex was not obtained";
  }
  void release() {
    drv_unlock_cycle();
    holding = false;
  }
  Q7Database* db() const { return drv_state.database.load(); }

  // Runs `talk` (libmodbus calls, each waiting for its answer) on a thread of its own while
  // this thread serves the communication server's requests, as the main loop does.
  void Talk(const std::function<void()>& talk) {
    std::atomic<bool> done{false};
    std::thread peer([&] {
      talk();
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end) {
      drv_serve_requests();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peer.join();
  }

  // Writes HR, SP and FLAG; each write is answered with its echo.
  void WriteAll() {
    Talk([&] {
      EXPECT_EQ(modbus_write_register(ctx, 0, 0x1234), 1);
      const uint16_t sp[2] = {0x0001, 0x0002};
      EXPECT_EQ(modbus_write_registers(ctx, 2, 2, sp), 2);
      EXPECT_EQ(modbus_write_bit(ctx, 0, 1), 1);
    });
  }

  // The variables hold what was written.
  void ExpectWrittenIn(Q7Database* d, const char* where) {
    SCOPED_TRACE(where);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(VarIn<int16_t>(d, app.hr), 0x1234);
    EXPECT_EQ(VarIn<int32_t>(d, app.sp), 0x00010002);
    EXPECT_EQ(VarIn<uint8_t>(d, app.flag), 1);
  }

  // What the map answers: the written values, and COUNT as the variable holds it.
  void ExpectMapShows(int32_t count, const char* when) {
    SCOPED_TRACE(when);
    uint16_t regs[6] = {}, input[2] = {};
    uint8_t coil = 0;
    Talk([&] {
      EXPECT_EQ(modbus_read_registers(ctx, 0, 6, regs), 6);
      EXPECT_EQ(modbus_read_input_registers(ctx, 0, 2, input), 2);
      EXPECT_EQ(modbus_read_bits(ctx, 0, 1, &coil), 1);
    });
    EXPECT_EQ(regs[0], 0x1234);
    EXPECT_EQ(regs[2], 0x0001);
    EXPECT_EQ(regs[3], 0x0002);
    EXPECT_EQ(coil, 1);
    const uint16_t hi = uint16_t(uint32_t(count) >> 16), lo = uint16_t(count);
    EXPECT_EQ(regs[4], hi);
    EXPECT_EQ(regs[5], lo);
    EXPECT_EQ(input[0], hi);
    EXPECT_EQ(input[1], lo);
  }
};

TEST_F(MbRebuild, AWriteAnsweredJustBeforeAnOnlineChangeIsInItsVariableAndReadsBack) {
  ASSERT_TRUE(root.write(kUpdateFile, CounterAppV2(app.v1).build()));
  hold();
  WriteAll();
  ASSERT_EQ(drv_online_change(&kBoot), 0);
  ExpectWrittenIn(db(), "after the change");
  const int32_t count = VarIn<int32_t>(db(), app.count);
  ASSERT_GT(count, 0);
  // Before the next cycle the rebuilt map answers the variables, not 0.
  ExpectMapShows(count, "before the first cycle of the new code");
  release();

  // The new code runs; the values stay, now carried by their variables.
  const int32_t later = count + 5;
  ASSERT_TRUE(WaitForDint(app.count.index, later));
  hold();
  ExpectWrittenIn(db(), "cycles later");
  uint16_t regs[4] = {};
  Talk([&] { EXPECT_EQ(modbus_read_registers(ctx, 0, 4, regs), 4); });
  EXPECT_EQ(regs[0], 0x1234);
  EXPECT_EQ(regs[3], 0x0002);
  release();
}

TEST_F(MbRebuild, AWriteAnsweredJustBeforeAStopSurvivesTheHotStart) {
  hold();
  WriteAll();
  // No cycle runs before the stop: the cycle thread leaves its loop as soon as it has the
  // mutex (as when a failed change stops it).
  drv_state.cycle_state = DRV_CYCLE_STOP;
  release();
  ASSERT_EQ(drv_stop_app(1), 0);
  // The saved image holds the values in the variables themselves.
  std::vector<uint8_t> hot = root.read(kHotFile);
  ASSERT_FALSE(hot.empty());
  std::vector<uint64_t> block((hot.size() + 7) / 8);
  std::memcpy(block.data(), hot.data(), hot.size());
  auto* saved = reinterpret_cast<Q7Database*>(block.data());
  ExpectWrittenIn(saved, "in \\q7.hot");
  const int32_t count = VarIn<int32_t>(saved, app.count);
  ASSERT_GT(count, 0);

  hold();
  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  ExpectWrittenIn(db(), "after the hot start");
  EXPECT_EQ(VarIn<int32_t>(db(), app.count), count);
  ExpectMapShows(count, "before the first cycle of the hot start");
  release();
  ASSERT_TRUE(WaitForDint(app.count.index, count + 5));
  hold();
  ExpectWrittenIn(db(), "cycles later");
  release();
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

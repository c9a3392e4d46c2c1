// The communication server behind the driver's own request dispatch: the cycle mutex, the
// kernel's download and the stored code file, over loopback. Uses the fixed discovery and
// event-server ports, so it runs under the driver-process lock and in a network of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comm/q7_cs.h"
#include "core/drv_main.h"
#include "core/drv_requests.h"
#include "core/os/drv_sys.h"
#include "host/ce_files.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/cycle_hold.h"
#include "tests/support/driver_proc.h"
#include "tests/support/held_port.h"
#include "tests/support/wire_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testwire::mark_frame;

Bytes download(uint8_t kind, uint32_t count, const Bytes& data) {
  return mark_frame(kind, testwire::download_body(1, count, "q7.cod", data));
}

class CsKernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = testproc::make_root("/tmp/cs_kernel");
    dir = root + "/System_Disk/Trelvane";
    ASSERT_EQ(host_set_root(root.c_str()), 0);
    std::ofstream(dir + "/q7.cod", std::ios::binary) << "GOOD IMAGE";
    held = std::make_unique<testwire::HeldPort>();
    port = held->port();
    drv_kernel_init(port, nullptr);
  }
  static void TearDownTestSuite() {
    drv_kernel_exit();
    held.reset();
    testproc::remove_root(root);
  }
  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    serve_for(20);
    return fd;
  }
  // Runs the driver's request pass for about `ms` milliseconds.
  static void serve_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      drv_serve_requests();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Serves until n bytes arrived on fd or the time is up (generous: a loaded machine).
  static Bytes answer(int fd, size_t n, int ms = 15000) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      drv_serve_requests();
      uint8_t buf[1100];
      ssize_t r = ::recv(fd, buf, n - out.size(), MSG_DONTWAIT);
      if (r > 0) out.insert(out.end(), buf, buf + r);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }
  static void send_all(int fd, const Bytes& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
  }
  std::string stored() {
    std::ifstream f(dir + "/q7.cod", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  static std::string root, dir;
  static std::unique_ptr<testwire::HeldPort> held;
  static uint16_t port;
};
std::string CsKernel::root, CsKernel::dir;
std::unique_ptr<testwire::HeldPort> CsKernel::held;
uint16_t CsKernel::port;

TEST_F(CsKernel, WhileTheCycleHoldsTheMutexKindOneGetsStatusOneAndModbusNothing) {
  testkernel::CycleHold cycle;
  int ws = connect();
  int mb = connect();
  send_all(ws, mark_frame(1, {7, 1, 0, 0}));
  EXPECT_EQ(answer(ws, 7, 20000), (Bytes{'Q', '7', 0, 3, 1, 0, 1}));  // after a 3 s wait
  send_all(mb, {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1});
  serve_for(3500);  // one mutex wait
  uint8_t buf[16];
  EXPECT_LT(::recv(mb, buf, sizeof buf, MSG_DONTWAIT), 1);
  cycle.release();
  // The client repeats and is served.
  send_all(ws, mark_frame(1, {8, 1, 0, 0}));
  EXPECT_EQ(answer(ws, 15), (Bytes{'Q', '7', 0, 11, 1, 8, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0}));
  ::close(ws);
  ::close(mb);
}

TEST_F(CsKernel, ADownloadCutOffMidwayLeavesTheStoredCode) {
  int fd = connect();
  send_all(fd, download(2, 3000, {}));
  EXPECT_EQ(answer(fd, 7), (Bytes{'Q', '7', 0, 3, 2, 0, 0}));
  send_all(fd, download(3, 500, Bytes(500, 0x55)));
  EXPECT_EQ(answer(fd, 7), (Bytes{'Q', '7', 0, 3, 3, 0, 0}));
  Bytes cut = download(3, 500, Bytes(500, 0x66));
  cut.resize(300);
  send_all(fd, cut);
  serve_for(50);
  ::close(fd);
  serve_for(100);
  EXPECT_EQ(stored(), "GOOD IMAGE");
  // A block whose count reaches past its frame is refused and writes nothing either.
  fd = connect();
  send_all(fd, download(2, 3000, {}));
  EXPECT_EQ(answer(fd, 7), (Bytes{'Q', '7', 0, 3, 2, 0, 0}));
  send_all(fd, download(3, 900, Bytes(100, 0x77)));
  EXPECT_EQ(answer(fd, 7), (Bytes{'Q', '7', 0, 3, 3, 0, 1}));
  ::close(fd);
  serve_for(50);
  EXPECT_EQ(stored(), "GOOD IMAGE");
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

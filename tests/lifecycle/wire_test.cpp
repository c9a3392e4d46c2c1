// The workstation's control requests over a real TCP connection to the driver's own request
// dispatch: download, start, stop, hot start, on-line change and a kind-1 request, each
// answered as the protocol says. The kernel opens the fixed discovery port, so this runs
// under the driver-process lock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/drv_main.h"
#include "core/drv_requests.h"
#include "core/os/drv_sys.h"
#include "tests/e2e/ws_driver.h"
#include "tests/lifecycle/life_support.h"
#include "tests/support/wire_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto& frame = testwire::mark_frame;
constexpr auto& status = testwire::status_frame;

// Kinds 2..4: target, piece length (big-endian), name, the piece.
Bytes download(uint8_t kind, uint8_t target, const Bytes& piece) {
  return frame(kind, testwire::download_body(target, uint32_t(piece.size()), "DEMO", piece));
}

// Kinds 5..8: option bytes 0 and 1, the name.
Bytes control(uint8_t kind) { return frame(kind, testwire::control_body(0, 0, "DEMO")); }

class LifeWire : public ::testing::Test {
 protected:
  TempRoot root;
  testwire::HeldPort held;  // the kernel's listener binds it beside the hold
  int fd = -1;

  void SetUp() override {
    drv_kernel_init(held.port(), nullptr);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(held.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
    drv_kernel_exit();
  }
  // Sends a frame and serves the driver's request pass until an answer frame is complete.
  Bytes ask(const Bytes& request) {
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    Bytes out;
    // Generous: a stop waits for the cycle thread, which a loaded machine may run late.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      drv_serve_requests();
      uint8_t buf[1100];
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) out.insert(out.end(), buf, buf + r);
      if (out.size() >= 4 && out.size() >= size_t(4 + (out[2] << 8 | out[3]))) break;
      if (r <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }
  void send_code(uint8_t target, const Bytes& image) {
    ASSERT_EQ(ask(download(2, target, {})), status(2, 0));
    for (size_t at = 0; at < image.size(); at += 900) {
      Bytes piece(image.begin() + long(at), image.begin() + long(std::min(image.size(), at + 900)));
      ASSERT_EQ(ask(download(3, target, piece)), status(3, 0));
    }
  }
};

TEST_F(LifeWire, ControlRequestsRunTheApplicationsLifecycle) {
  Q7ImageBuilder v1 = CounterApp();
  const uint16_t count = v1["COUNT"];
  Bytes image = v1.build();
  send_code(1, image);
  ASSERT_EQ(ask(download(4, 1, {})), status(4, 0));  // closed complete: cold-started
  EXPECT_EQ(root.read(kCodeFile), image);
  ASSERT_TRUE(WaitForDint(count, 10));
  EXPECT_EQ(ask(control(6)), status(6, 1));  // already loaded

  // A kind-1 request is served by the request handler, not refused with a status.
  Bytes answer = ask(frame(1, {0x2A, 1, 0, 0}));
  ASSERT_GE(answer.size(), 9u);
  EXPECT_EQ(answer[4], 1);
  EXPECT_EQ(answer[5], 0x2A);

  int32_t before = RunningDint(count);
  EXPECT_EQ(ask(control(5)), status(5, 0));
  EXPECT_EQ(ask(control(5)), status(5, 1));  // nothing left to stop
  EXPECT_TRUE(root.exists(kHotFile));
  EXPECT_EQ(ask(control(7)), status(7, 0));
  EXPECT_GE(RunningDint(count), before);

  Q7ImageBuilder v2 = CounterAppV2(v1);
  send_code(3, v2.build());
  ASSERT_EQ(ask(download(4, 3, {})), status(4, 0));
  EXPECT_EQ(ask(control(8)), status(8, 0));
  EXPECT_TRUE(WaitForDint(v2["NEW"], 78));
  EXPECT_EQ(ask(control(5)), status(5, 0));
  EXPECT_EQ(root.read(kCodeFile), v2.build());
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

// The main loop's request dispatch, driven over a loopback TCP connection to the runtime's
// communication server: every request kind gets the answer of its row.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/drv_main.h"
#include "core/drv_requests.h"
#include "core/drv_services.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "platform/io/slot_io.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/cycle_hold.h"
#include "tests/support/driver_proc.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_frames.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr auto& frame = testwire::mark_frame;

Bytes download_body(uint32_t count, const Bytes& data) {
  return testwire::download_body(1, count, "q7.cod", data);
}

const Bytes kControlBody{0, 0, 'q', '7', 0};

// A services table that counts its calls, to tell it from the installed one.
int g_service_calls = 0;
uint64_t counted_io_size() { return ++g_service_calls, 2000; }
uint64_t counted_size(const Q7CodeImage*) { return ++g_service_calls, 0; }
int counted_build(const Q7CodeImage*, Q7Database*) { return ++g_service_calls, 0; }

// Kernel start-up puts the real database services in place of whatever was there before.
TEST(DrvKernelInit, InstallsTheDatabaseServices) {
  static const Q7DbServices kRecording = {counted_io_size, counted_size,  counted_size,
                                          counted_size,    counted_build, counted_build,
                                          counted_build};
  Q7DB_SetServices(&kRecording);
  ASSERT_EQ(Q7DB_HookIoAreaSize(), 2000u);
  g_service_calls = 0;
  fs::path root = testproc::make_root("/tmp/trelvane-kinit");
  ASSERT_EQ(host_set_root(root.c_str()), 0);
  testwire::HeldPort held;
  drv_kernel_init(held.port(), nullptr);
  EXPECT_EQ(Q7DB_HookIoAreaSize(), slot_io_get_size());  // the I/O driver's own size
  EXPECT_EQ(g_service_calls, 0);
  drv_kernel_exit();
  testproc::remove_root(root);
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testproc::make_root("/tmp/trelvane-dispatch");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    port_ = held_.port();
    drv_kernel_init(port_, nullptr);
    client_ = connect_client();
    ASSERT_GE(client_, 0);
  }
  int connect_client() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    drv_kernel_exit();
    testproc::remove_root(root_);
  }

  // Sends the frame and runs dispatch passes until `expect` bytes of answer have arrived or
  // nothing more comes; returns what arrived.
  Bytes exchange(const Bytes& request, size_t expect = 7,
                 std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    EXPECT_EQ(send(client_, request.data(), request.size(), 0), ssize_t(request.size()));
    Bytes answer;
    auto until = std::chrono::steady_clock::now() + wait;
    while (answer.size() < expect && std::chrono::steady_clock::now() < until) {
      drv_serve_requests();
      uint8_t chunk[2048];
      ssize_t n = recv(client_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) answer.insert(answer.end(), chunk, chunk + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return answer;
  }

  static Bytes status(uint8_t kind, uint16_t value) { return testwire::status_frame(kind, value); }

  fs::path root_;
  testwire::HeldPort held_;  // the kernel's listener binds the port beside it
  uint16_t port_ = 0;
  int client_ = -1;
};

TEST_F(DispatchTest, RequestsWithoutAnApplication) {
  struct Case {
    const char* label;
    uint8_t kind;
    Bytes body;
    uint16_t status;
  } cases[] = {
      {"kind outside the table", 9, {0}, 1},
      {"stop without an application", 5, kControlBody, 1},
      {"stop that cannot be read", 5, {0}, 1},
      {"cold start without q7.cod", 6, kControlBody, 1},
      {"hot start without q7.hot", 7, kControlBody, 1},
      {"on-line change without an application", 8, kControlBody, 1},
      {"download with no name", 2, {1, 0, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(exchange(frame(c.kind, c.body)), status(c.kind, c.status));
  }
  // A redundancy query gets no answer, and the next request is served as usual.
  EXPECT_TRUE(exchange(frame(128, {'?'}), 1, std::chrono::milliseconds(300)).empty());
  EXPECT_EQ(exchange(frame(9, {0})), status(9, 1));
}

// One pass serves a request that is already in the socket and sends its answer: a client's
// next request can follow at once. Requests served by the dispatch table and those the
// server answers itself alike.
TEST_F(DispatchTest, TheAnswerLeavesInThePassThatServedTheRequest) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(testwait::until([] { return Q7Cs_CountBusySlots(&drv_cs_server) == 1; }, 20s, 1ms,
                              [] { drv_serve_requests(); }));
  const int server_side = drv_cs_server.slots[0].socket;
  struct Case {
    const char* label;
    Bytes request, answer;
  } cases[] = {
      {"kind outside the table", frame(9, {0}), status(9, 1)},
      {"status probe", frame(21, {0, 1}), status(21, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(send(client_, c.request.data(), c.request.size(), 0), ssize_t(c.request.size()));
    ASSERT_TRUE(testwait::until([&] {
      int n = 0;
      return ioctl(server_side, FIONREAD, &n) == 0 && size_t(n) >= c.request.size();
    }, 20s));
    drv_serve_requests();  // the only pass
    Bytes answer;
    testwait::until([&] {
      uint8_t chunk[64];
      ssize_t n = recv(client_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) answer.insert(answer.end(), chunk, chunk + n);
      return answer.size() >= c.answer.size();
    }, 20s);
    EXPECT_EQ(answer, c.answer);
  }
}

// What the main loop's wait found quiet is left unread in the pass after it only: a later poll
// by another poller of the server (the standby's gateway, while the loop serves nothing)
// accepts a new connection and reads a request on a connection that was quiet.
TEST_F(DispatchTest, AQuietWaitHoldsForOnePassOnly) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(testwait::until([] { return Q7Cs_CountBusySlots(&drv_cs_server) == 1; }, 20s, 1ms,
                              [] { drv_serve_requests(); }));
  Q7Os_WaitItem items[Q7CS_WAIT_ITEMS];
  const int n = Q7Cs_WaitItems(&drv_cs_server, items, Q7CS_WAIT_ITEMS);
  ASSERT_GE(n, 2);
  ASSERT_EQ(Q7Os_WaitReady(items, n, 0), 0);  // the listener and the client quiet
  drv_serve_requests(items, n);

  const int second = connect_client();
  ASSERT_GE(second, 0);
  const Bytes request = frame(9, {0});
  ASSERT_EQ(send(client_, request.data(), request.size(), 0), ssize_t(request.size()));
  int slot = 0, kind = 0;
  EXPECT_TRUE(testwait::until([&] {
    Q7Cs_Poll(&drv_cs_server);
    return Q7Cs_CountBusySlots(&drv_cs_server) == 2 &&
           (kind = Q7Cs_NextRequest(&drv_cs_server, &slot)) != 0;
  }, 20s));
  if (kind) Q7Cs_ReleaseRequest(&drv_cs_server, slot);
  close(second);
}

TEST_F(DispatchTest, WorkstationRequestWhileTheCycleHoldsTheMutexAnswersStatus1) {
  testkernel::CycleHold cycle;
  Bytes request = frame(1, {0, 1});
  ASSERT_EQ(send(client_, request.data(), request.size(), 0), ssize_t(request.size()));
  drv_serve_requests();  // waits the 3000 ms for the mutex, then queues status 1
  cycle.release();
  EXPECT_EQ(exchange({}, 7), status(1, 1));
}

// A first cycle that runs long (the first cycles with several counter boards once took up to
// 2.2 s each) and a request that arrives meanwhile: the request waits, is served as soon as
// that cycle ends and gets its whole answer, before the next long cycle can take the mutex
// back, although the cycle thread takes it again at once (it sleeps only 1 ms after a first
// cycle, less than a loaded machine may take to wake the waiting worker).
TEST_F(DispatchTest, ARequestWaitingForALongFirstCycleGetsItsWholeAnswerWhenTheCycleEnds) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(testwait::until([] { return Q7Cs_CountBusySlots(&drv_cs_server) == 1; }, 20s, 1ms,
                              [] { drv_serve_requests(); }));
  const int server_side = drv_cs_server.slots[0].socket;
  std::atomic<bool> held{false}, second{false};
  std::thread cycle([&] {
    if (!drv_lock_cycle()) return;
    held = true;
    // The first cycle ends once the worker waits for it, well within the worker's 3 s.
    testwait::until([] { return host_mutex_waiters(drv_state.cycle_mutex) > 0; }, 20s);
    std::this_thread::sleep_for(1500ms);
    drv_unlock_cycle();
    if (!drv_lock_cycle()) return;  // the second cycle, as long
    second = true;
    std::this_thread::sleep_for(2000ms);
    drv_unlock_cycle();
  });
  ASSERT_TRUE(testwait::until([&] { return held.load(); }, 20s));
  // A read of the identification text (".XTI", item kind 3), which needs no application.
  const Bytes read{0x5A, 2, 0, 4, 1, 3, 0, 0};
  const Bytes request = frame(1, read);
  ASSERT_EQ(send(client_, request.data(), request.size(), 0), ssize_t(request.size()));
  ASSERT_TRUE(testwait::until([&] {
    int n = 0;
    return ioctl(server_side, FIONREAD, &n) == 0 && size_t(n) >= request.size();
  }, 20s));
  drv_serve_requests();  // waits for the first cycle's end
  const Bytes answer = exchange({}, 17);
  cycle.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(answer, frame(1, {0x5A, 0, 0, 8, 1, 3, 0, 0, '.', 'X', 'T', 'I'}));
}

// The idle main loop waits on its sockets no longer than until its nearest duty: with the tick
// held, the clock snapshot is taken again as soon as 490 ms have passed, while the 1-, 3-, 5-
// and 20-s duties are still far off.
TEST_F(DispatchTest, TheIdleLoopWaitsNoLongerThanItsNearestDuty) {
  using namespace std::chrono_literals;
  const DWORD start = 5000000;
  host_set_tick(start);
  host_hold_tick(true);
  const SYSTEMTIME first{2031, 1, 3, 15, 8, 0, 0, 0}, later{2032, 2, 1, 16, 9, 0, 0, 0};
  host_set_local_time(&first);
  std::thread loop([] { drv_main_loop(); });
  // The first pass does every duty, the clock snapshot included.
  EXPECT_TRUE(testwait::until([] { return Q7Os_ReadClock().year == 2031; }, 20s));
  host_set_local_time(&later);
  host_set_tick(start + 490);
  EXPECT_TRUE(testwait::until([] { return Q7Os_ReadClock().year == 2032; }, 10s))
      << "the loop slept past the clock snapshot";
  host_press_exit_keys(true);
  loop.join();
  host_press_exit_keys(false);
  host_set_local_time(nullptr);
  host_hold_tick(false);
}

// Between its duties the idle loop waits: with the tick held 100 ms after its last duties,
// none is due, so each pass waits its full 7 ms on the sockets rather than spinning a core.
// The loop's waits are on the system's time; only an upper bound on the passes is checked,
// which a busy machine can only make easier to meet.
TEST_F(DispatchTest, TheIdleLoopWaitsBetweenPassesWhileNoDutyIsDue) {
  using namespace std::chrono_literals;
  const DWORD start = 5000000;
  host_set_tick(start);
  host_hold_tick(true);
  const SYSTEMTIME first{2031, 1, 3, 15, 8, 0, 0, 0};
  host_set_local_time(&first);
  std::thread loop([] { drv_main_loop(); });
  EXPECT_TRUE(testwait::until([] { return Q7Os_ReadClock().year == 2031; }, 20s));
  host_set_tick(start + 100);
  const uint32_t after_move = drv_state.loop_passes.load() + 1;
  EXPECT_TRUE(testwait::until([&] { return drv_state.loop_passes.load() > after_move; }, 20s));
  const uint32_t before = drv_state.loop_passes.load();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(210ms);
  const uint32_t passes = drv_state.loop_passes.load() - before;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - from).count();
  host_press_exit_keys(true);
  loop.join();
  host_press_exit_keys(false);
  host_set_local_time(nullptr);
  host_hold_tick(false);
  // 7 ms a pass: 30 in 210 ms. Twice that, and the passes under way at either end, leave
  // room for a wake-up by a socket; a loop that does not wait makes thousands.
  EXPECT_LE(passes, uint32_t(2 * ms / DRV_PASS_SLEEP_MS + 2)) << ms << " ms";
}

#ifdef TRELVANE_DEMO_IMAGE
TEST_F(DispatchTest, DownloadStartsTheApplicationAndStopSavesTheHotImage) {
  std::ifstream in(TRELVANE_DEMO_IMAGE, std::ios::binary);
  Bytes image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(image.size(), 10u);

  EXPECT_EQ(exchange(frame(2, download_body(0, {}))), status(2, 0));
  // In blocks that each fit one frame, as the workstation sends them.
  for (size_t at = 0; at < image.size(); at += 1000) {
    Bytes block(image.begin() + long(at), image.begin() + long(std::min(at + 1000, image.size())));
    EXPECT_EQ(exchange(frame(3, download_body(uint32_t(block.size()), block))), status(3, 0)) << at;
  }
  // A block whose count runs past the frame is refused.
  EXPECT_EQ(exchange(frame(3, download_body(4000, {1, 2, 3}))), status(3, 1));
  EXPECT_EQ(exchange(frame(4, download_body(0, {}))), status(4, 0));  // complete: cold start
  ASSERT_NE(drv_state.database.load(), nullptr);

  EXPECT_EQ(exchange(frame(6, kControlBody)), status(6, 1));  // already loaded
  EXPECT_EQ(exchange(frame(2, download_body(0, {}))), status(2, 1));  // no download now
  EXPECT_EQ(exchange(frame(5, kControlBody)), status(5, 0));
  EXPECT_EQ(drv_state.database.load(), nullptr);
  EXPECT_TRUE(fs::exists(root_ / "q7.hot"));
  EXPECT_EQ(exchange(frame(5, kControlBody)), status(5, 1));  // a second stop finds nothing
  EXPECT_EQ(exchange(frame(7, kControlBody)), status(7, 0));  // hot start from q7.hot
  EXPECT_NE(drv_state.database.load(), nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

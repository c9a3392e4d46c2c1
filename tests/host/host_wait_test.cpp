// The wait on several sockets and serial ports that the main loop sleeps in: what it reports
// ready, that a line which hung up does not count as ready, and that the shutdown chord
// (the test hook or SIGTERM) ends it at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "host/winsock.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0) a = fd[0], b = fd[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

TEST(HostWait, ReportsWhatIsReadyAndNothingElse) {
  SocketPair p;
  ASSERT_GE(p.a, 0);
  HostWaitItem items[2] = {{p.a, 0, HOST_SOCK_READ, 0}, {p.b, 0, HOST_SOCK_READ, 0}};
  EXPECT_EQ(host_wait_ready(items, 2, 0), 0);  // a quiet connection keeps a loop asleep
  ASSERT_EQ(write(p.b, "x", 1), 1);
  EXPECT_EQ(host_wait_ready(items, 2, 60000), 1);
  EXPECT_EQ(items[0].ready, HOST_SOCK_READ);
  EXPECT_EQ(items[1].ready, 0);
  // Room to send is reported only where it is asked for.
  items[1].wanted = HOST_SOCK_WRITE;
  EXPECT_EQ(host_wait_ready(items, 2, 0), 2);
  EXPECT_EQ(items[1].ready, HOST_SOCK_WRITE);
  // A peer that went shows as ready to read (the receive then sees the end).
  close(p.b);
  p.b = -1;
  items[1].handle = -1;  // skipped
  char c;
  ASSERT_EQ(read(p.a, &c, 1), 1);
  EXPECT_EQ(host_wait_ready(items, 2, 60000), 1);
  EXPECT_NE(items[0].ready & HOST_SOCK_READ, 0);
}

// A pseudo-terminal whose other side closed reports a hang-up on every look; it is not ready
// (nothing can be read), so a wait on it runs to its time-out instead of spinning. Bytes
// still waiting on such a line are reported.
TEST(HostWait, AHungUpSerialPortIsNotReady) {
  testpty::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ASSERT_EQ(ce_serial_map_port(5, pty.path.c_str()), 0);
  int32_t h = ce_serial_open("COM5:");
  ASSERT_NE(h, CE_SERIAL_INVALID);
  HostWaitItem item{h, 1, HOST_SOCK_READ, 0};
  EXPECT_EQ(host_wait_ready(&item, 1, 0), 0);
  ASSERT_EQ(write(pty.master, "ab", 2), 2);
  EXPECT_EQ(host_wait_ready(&item, 1, 60000), 1);
  EXPECT_EQ(item.ready, HOST_SOCK_READ);
  char buf[2];
  ASSERT_TRUE(testwait::until([&] { return ce_serial_read(h, buf, 2) == 2; }, 20s));
  close(pty.master);
  pty.master = -1;
  EXPECT_EQ(host_wait_ready(&item, 1, 20), 0);
  EXPECT_EQ(item.ready, 0);
  ce_serial_close(h);
  ce_serial_map_port(5, nullptr);
}

// A wait far longer than the test ends as soon as the chord is pressed: by the test hook, and
// by SIGTERM, whichever thread the process gets it on. While the chord is down every wait
// ends at once; released, waits sleep again.
TEST(HostWait, TheChordEndsAWait) {
  struct Case {
    const char* how;
    std::function<void()> press;
  } cases[] = {
      {"test hook", [] { host_press_exit_keys(true); }},
      // Last: after the first SIGTERM the signal ends the process the default way.
      {"SIGTERM", [] {
         host_install_exit_keys();
         kill(getpid(), SIGTERM);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SocketPair p;
    ASSERT_GE(p.a, 0);
    std::atomic<int> result{-2};
    std::thread waiter([&] {
      HostWaitItem item{p.a, 0, HOST_SOCK_READ, 0};
      result = host_wait_ready(&item, 1, 600000);
    });
    c.press();
    EXPECT_TRUE(testwait::until([&] { return result.load() != -2; }, 60s));
    if (result.load() == -2) host_press_exit_keys(true);  // let the thread go
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(GetAsyncKeyState(0x79) & 0x8000);
    HostWaitItem item{p.a, 0, HOST_SOCK_READ, 0};
    EXPECT_EQ(host_wait_ready(&item, 1, 600000), 0);  // at once: the chord is still down
    host_press_exit_keys(false);
    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(write(p.b, "x", 1), 1);
    });
    EXPECT_EQ(host_wait_ready(&item, 1, 600000), 1);  // released: it waits for the socket
    writer.join();
  }
}

}  // namespace

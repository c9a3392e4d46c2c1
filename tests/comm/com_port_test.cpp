// The serial port layer on pseudo-terminal pairs.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "tests/host/host_test_root.h"
#include "tests/support/pty_pair.h"

namespace {

using testpty::Pty;

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int port : {1, 3, 12, 37}) ASSERT_EQ(ce_serial_map_port(port, pty.path.c_str()), 0);
    com_init_port(&a);
    com_init_port(&b);
  }
  void TearDown() override {
    com_close(&a);
    com_close(&b);
    for (int port : {1, 3, 12, 37}) ce_serial_map_port(port, nullptr);
  }
  Pty pty;
  ComPort a{}, b{};
};

TEST_F(ComPortTest, SettingsTexts) {
  struct Case {
    const char* text;
    int opens;
    int port;
    ComLineCodes codes;
  } cases[] = {
      {"COM1:9600,N,8,1", 1, 1, {6, 0, 8, 1}},
      {"COM12:19200,E,7,2", 1, 12, {7, 2, 7, 2}},
      {"com3:115200,o,5,1.5", 1, 3, {10, 1, 5, 3}},  // one and a half stop bits need 5 data bits
      {"COM37:300,S,8,1", 1, 37, {1, 4, 8, 1}},
      {"COM38:9600,N,8,1", 0, 0, {}},
      {"COM1:9601,N,8,1", 0, 0, {}},
      {"COM1:9600,X,8,1", 0, 0, {}},
      {"COM1:9600,N,9,1", 0, 0, {}},
      {"COM1:9600,N,4,1", 0, 0, {}},   // no 4-bit characters on this platform
      {"COM3:9600,n,8,1.5", 0, 0, {}}, // nor 1.5 stop bits with 8 data bits
      {"COM1:9600,N,8,1.2", 0, 0, {}},
      {"XYZ1:9600,N,8,1", 0, 0, {}},
      {"COM1,9600,N,8,1", 0, 0, {}},
      {"COM123:9600,N,8,1", 0, 0, {}},
      {"COM1:9600,N,8,1x", 1, 1, {6, 0, 8, 1}},  // nothing behind the stop bits is read
      {"COM1:", 0, 0, {}},
      {"COM2:9600,N,8,1", 0, 0, {}},   // no device configured for port 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ComPort r;
    com_init_port(&r);
    EXPECT_EQ(com_open(&r, c.text), c.opens);
    EXPECT_EQ(com_is_open(&r), c.opens);
    if (c.opens) {
      EXPECT_EQ(r.port, c.port);
      EXPECT_TRUE(com_port_is_open(c.port));
      ComLineCodes got{};
      ASSERT_EQ(com_get_line_codes(c.port, &got), 1);
      EXPECT_EQ(std::memcmp(&got, &c.codes, sizeof got), 0);
    }
    com_close(&r);
    EXPECT_FALSE(com_is_open(&r));
    if (c.opens) {
      EXPECT_FALSE(com_port_is_open(c.port));
    }
  }
}

// The parity letter reaches the line: mark and space are stick parity (CMSPAR), mark with
// the odd bit. A pseudo-terminal clears the parity-enable bit it is given, so only the kind
// of parity can be seen here: N and E look alike.
TEST_F(ComPortTest, EveryParityReachesTheLine) {
  const struct {
    const char* text;
    tcflag_t want;
  } cases[] = {
      {"COM1:9600,N,8,1", 0},
      {"COM1:9600,O,8,1", PARODD},
      {"COM1:9600,E,8,1", 0},
      {"COM1:9600,M,8,1", PARODD | CMSPAR},
      {"COM1:9600,S,8,1", CMSPAR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(com_open(&a, c.text), 1);
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.want);
    com_close(&a);
  }
}

// The stop bits are a number text of the settings, read the same under any process locale:
// under a decimal-comma locale "1.5" is still one and a half.
TEST_F(ComPortTest, StopBitsIgnoreTheProcessLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma installed";
  struct Case {
    const char* text;
    int opens;
    uint8_t stop;
  } cases[] = {
      {"COM3:9600,N,5,1.5", 1, 3},
      {"COM3:9600,N,8,1.5", 0, 0},  // 1.5 stop bits need 5 data bits: not taken for 1
      {"COM3:9600,N,5,1,5", 1, 1},  // a comma ends the number, as in the C locale
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ComPort r;
    com_init_port(&r);
    EXPECT_EQ(com_open(&r, c.text), c.opens);
    ComLineCodes got{};
    if (c.opens && com_get_line_codes(3, &got) == 1) {
      EXPECT_EQ(got.stop, c.stop);
    }
    com_close(&r);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(ComPortTest, PortMapText) {
  std::string text = "# ports\ncom5 = " + pty.path + "\nCOM6=\ncom41 = /dev/null\nnot a line\n";
  EXPECT_EQ(ce_serial_load_map(text.c_str()), 1);
  EXPECT_EQ(com_open(&a, "COM5:9600,N,8,1"), 1);
  EXPECT_EQ(com_open(&b, "COM6:9600,N,8,1"), 0);
  com_close(&a);
  ce_serial_map_port(5, nullptr);
}

// The installation's map file is read again at an open once it changed: a port moved to
// another device opens there, a port taken out of the file (or the whole file) no longer
// opens, and a mapping the program made stands over the file's.
using ComPortMapFile = TempRoot;
TEST_F(ComPortMapFile, AChangedFileTakesEffectAtTheNextOpen) {
  Pty one, two;
  ASSERT_FALSE(one.path.empty() || two.path.empty());
  const std::string map = Trelvane("serial_ports.txt");
  // Each edit dated later, as an engineer's edit would be: the file's clock may be coarse.
  int edits = 0;
  auto edit = [&](const std::string& text) {
    Write(map, text);
    std::filesystem::last_write_time(root_ / map, std::filesystem::file_time_type::clock::now() +
                                                      std::chrono::seconds(++edits));
  };
  auto sends_to = [](const char* settings, Pty& pty) {
    ComPort r;
    com_init_port(&r);
    bool ok = com_open(&r, settings) == 1 && com_send(&r, 2, "ok") == 2 && pty.read_n(2) == "ok";
    com_close(&r);
    return ok;
  };
  auto opens = [](const char* settings) {
    ComPort r;
    com_init_port(&r);
    int opened = com_open(&r, settings);
    com_close(&r);
    return opened == 1;
  };
  edit("com21 = " + one.path + "\n");
  EXPECT_TRUE(sends_to("COM21:9600,N,8,1", one));
  EXPECT_FALSE(opens("COM22:9600,N,8,1"));
  edit("com21 = " + two.path + "\ncom22 = " + one.path + "\n");
  EXPECT_TRUE(sends_to("COM21:9600,N,8,1", two));
  EXPECT_TRUE(sends_to("COM22:9600,N,8,1", one));
  edit("com22 = " + one.path + "\n");
  EXPECT_FALSE(opens("COM21:9600,N,8,1"));
  ASSERT_EQ(ce_serial_map_port(23, two.path.c_str()), 0);
  edit("com22 = " + one.path + "\ncom23 = /dev/null\n");
  EXPECT_TRUE(sends_to("COM23:9600,N,8,1", two));
  std::filesystem::remove(root_ / map);
  EXPECT_FALSE(opens("COM22:9600,N,8,1"));
  EXPECT_TRUE(sends_to("COM23:9600,N,8,1", two));
  ce_serial_map_port(23, nullptr);
}

TEST_F(ComPortTest, OnePortOneRecord) {
  ASSERT_EQ(com_open(&a, "COM1:9600,N,8,1"), 1);
  int32_t handle = a.handle;
  a.words[0] = 42;
  EXPECT_EQ(com_open(&a, "COM1:19200,N,8,1"), 1);  // already open: unchanged
  EXPECT_EQ(a.handle, handle);
  EXPECT_EQ(a.words[0], 42u);
  EXPECT_EQ(com_open(&b, "COM1:9600,N,8,1"), 0);
  EXPECT_FALSE(com_is_open(&b));
}

TEST_F(ComPortTest, BytesBothWays) {
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  uint8_t buf[16];
  EXPECT_EQ(com_recv(&a, sizeof buf, buf), 0);  // nothing waiting: at once
  ASSERT_EQ(::write(pty.master, "hello", 5), 5);
  int got = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       got == 0 && std::chrono::steady_clock::now() < end;) {
    got = com_recv(&a, sizeof buf, buf);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(got, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  EXPECT_EQ(com_send(&a, 3, "abc"), 3);
  EXPECT_EQ(pty.read_n(3), "abc");
}

// The ring under load: one sender queues pieces of every length (retrying the refused ones)
// while the transmit thread drains it. Every byte arrives once, in order (run under the
// thread sanitizer, this is the test of the ring's two counters).
TEST_F(ComPortTest, TheRingUnderLoadLosesAndRepeatsNothing) {
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  EXPECT_EQ(com_tx_thread_priority(1), 150);  // below the cycle thread and the main loop
  constexpr size_t kTotal = 300000;
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    uint8_t piece[COM_RING_SIZE];
    size_t sent = 0;
    uint32_t seed = 12345;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sent < kTotal && std::chrono::steady_clock::now() < deadline) {
      seed = seed * 1103515245u + 12345u;
      size_t n = 1 + (seed >> 8) % COM_RING_SIZE;
      if (n > kTotal - sent) n = kTotal - sent;
      for (size_t i = 0; i < n; ++i) piece[i] = uint8_t((sent + i) % 251);
      if (com_send(&a, int(n), piece) == int(n)) sent += n;
    }
    if (sent < kTotal) failed = true;
  });
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (got.size() < kTotal && std::chrono::steady_clock::now() < end) got += pty.read_for(std::chrono::milliseconds(5));
  sender.join();
  EXPECT_FALSE(failed.load());
  ASSERT_EQ(got.size(), kTotal);
  size_t bad = 0;
  for (size_t i = 0; i < kTotal; ++i)
    if (uint8_t(got[i]) != uint8_t(i % 251)) ++bad;
  EXPECT_EQ(bad, 0u);
}

TEST_F(ComPortTest, SendLimits) {
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  std::vector<uint8_t> big(2049, 'x');
  EXPECT_EQ(com_send(&a, 0, big.data()), 0);
  EXPECT_EQ(com_send(&a, 2049, big.data()), 0);
  EXPECT_EQ(com_send(&a, 2048, big.data()), 2048);
  EXPECT_EQ(pty.read_n(2048).size(), 2048u);
  ComPort closed;
  com_init_port(&closed);
  EXPECT_EQ(com_send(&closed, 1, "x"), 0);
  EXPECT_EQ(com_recv(&closed, 1, big.data()), 0);
}

TEST_F(ComPortTest, AFullRingRefusesTheWholeSend) {
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  // Nobody reads the other end: the device fills, then the ring.
  std::vector<uint8_t> block(1000, 'y');
  int refused_at = -1;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000 && refused_at < 0; ++i) {
    t0 = std::chrono::steady_clock::now();
    if (com_send(&a, 1000, block.data()) == 0) refused_at = i;
  }
  ASSERT_GE(refused_at, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(11));
  // Once the line drains, the ring takes a whole block again.
  int sent = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       sent == 0 && std::chrono::steady_clock::now() < end;) {
    pty.read_for(std::chrono::milliseconds(20));
    sent = com_send(&a, 1000, block.data());
  }
  EXPECT_EQ(sent, 1000);
}

TEST_F(ComPortTest, PurgeDropsWaitingBytes) {
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  ASSERT_EQ(::write(pty.master, "noise", 5), 5);
  bool pending = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !pending && std::chrono::steady_clock::now() < end;) {
    pending = com_rx_pending(&a);
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(pending);
  com_purge_rx(&a);
  EXPECT_FALSE(com_rx_pending(&a));
  uint8_t buf[8];
  EXPECT_EQ(com_recv(&a, sizeof buf, buf), 0);
}

// A stuck line (nobody reads the other end): the transmit thread holds bytes it cannot
// write. Closing the port drops them; they never reach the port's next session, even when
// the new open gets the same device handle back.
TEST_F(ComPortTest, BytesOfAClosedSessionNeverReachTheNextOne) {
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  int32_t first_handle = a.handle;
  ::fcntl(pty.slave, F_SETFL, O_NONBLOCK);
  // Fill the line until it takes nothing more, through our own end of it.
  for (int quiet = 0; quiet < 3;) {
    bool took = false;
    while (::write(pty.slave, "f", 1) == 1) took = true;
    quiet = took ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<uint8_t> old_bytes(COM_RING_SIZE, 'o');
  ASSERT_EQ(com_send(&a, COM_RING_SIZE, old_bytes.data()), COM_RING_SIZE);
  // A second full ring is taken only once the thread holds the first.
  bool taken = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(taken = com_send(&a, COM_RING_SIZE, old_bytes.data()) != 0) &&
         std::chrono::steady_clock::now() < end) {
  }
  ASSERT_TRUE(taken);
  com_close(&a);
  ASSERT_EQ(com_open(&a, "COM1:115200,N,8,1"), 1);
  EXPECT_EQ(a.handle, first_handle);  // the case that matters: the same handle again
  // Let the line go: read away the fill, then look for the new session's bytes.
  ASSERT_EQ(com_send(&a, 3, "new"), 3);
  std::string out;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.find("new") == std::string::npos && std::chrono::steady_clock::now() < end)
    out += pty.read_for(std::chrono::milliseconds(20));
  EXPECT_NE(out.find("new"), std::string::npos);
  EXPECT_EQ(out.find('o'), std::string::npos);
}

// Another thread (the redundancy link) reads a port's line codes while the port is opened
// and closed: it sees the old or the new codes, never a mix (the thread sanitizer shows a
// race here).
TEST_F(ComPortTest, LineCodesReadWhileThePortIsReopened) {
  ASSERT_EQ(com_open(&a, "COM3:9600,N,8,1"), 1);  // codes of earlier tests replaced
  com_close(&a);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop) {
      ComLineCodes c{};
      com_get_line_codes(3, &c);
      bool known = (c.baud == 6 && c.data == 8 && c.parity == 0) ||
                   (c.baud == 10 && c.data == 7 && c.parity == 2);
      if (!known) ++mixed;
    }
  });
  // No ASSERT while the reader runs: a test left early would end the process, not fail.
  for (int i = 0; i < 50; ++i) {
    bool opened = com_open(&a, i % 2 ? "COM3:9600,N,8,1" : "COM3:115200,E,7,1") == 1;
    EXPECT_TRUE(opened) << "open " << i;
    if (!opened) break;
    com_close(&a);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace

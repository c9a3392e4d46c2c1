// The serial link of the communication server over a pseudo-terminal pair: the test
// writes frames with their CRC (computed here, bit by bit) on the master side.
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "comm/q7_cs.h"
#include "host/ce_serial.h"
#include "tests/comm/cs_test_support.h"
#include "tests/support/held_port.h"
#include "tests/support/pty_pair.h"

using namespace cstest;

namespace {

Bytes with_crc_high_first(Bytes f) {
  uint16_t c = crc16(f);
  f.push_back(uint8_t(c >> 8));
  f.push_back(uint8_t(c));
  return f;
}
Bytes with_crc_low_first(Bytes f) {
  uint16_t c = crc16(f);
  f.push_back(uint8_t(c));
  f.push_back(uint8_t(c >> 8));
  return f;
}

class CsSerial : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(ce_serial_map_port(4, pty.path.c_str()), 0);
    open_server(0);
  }
  void open_server(uint16_t tcp_port) {
    testwire::HeldPort discovery(testwire::PortKind::kUdp);
    Q7CsSettings settings{tcp_port, 0, "COM4:115200,N,8,1", discovery.port()};
    discovery.release();  // the discovery socket binds it now
    Q7Cs_Open(&server, &settings);
  }
  void TearDown() override {
    Q7Cs_Close(&server);
    ce_serial_map_port(4, nullptr);
  }
  // Writes on the line and waits until the bytes wait at the link's end: a pseudo-terminal
  // passes them on later, and a test that then pumps must find them all there.
  void write(const Bytes& b) {
    int before = waiting();
    ASSERT_EQ(::write(pty.master, b.data(), b.size()), ssize_t(b.size()));
    ASSERT_TRUE(wait_until([&] { return waiting() >= before + int(b.size()); }));
  }
  int waiting() {
    int n = 0;
    return ::ioctl(pty.slave, FIONREAD, &n) == 0 ? n : -1;
  }
  // Pumps the server and collects what the link sends, until n bytes or the time is up; a
  // positive `rounds` pumps only that many times (for checks that nothing comes).
  Bytes read_n(size_t n, int rounds = 0) {
    Bytes out;
    auto step = [&] {
      pump(&server, &seen);
      uint8_t buf[2048];
      ssize_t r = ::read(pty.master, buf, sizeof buf);
      if (r > 0) out.insert(out.end(), buf, buf + r);
    };
    if (rounds > 0) {
      for (int i = 0; i < rounds && out.size() < n; ++i) {
        step();
        if (out.size() < n) ::usleep(1000);
      }
    } else {
      wait_until([&] { return out.size() >= n; }, step);
    }
    return out;
  }
  static Q7CsServer server;
  testpty::Pty pty;
  std::vector<Seen> seen;
};
Q7CsServer CsSerial::server;

TEST_F(CsSerial, LinkHoldsSlotOne) {
  EXPECT_EQ(server.slots[0].flags, Q7CS_SERIAL | Q7CS_IN_USE);
  EXPECT_EQ(server.slots[0].id, 1);
  EXPECT_EQ(server.listen_socket, -1);  // TCP port 0: no listener, the link still works
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 1);
}

TEST_F(CsSerial, MarkFramesCarryTheirCrcHighByteFirst) {
  write(with_crc_high_first(mark_frame(9, {})));  // L = 1: 7 bytes in all
  EXPECT_EQ(read_n(9), with_crc_high_first(status_answer(9, 1)));
  write(with_crc_high_first(mark_frame(21, {0, 1})));
  EXPECT_EQ(read_n(9), with_crc_high_first(status_answer(21, 0)));
  write(with_crc_high_first(mark_frame(21, {})));  // no value: the CRC is not read as one
  EXPECT_EQ(read_n(9), with_crc_high_first(status_answer(21, 1)));

  // The same frame with its CRC low byte first is flushed unanswered.
  write(with_crc_low_first(mark_frame(9, {})));
  EXPECT_TRUE(read_n(1, 60).empty());
  write(with_crc_high_first(mark_frame(9, {})));
  EXPECT_EQ(read_n(9), with_crc_high_first(status_answer(9, 1)));
}

TEST_F(CsSerial, ModbusRtuFramesGoOutWithTheCrcLowByteFirst) {
  struct Case {
    const char* what;
    Bytes frame;  // without CRC
  } cases[] = {
      {"read holding registers", {1, 3, 0, 0, 0, 2}},
      {"write single register", {1, 6, 0, 1, 0x12, 0x34}},
      {"read device identification", {1, 43, 14, 1, 0}},
      {"another device's 7-byte reply", {2, 3, 2, 0x12, 0x34}},
      {"write multiple registers", {1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = seen.size();
    write(with_crc_low_first(c.frame));
    EXPECT_EQ(read_n(c.frame.size() + 2), with_crc_low_first(c.frame));
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().kind, 16);
    EXPECT_EQ(seen.back().slot, 1);
  }
}

TEST_F(CsSerial, BadFramesAreFlushedAndTheRepeatIsTaken) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool reported;
  } cases[] = {
      {"unknown function code", {1, 99, 0, 0, 0, 0, 0, 0}, false},
      {"wrong CRC", {1, 3, 0, 0, 0, 2, 0, 0}, false},
      {"mark frame with length 0", {'Q', '7', 0, 0, 9, 0, 0}, true},
      {"mark frame with length 1025", {'Q', '7', 4, 1, 9, 0, 0}, true},
  };
  Bytes good = with_crc_high_first(mark_frame(21, {0, 1}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_reports.clear();
    write(c.bytes);
    EXPECT_TRUE(read_n(1, 60).empty());
    EXPECT_EQ(g_reports.size(), c.reported ? 1u : 0u);
    // The sender repeats until the line is clean again.
    Bytes answer;
    for (int tries = 0; tries < 5 && answer.empty(); ++tries) {
      write(good);
      answer = read_n(9);
    }
    EXPECT_EQ(answer, with_crc_high_first(status_answer(21, 0)));
  }
}

TEST_F(CsSerial, AnInterruptedFrameIsDroppedAfterHalfASecond) {
  Bytes f = with_crc_high_first(mark_frame(21, {0, 1}));
  write(Bytes(f.begin(), f.begin() + 5));
  read_n(1, 10);
  g_tick += 501;  // the rest never came
  read_n(1, 5);
  EXPECT_EQ(server.slots[0].received, 0);
  write(f);
  EXPECT_EQ(read_n(9), with_crc_high_first(status_answer(21, 0)));

  // Within the time the frame is completed.
  write(Bytes(f.begin(), f.begin() + 5));
  read_n(1, 10);
  g_tick += 400;
  write(Bytes(f.begin() + 5, f.end()));
  EXPECT_EQ(read_n(9), with_crc_high_first(status_answer(21, 0)));
}

TEST_F(CsSerial, WithTheLinkTheThirtySecondTcpClientIsRefused) {
  Q7Cs_Close(&server);
  testwire::HeldPort held;
  uint16_t port = held.port();
  open_server(port);
  ASSERT_GE(server.listen_socket, 0);
  std::vector<int> fds;
  for (int i = 0; i < 31; ++i) {
    fds.push_back(tcp_connect(port));
    EXPECT_TRUE(pump_until(&server, &seen, [&] { return Q7Cs_CountBusySlots(&server) == i + 2; }));
  }
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 32);
  int extra = tcp_connect(port);
  EXPECT_TRUE(peer_closed(extra, &server, &seen));
  close_fd(extra);
  for (int fd : fds) close_fd(fd);
}

TEST(CsSerialOpen, PortZeroIsNeverTheLink) {
  static Q7CsServer server;
  testpty::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ce_serial_map_port(0, pty.path.c_str());
  testwire::HeldPort discovery(testwire::PortKind::kUdp);
  Q7CsSettings settings{0, 0, "COM0:115200,N,8,1", discovery.port()};
  discovery.release();  // the discovery socket binds it now
  Q7Cs_Open(&server, &settings);
  EXPECT_EQ(server.slots[0].flags, 0);
  Q7Cs_Close(&server);
  ce_serial_map_port(0, nullptr);
}

}  // namespace

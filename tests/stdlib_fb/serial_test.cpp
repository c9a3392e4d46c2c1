// The serial blocks over a pseudo-terminal pair made by socat: the block's port on one end,
// the test on the other. Includes the hot restart that must reopen the port rather than use a
// handle of the run that saved the image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "tests/stdlib_fb/fb_rig.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT, U8 = Q7BT_USINT;

// RUN, SND, settings, send data | OPEN, RCV, send refused, received data
std::vector<FbParam> serio_params() {
  return {Scalar(B), Scalar(B), Str(40), Str(40), Scalar(B), Scalar(B), Scalar(B), Str(20)};
}

TEST(FbSerial, SerioSendsReceivesAndRetriesItsOpen) {
  testpty::SocatPair pty;  // the block on end a, the test on end b
  ASSERT_TRUE(pty.ok() && pty.open_peer());
  ASSERT_EQ(ce_serial_map_port(7, pty.a.c_str()), 0);
  ASSERT_EQ(ce_serial_map_port(8, nullptr), 0);
  FbRig rig("SERIO", serio_params());
  rig.command(Q7FB_INSTANCE_INIT);
  // A port that cannot be opened: tried on every call, OPEN stays FALSE, nothing read.
  rig.set_str(2, "COM8:9600,N,8,1");
  rig.set(0, 1);
  rig.set_str(7, "old");
  for (int i = 0; i < 3; ++i) {
    rig.run();
    EXPECT_EQ(rig.get(4), 0);
    EXPECT_EQ(rig.get_str(7), "");
  }
  rig.set_str(2, "COM7:115200,N,8,1");
  rig.run();
  ASSERT_EQ(rig.get(4), 1);
  // SND TRUE on every call sends on every call.
  rig.set_str(3, "ping;");
  rig.set(1, 1);
  rig.run();
  rig.run();
  EXPECT_EQ(pty.read(10), "ping;ping;");
  rig.set(1, 0);
  ASSERT_TRUE(pty.write("hello"));
  std::string got;
  ASSERT_TRUE(testwait::until([&] {
    rig.run();
    got += rig.get_str(7);
    return got.size() >= 5;
  }, 10s));
  EXPECT_EQ(got, "hello");
  rig.run();
  EXPECT_EQ(rig.get(5), 0);  // RCV only in a call that received
  // A received text longer than the STRING arrives in pieces of its capacity.
  ASSERT_TRUE(pty.write(std::string(30, 'x')));
  std::vector<size_t> pieces;
  size_t total = 0;
  ASSERT_TRUE(testwait::until([&] {
    rig.run();
    if (size_t n = rig.get_str(7).size()) pieces.push_back(n), total += n;
    return total >= 30;
  }, 10s));
  EXPECT_EQ(total, 30u);
  for (size_t n : pieces) EXPECT_LE(n, 20u);
  // RUN FALSE closes the port.
  rig.set(0, 0);
  rig.run();
  EXPECT_EQ(rig.get(4), 0);
  EXPECT_FALSE(com_port_is_open(7));
  ce_serial_map_port(7, nullptr);
}

TEST(FbSerial, HotRestartReopensInsteadOfUsingAStaleHandle) {
  testpty::SocatPair one, two;
  ASSERT_TRUE(one.ok() && one.open_peer() && two.ok() && two.open_peer());
  ASSERT_EQ(ce_serial_map_port(5, one.a.c_str()), 0);
  ASSERT_EQ(ce_serial_map_port(6, two.a.c_str()), 0);
  FbRig rig("SERIO", serio_params());
  rig.command(Q7FB_INSTANCE_INIT);
  rig.set_str(2, "COM5:9600,N,8,1");
  rig.set(0, 1);
  rig.run();
  ASSERT_EQ(rig.get(4), 1);
  // The image saved at the stop holds the open record; the stop closes the port.
  uint8_t saved[48];
  std::memcpy(saved, rig.data(), sizeof saved);
  rig.command(Q7FB_INSTANCE_EXIT);
  EXPECT_FALSE(com_port_is_open(5));
  // Another user opens a port, perhaps under the very handle the image remembers.
  ComPort other;
  com_init_port(&other);
  ASSERT_EQ(com_open(&other, "COM6:9600,N,8,1"), 1);
  // A hot restart in a later run: the restored record carries another run's token.
  std::memcpy(rig.data(), saved, sizeof saved);
  reinterpret_cast<ComPort*>(rig.data())->words[0] ^= 0x5A5A5A5Au;
  reinterpret_cast<ComPort*>(rig.data())->handle = other.handle;
  rig.command(Q7FB_HOT_RESTART);
  rig.set_str(3, "fresh");
  rig.set(1, 1);
  rig.run();
  EXPECT_EQ(rig.get(4), 1);
  EXPECT_EQ(one.read(5), "fresh");     // reopened COM5
  EXPECT_EQ(two.read(1, 200ms), "");   // nothing on the other user's port
  ASSERT_TRUE(com_is_open(&other));    // which is still open and working
  ASSERT_EQ(com_send(&other, 2, "ok"), 2);
  EXPECT_EQ(two.read(2), "ok");
  // A hot restart within the same run closes and reopens the port.
  rig.command(Q7FB_HOT_RESTART);
  EXPECT_FALSE(com_port_is_open(5));
  rig.set_str(3, "again");
  rig.run();
  EXPECT_EQ(one.read(5), "again");
  rig.command(Q7FB_INSTANCE_EXIT);
  com_close(&other);
  ce_serial_map_port(5, nullptr);
  ce_serial_map_port(6, nullptr);
}

// RUN, settings, send array, send offset, send length, receive array, receive offset,
// receive maximum | OPEN, sent, received
TEST(FbSerial, SerioBChecksItsRanges) {
  testpty::SocatPair pty;  // the block on end a, the test on end b
  ASSERT_TRUE(pty.ok() && pty.open_peer());
  ASSERT_EQ(ce_serial_map_port(9, pty.a.c_str()), 0);
  FbRig rig("SERIO_B", {Scalar(B), Str(40), ArrayOf(U8, 16), Scalar(D), Scalar(D),
                        ArrayOf(U8, 8), Scalar(D), Scalar(D), Scalar(B), Scalar(D), Scalar(D)});
  rig.command(Q7FB_INSTANCE_INIT);
  rig.set_str(1, "COM9:19200,E,8,1");
  rig.set(0, 1);
  for (uint32_t i = 0; i < 16; ++i) rig.set_at(2, i, 'a' + i);
  struct C {
    int32_t off, len;
    int32_t sent;
  };
  // The array's last byte (15) may be sent alone; a range one byte past it is refused.
  for (C c : {C{10, 8, 0}, C{-1, 2, 0}, C{0, -3, 0}, C{14, 2, 2}, C{15, 1, 1}, C{15, 2, 0},
              C{16, 1, 0}, C{0, 0, 0}}) {
    rig.set(3, c.off), rig.set(4, c.len);
    rig.run();
    EXPECT_EQ(rig.get(8), 1);
    EXPECT_EQ(rig.get(9), c.sent) << c.off << "," << c.len;
  }
  EXPECT_EQ(pty.read(3), "opp");
  rig.set(4, 0);
  ASSERT_TRUE(pty.write("0123456789"));
  // Receive at offset 2, at most 6: the array's element count bounds the range.
  rig.set(6, 3), rig.set(7, 6);
  rig.run();
  EXPECT_EQ(rig.get(10), 0);  // 3 + 6 > 8: refused
  rig.set(6, 2);
  int32_t total = 0;
  ASSERT_TRUE(testwait::until([&] {
    rig.run();
    total += int32_t(rig.get(10));
    return total > 0;
  }, 10s));
  EXPECT_EQ(rig.get_at(5, 2), '0');
  EXPECT_EQ(rig.get_at(5, 0), 0);
  rig.set(6, 0), rig.set(7, 8);
  ASSERT_TRUE(testwait::until([&] {
    rig.run();
    total += int32_t(rig.get(10));
    return total >= 10;
  }, 10s));  // the rest of the first write

  // Into the array's last byte (7): a range one byte past it is refused and takes nothing
  // of what waits; at most 1 from offset 7 is taken.
  ASSERT_TRUE(pty.write("XY"));
  const ComPort* port = reinterpret_cast<const ComPort*>(rig.data());
  ASSERT_TRUE(testwait::until([&] { return com_rx_pending(port) == 1; }, 10s));
  for (C c : {C{7, 2, 0}, C{8, 1, 0}, C{-1, 1, 0}}) {
    rig.set(6, c.off), rig.set(7, c.len);
    rig.run();
    EXPECT_EQ(rig.get(10), 0) << c.off << "," << c.len;
  }
  rig.set(6, 7), rig.set(7, 1);
  for (char want : {'X', 'Y'}) {
    ASSERT_TRUE(testwait::until([&] {
      rig.run();
      return rig.get(10) == 1;
    }, 10s));
    EXPECT_EQ(rig.get_at(5, 7), want);
  }
  rig.command(Q7FB_INSTANCE_EXIT);
  EXPECT_FALSE(com_port_is_open(9));
  ce_serial_map_port(9, nullptr);
}

}  // namespace

// The alive link against a partner played by the test: the heartbeat and its answers on a
// pseudo-terminal, the datagrams on loopback, the mirrored ports; every time-out on the held
// tick, so that "more than 499 ms" means exactly that.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>

#include "host/ce_serial.h"
#include "tests/lifecycle/life_support.h"
#include "tests/red/red_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace redtest;
constexpr DWORD kT0 = 0x40000000;
constexpr int kNet = 41;

uint32_t In(int host) { return inet_addr(Address(kNet, host).c_str()); }

// A datagram socket of the test at 127.0.41.<host>:port.
class Udp {
 public:
  Udp(int host, uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = In(host);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval t{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~Udp() { ::close(fd); }
  void SendTo(int host, uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = In(host);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within `t` ("" when none), and its sender.
  std::string Recv(std::chrono::milliseconds t, uint32_t* from = nullptr) {
    std::string out;
    testwait::until([&] {
      char buf[64];
      sockaddr_in a{};
      socklen_t n = sizeof a;
      ssize_t k = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &n);
      if (k <= 0) return false;
      out.assign(buf, size_t(k));
      if (from) *from = a.sin_addr.s_addr;
      return true;
    }, t, 2ms);
    return out;
  }
  int fd = -1;
  bool ok = false;
};

class AliveLink : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallKernel();
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(ce_serial_map_port(5, pty.path.c_str()), 0);
    port = held.port();
    side.Init(Side::Settings("A", kNet, 2, 3, 11, 0, 0, port, "COM5:38400,N,8,1"));
    host_set_tick(kT0);
    host_hold_tick(true);
    held.release();  // the alive link binds it now
    ASSERT_EQ(Q7Red_OpenAliveLink(&side.ctx), 1);
    alive = side.ctx.alive;
  }
  void TearDown() override {
    Q7Red_EndAliveLink(&side.ctx);
    host_hold_tick(false);
    ce_serial_map_port(5, nullptr);
  }
  bool Holds(const std::function<bool()>& f) { return testwait::until(f, 5s, 2ms); }
  // Holds(f), and then the link's turn that made it hold is over: a turn that reads an
  // answer empties the line after it, so the test's next byte goes only after that.
  bool HoldsAfterTheTurn(const std::function<bool()>& f) {
    bool held = Holds(f);
    std::lock_guard<std::mutex> turn(alive->lock);
    return held;
  }
  void Tick(DWORD ms) { host_set_tick(kT0 + ms); }

  TempRoot root;
  testpty::Pty pty;
  Side side;
  testwire::HeldPort held{testwire::PortKind::kUdp};
  uint16_t port = 0;
  Q7RedAlive* alive = nullptr;
};

TEST_F(AliveLink, ActiveSideBeatsEvery50msAndReadsTheStandbysAnswer) {
  Q7Red_TurnActive(&side.ctx);
  EXPECT_EQ(pty.read_n(2), "M:");
  Tick(49);
  EXPECT_EQ(pty.read_for(120ms), "");
  Tick(50);
  EXPECT_EQ(pty.read_n(2), "M:");
  // 'A': heard, LAN1 up; 'B': heard, LAN1 down.
  for (auto [answer, lan1] : {std::pair{'A', 1}, std::pair{'B', 0}, std::pair{'A', 1}}) {
    ASSERT_EQ(::write(pty.master, &answer, 1), 1);
    EXPECT_TRUE(HoldsAfterTheTurn(
        [&] { return alive->standby_serial == 1 && alive->standby_lan1 == lan1; }))
        << answer;
  }
  Tick(50 + 499);
  EXPECT_EQ(pty.read_n(2), "M:");  // still beating
  EXPECT_EQ(alive->standby_serial, 1);
  Tick(50 + 500);
  EXPECT_TRUE(Holds([&] { return alive->standby_serial == 0 && alive->standby_lan1 == 0; }));
}

TEST_F(AliveLink, ActiveSideTalksOnlyToThePartnersAddress) {
  Udp standby(12, port), stranger(13, port);
  ASSERT_TRUE(standby.ok && stranger.ok);
  q7red_set_partner(&side.ctx, In(12), 0);
  Q7Red_TurnActive(&side.ctx);  // forgets the partner: the stream gives it again
  EXPECT_EQ(standby.Recv(300ms), "");
  q7red_set_partner(&side.ctx, In(12), 0);
  uint32_t from = 0;
  EXPECT_EQ(standby.Recv(3s, &from), "Active");
  EXPECT_EQ(from, In(11));
  EXPECT_EQ(standby.Recv(200ms), "");  // held tick: the next one after 235 ms
  Tick(235);
  EXPECT_EQ(standby.Recv(3s), "Active");
  // Only exactly "Passive" from the partner's address counts.
  stranger.SendTo(11, port, "Passive");
  standby.SendTo(11, port, "Passive!");
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(alive->standby_udp, 0);
  standby.SendTo(11, port, "Passive");
  EXPECT_TRUE(Holds([&] { return alive->standby_udp == 1; }));
  Tick(235 + 500);
  EXPECT_TRUE(Holds([&] { return alive->standby_udp == 0; }));
}

TEST_F(AliveLink, StandbyFindsAHeartbeatSplitOverTwoReadsAndAnswersByItsLan1) {
  ASSERT_EQ(::write(pty.master, "xxM", 3), 3);
  std::this_thread::sleep_for(100ms);  // read by a turn of its own
  EXPECT_EQ(alive->active_serial, 0);
  ASSERT_EQ(::write(pty.master, ":", 1), 1);
  EXPECT_EQ(pty.read_n(1), "A");
  EXPECT_EQ(Q7Red_PartnerState(&side.ctx), 1);
  side.lan1_link = 0;
  ASSERT_EQ(::write(pty.master, "M:", 2), 2);
  EXPECT_EQ(pty.read_n(1), "B");
  Tick(499);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Q7Red_PartnerState(&side.ctx), 1);
  Tick(500);
  EXPECT_TRUE(Holds([&] { return Q7Red_PartnerState(&side.ctx) == 0; }));
}

TEST_F(AliveLink, StandbyAnswersActiveOnlyFromTheAddressBelowItsPartnerAddress) {
  Udp active(10, port);
  ASSERT_TRUE(active.ok);
  // The partner address the stream gave: the standby's own LAN1 address.
  q7red_set_partner(&side.ctx, In(11), 1);
  active.SendTo(11, port, "Active");
  uint32_t from = 0;
  EXPECT_EQ(active.Recv(3s, &from), "Passive");
  EXPECT_EQ(from, In(11));
  EXPECT_TRUE(Holds([&] { return alive->active_udp == 1; }));
  Tick(500);
  EXPECT_TRUE(Holds([&] { return alive->active_udp == 0; }));
  // From the partner address's own last octet: ignored.
  q7red_set_partner(&side.ctx, In(10), 1);
  active.SendTo(11, port, "Active");
  EXPECT_EQ(active.Recv(300ms), "");
  EXPECT_EQ(alive->active_udp, 0);
}

TEST_F(AliveLink, MirroredPortLosesItsActivityAfterItsSilenceTime) {
  testpty::Pty line;
  ASSERT_EQ(ce_serial_map_port(7, line.path.c_str()), 0);
  side.ctx.line[7] = ComLineCodes{6, 2, 8, 1};  // 9600,E,8,1 as the active side has it
  Q7RedMirror list[Q7RED_MIRRORS] = {{7, 3}};
  q7red_set_mirrors(&side.ctx, 1, list);
  ASSERT_TRUE(Holds([&] { return com_port_is_open(7) == 1; }));
  ASSERT_EQ(::write(line.master, "traffic", 7), 7);
  EXPECT_TRUE(Holds([&] { return q7red_activity_bits(&side.ctx) == 1; }));
  Tick(3000);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(q7red_activity_bits(&side.ctx), 1);
  Tick(3001);
  EXPECT_TRUE(Holds([&] { return q7red_activity_bits(&side.ctx) == 0; }));
  Q7Red_CloseMirrorPorts(&side.ctx);
  EXPECT_EQ(com_port_is_open(7), 0);
  ce_serial_map_port(7, nullptr);
}

// Each baud code opens a mirrored port at its own speed, 1 (300) up to 10 (115200): a
// pseudo-terminal keeps the speed that was set, so its master end shows it (its parity and
// data bits it does not keep). Codes outside 1..10 leave the port closed.
TEST_F(AliveLink, MirroredPortsOpenAtTheSpeedOfTheirBaudCode) {
  const speed_t speeds[] = {0,     B300,   B600,   B1200,  B2400,   B4800,
                            B9600, B19200, B38400, B57600, B115200, 0};
  for (uint8_t code = 0; code < std::size(speeds); ++code) {
    SCOPED_TRACE(int(code));
    testpty::Pty line;
    ASSERT_EQ(ce_serial_map_port(7, line.path.c_str()), 0);
    side.ctx.line[7] = ComLineCodes{code, 2, 8, 1};
    Q7RedMirror list[Q7RED_MIRRORS] = {{7, 3}};
    q7red_set_mirrors(&side.ctx, 1, list);
    ASSERT_TRUE(Holds([&] { return alive->mirrors_open == 1; }));
    EXPECT_EQ(com_port_is_open(7), speeds[code] ? 1 : 0);
    if (speeds[code]) {
      termios t{};
      ASSERT_EQ(::tcgetattr(line.master, &t), 0);
      EXPECT_EQ(::cfgetospeed(&t), speeds[code]);
      EXPECT_EQ(::cfgetispeed(&t), speeds[code]);
    }
    Q7Red_CloseMirrorPorts(&side.ctx);
    EXPECT_EQ(com_port_is_open(7), 0);
    ce_serial_map_port(7, nullptr);
  }
}

}  // namespace

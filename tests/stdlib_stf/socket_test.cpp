// TCP and UDP functions against real peers on loopback: sockets of the test itself. Each
// call runs as immediate code through OP_CALL_STF; waits are bounded by the clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/vm/q7_handles.h"
#include "stdlib/q7_stf.h"
#include "tests/stdlib_stf/stf_fixture.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> g_reports;
void Capture(const char* text) { g_reports.push_back(text); }
void NoDeviceId(const char*, const char*, const char*, const uint16_t*, uint32_t) {}
const Q7StfServices kCapture = {Capture, NoDeviceId};

// A socket of the test, bound to 127.0.0.1 on a port of the system's choice.
int PeerSocket(int type, uint16_t* port) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  *port = ntohs(a.sin_port);
  return s;
}

class StfSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    Q7Stf_SetServices(&kCapture);
    app.b.var_dint("S");
    app.b.var_dint("S2");
    app.b.var_dint("PORT");
    app.b.var_dint("N", 100);
    app.b.var_dint("K");
    app.b.var_bool("OK");
    app.b.var_string("ADDR", 40);
    app.b.var_string("TXT", 10);
    app.b.var_string("BIG", 40);
    for (int i = 0; i < 16; ++i) app.b.var_usint("A" + std::to_string(i));
    for (int i = 0; i < 8; ++i) app.b.var_usint("D" + std::to_string(i));
    app.program("MAIN", "RET");
    ASSERT_EQ(app.start(), 0);
  }
  void TearDown() override { Q7Stf_SetServices(nullptr); }
  void Do(int n, const std::string& args) {
    app.immediate(StfLine(n, args));
    app.cycle();
    ASSERT_FALSE(app.stopped());
  }
  // Repeats a call until `done` holds (10 s at most).
  bool Until(int n, const std::string& args, const std::function<bool()>& done) {
    return testwait::until(done, 10s, 1ms, [&] { Do(n, args); });
  }
  RunApp app;
};

TEST_F(StfSockets, TcpClientAgainstAPeer) {
  uint16_t port = 0;
  int listener = PeerSocket(SOCK_STREAM, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 1), 0);
  app.setStr("ADDR", "127.0.0.1");
  app.set("PORT", port);
  Do(153, "S, ADDR, PORT");  // TCP_CONNECT
  ASSERT_NE(app.get("S"), -1);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(Until(154, "OK, S", [&] { return app.get("OK") == 1; }));  // TCP_ISCONNECTED

  // TCP_SEND sends the STRING's capacity, not its length.
  app.setStr("TXT", "abc");
  Do(151, "K, S, N, TXT");
  EXPECT_EQ(app.get("K"), 10);
  char got[32];
  size_t have = 0;
  ASSERT_TRUE(testwait::until([&] {
    ssize_t r = recv(peer, got + have, sizeof got - have, MSG_DONTWAIT);
    if (r > 0) have += size_t(r);
    return have >= 10;
  }, 10s));
  EXPECT_EQ(std::string(got, 3), "abc");

  // Nothing to read: 0 and an empty STRING.
  app.setStr("BIG", "before");
  Do(152, "K, S, N, BIG");
  EXPECT_EQ(app.get("K"), 0);
  EXPECT_EQ(app.str("BIG"), "");
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  ASSERT_TRUE(Until(152, "K, S, N, BIG", [&] { return app.get("K") > 0; }));
  EXPECT_EQ(app.get("K"), 5);
  EXPECT_EQ(app.str("BIG"), "hello");

  // Bytes from and into arrays.
  for (int i = 0; i < 8; ++i) app.set("D" + std::to_string(i), uint64_t('0' + i));
  app.set("N", 3);
  Do(214, "K, S, N, D0, 8");  // TCP_SENDBYTES: min(n, elements)
  EXPECT_EQ(app.get("K"), 3);
  have = 0;
  ASSERT_TRUE(testwait::until([&] {
    ssize_t r = recv(peer, got + have, sizeof got - have, MSG_DONTWAIT);
    if (r > 0) have += size_t(r);
    return have >= 3;
  }, 10s));
  EXPECT_EQ(std::string(got, 3), "012");
  app.set("N", 100);
  ASSERT_EQ(send(peer, "XYZ", 3, 0), 3);
  ASSERT_TRUE(Until(215, "K, S, N, D0, 2", [&] { return app.get("K") > 0; }));
  EXPECT_EQ(app.get("K"), 2);  // at most the element count
  EXPECT_EQ(app.get("D0"), 'X');
  EXPECT_EQ(app.get("D1"), 'Y');

  // The peer closes: the receive answers 0 and leaves the STRING as it was, the socket is
  // closed and no longer valid. (A receive before the close arrives empties the STRING, so
  // it is set again before each one.)
  close(peer);
  ASSERT_TRUE(testwait::until([&] {
    app.setStr("BIG", "kept");
    Do(152, "K, S, N, BIG");
    Do(155, "OK, S");
    return app.get("OK") == 0;
  }, 10s));
  EXPECT_EQ(app.get("K"), 0);
  EXPECT_EQ(app.str("BIG"), "kept");
  EXPECT_FALSE(Q7Hdl_AnyInUse(app.db()));
  Do(151, "K, S, N, TXT");  // the old value is refused
  EXPECT_EQ(app.get("K"), 0);
  close(listener);
}

TEST_F(StfSockets, PeerThatClosesWhileWeSendRaisesNoSignal) {
  uint16_t port = 0;
  int listener = PeerSocket(SOCK_STREAM, &port);
  ASSERT_EQ(listen(listener, 1), 0);
  app.setStr("ADDR", "127.0.0.1:" + std::to_string(port));  // the port in the text wins
  app.set("PORT", 1);
  Do(153, "S, ADDR, PORT");
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(Until(154, "OK, S", [&] { return app.get("OK") == 1; }));
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);  // a reset
  app.set("N", 10);
  // Sends go on until the broken connection is seen; the process survives every one.
  ASSERT_TRUE(Until(151, "K, S, N, TXT", [&] {
    Do(155, "OK, S");
    return app.get("OK") == 0;
  }));
  close(listener);
}

TEST_F(StfSockets, RefusedConnectAndBadAddress) {
  app.setStr("ADDR", "127.0.0.1");
  testwire::HeldPort held;  // bound and never listening: a connection to it is refused
  app.set("PORT", held.port());
  Do(153, "S, ADDR, PORT");
  if (app.get("S") != -1) {
    // The refusal shows when the connection is checked: FALSE and the socket closed.
    ASSERT_TRUE(Until(154, "OK, S", [&] { return !Q7Hdl_AnyInUse(app.db()); }));
    EXPECT_EQ(app.get("OK"), 0);
  }
  app.setStr("ADDR", "no.such.address");
  Do(153, "S, ADDR, PORT");
  EXPECT_EQ(app.get("S"), -1);
  EXPECT_FALSE(Q7Hdl_AnyInUse(app.db()));
}

TEST_F(StfSockets, ListenAcceptAndKinds) {
  testwire::HeldPort held;  // the application's listener binds it beside the hold
  const uint16_t port = held.port();
  app.set("PORT", port);
  app.set("K", 2);
  Do(148, "S, PORT, K");  // TCP_LISTEN
  ASSERT_NE(app.get("S"), -1);
  Do(149, "S2, S");  // nothing pending
  EXPECT_EQ(app.get("S2"), -1);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(Until(149, "S2, S", [&] { return app.get("S2") != -1; }));
  Do(150, "OK, S");  // close the listener
  EXPECT_EQ(app.get("OK"), 1);
  Do(149, "S2, S");  // a closed listener accepts nothing
  EXPECT_EQ(app.get("S2"), -1);
  close(client);
}

TEST_F(StfSockets, FileAndSocketHandlesAreNotMixedUp) {
  app.set("PORT", 0);
  Do(183, "S, PORT");  // UDP_OPEN, unbound
  ASSERT_NE(app.get("S"), -1);
  Do(76, "OK, S");  // FILE_CLOSE on a socket
  EXPECT_EQ(app.get("OK"), 0);
  Do(155, "OK, S");
  EXPECT_EQ(app.get("OK"), 1);
  Do(197, "OK, S");  // FILE_ISVALID
  EXPECT_EQ(app.get("OK"), 0);
  app.set("S2", 12345);
  Do(150, "OK, S2");  // SOCKET_CLOSE on an invented value
  EXPECT_EQ(app.get("OK"), 0);
  Do(150, "OK, S");
  EXPECT_EQ(app.get("OK"), 1);
}

TEST_F(StfSockets, UdpRoundTrip) {
  uint16_t peer_port = 0;
  int peer = PeerSocket(SOCK_DGRAM, &peer_port);
  ASSERT_GE(peer, 0);
  testwire::HeldPort held(testwire::PortKind::kUdp);
  const uint16_t port = held.port();
  app.set("PORT", port);
  held.release();  // the application's socket binds it now
  Do(183, "S, PORT");
  ASSERT_NE(app.get("S"), -1);

  // The address record: the port in the text replaces the port input.
  app.setStr("ADDR", "127.0.0.1:" + std::to_string(peer_port));
  app.set("PORT", 0);
  Do(184, "OK, ADDR, PORT, A0, 16");
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(app.get("A0") | app.get("A1") << 8, AF_INET);
  EXPECT_EQ(app.get("A2") << 8 | app.get("A3"), peer_port);
  EXPECT_EQ(app.get("A4"), 127);
  EXPECT_EQ(app.get("A7"), 1);

  // Too small an array: FALSE and the message, on every call.
  Do(184, "OK, ADDR, PORT, A0, 15");
  EXPECT_EQ(app.get("OK"), 0);
  Do(184, "OK, ADDR, PORT, A0, 15");
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0], "UDP address must be USINT[16]");
  // An invalid text is refused and leaves the record as it was.
  app.setStr("ADDR", "300.1.2.3");
  Do(184, "OK, ADDR, PORT, A0, 16");
  EXPECT_EQ(app.get("OK"), 0);
  EXPECT_EQ(app.get("A4"), 127);

  // UDP_SEND with n larger than the text sends exactly the text.
  app.setStr("TXT", "ping");
  app.set("N", 50);
  Do(185, "OK, S, N, A0, 16, TXT");
  EXPECT_EQ(app.get("OK"), 1);
  char buffer[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t r = -1;
  ASSERT_TRUE(testwait::until([&] {
    r = recvfrom(peer, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    return r > 0;
  }, 10s));
  EXPECT_EQ(std::string(buffer, size_t(r)), "ping");
  EXPECT_EQ(ntohs(from.sin_port), port);

  // The answer comes back with its sender in the record.
  for (int i = 0; i < 16; ++i) app.set("A" + std::to_string(i), 0);
  ASSERT_EQ(sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), fl), 5);
  ASSERT_TRUE(Until(186, "K, S, N, A0, 16, BIG", [&] { return app.get("K") > 0; }));
  EXPECT_EQ(app.get("K"), 5);
  EXPECT_EQ(app.str("BIG"), "pong!");
  EXPECT_EQ(app.get("A2") << 8 | app.get("A3"), peer_port);
  // Nothing waiting: 0, and the STRING is emptied.
  Do(186, "K, S, N, A0, 16, BIG");
  EXPECT_EQ(app.get("K"), 0);
  EXPECT_EQ(app.str("BIG"), "");

  // Bytes both ways.
  for (int i = 0; i < 8; ++i) app.set("D" + std::to_string(i), uint64_t('a' + i));
  app.set("N", 4);
  Do(14, "OK, S, N, A0, 16, D0, 8");  // UDP_SENDBYTES
  EXPECT_EQ(app.get("OK"), 1);
  ASSERT_TRUE(testwait::until([&] {
    r = recvfrom(peer, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr);
    return r > 0;
  }, 10s));
  EXPECT_EQ(std::string(buffer, size_t(r)), "abcd");
  ASSERT_EQ(sendto(peer, "xyz", 3, 0, reinterpret_cast<sockaddr*>(&from), fl), 3);
  app.set("N", 100);
  ASSERT_TRUE(Until(15, "K, S, N, A0, 16, D0, 8", [&] { return app.get("K") > 0; }));
  EXPECT_EQ(app.get("K"), 3);
  EXPECT_EQ(app.get("D0"), 'x');
  close(peer);
}

}  // namespace

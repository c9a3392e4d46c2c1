// Socket wrappers on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <cstring>

#include "core/os/q7_socket.h"
#include "host/ce_base.h"
#include "host/winsock.h"

namespace {

uint16_t bound_port(int32_t s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Polls until f() holds, for at most 10 s (a loaded machine can be slow).
template <typename F>
bool eventually(F f) {
  for (DWORD start = GetTickCount(); DWORD(GetTickCount() - start) < 10000;) {
    if (f()) return true;
    Sleep(5);
  }
  return f();
}

int nodelay(int32_t s) {
  int on = -1;
  socklen_t n = sizeof on;
  return getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &n) == 0 ? on : -1;
}

}  // namespace

TEST(OsSockets, MakeAddress) {
  Q7Os_SockAddr a;
  Q7Os_MakeAddress(&a, "10.0.0.1:1502", 502);
  EXPECT_EQ(a.family, 2);
  EXPECT_EQ(ntohs(a.port), 1502);
  EXPECT_EQ(a.address, inet_addr("10.0.0.1"));
  Q7Os_MakeAddress(&a, "192.168.1.2", 502);
  EXPECT_EQ(ntohs(a.port), 502);
  EXPECT_EQ(a.address, inet_addr("192.168.1.2"));
  std::string long_text = "10.0.0.1:" + std::string(61, '5');  // 70 characters
  Q7Os_MakeAddress(&a, long_text.c_str(), 502);
  EXPECT_EQ(ntohs(a.port), 502);
  EXPECT_EQ(a.address, INADDR_NONE);  // the whole text is taken as the address
}

TEST(OsSockets, TcpListenAcceptSendRecv) {
  ASSERT_EQ(Q7Os_SocketStartup(), 0);
  int32_t listener = -1;
  ASSERT_EQ(Q7Os_TcpListen(0, 4, &listener), 0);
  uint16_t port = bound_port(listener);
  EXPECT_EQ(Q7Os_TcpAccept(listener), -1);  // none pending: never blocks

  int32_t client = -1;
  uint8_t pending = 0, error = 9;
  ASSERT_EQ(Q7Os_TcpConnect("127.0.0.1", port, &client, &pending), 0);
  EXPECT_EQ(pending, 1);
  ASSERT_TRUE(eventually([&] { return Q7Os_TcpCheckConnect(client, &error) == 0; }));
  EXPECT_EQ(error, 0);
  int32_t server = -1;
  ASSERT_TRUE(eventually([&] { return (server = Q7Os_TcpAccept(listener)) >= 0; }));
  // Both ends send a small frame at once, not after the peer's delayed acknowledgement.
  EXPECT_EQ(nodelay(client), 1);
  EXPECT_EQ(nodelay(server), 1);

  char buffer[16] = {};
  EXPECT_EQ(Q7Os_TcpRecv(server, sizeof buffer, buffer, &error), 0);  // nothing yet
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Q7Os_TcpSend(client, 5, "hello", &error), 5);
  uint16_t got = 0;
  ASSERT_TRUE(eventually([&] { return (got = Q7Os_TcpRecv(server, 16, buffer, &error)) > 0; }));
  EXPECT_EQ(got, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");

  // The peer's close shows as the error flag on the next receive.
  Q7Os_SocketClose(client);
  ASSERT_TRUE(eventually([&] {
    Q7Os_TcpRecv(server, 16, buffer, &error);
    return error == 1;
  }));
  // Sending into a reset connection raises no signal and reports the error flag.
  ASSERT_TRUE(eventually([&] {
    Q7Os_TcpSend(server, 5, "again", &error);
    return error == 1;
  }));
  Q7Os_SocketClose(server);
  Q7Os_SocketClose(listener);
  Q7Os_SocketCleanup();
}

TEST(OsSockets, ConnectRefusedAndBadAddress) {
  int32_t listener = -1;
  ASSERT_EQ(Q7Os_TcpListen(0, 1, &listener), 0);
  uint16_t port = bound_port(listener);
  Q7Os_SocketClose(listener);  // nobody listens there now

  int32_t s = -1;
  uint8_t pending = 0, error = 0;
  if (Q7Os_TcpConnect("127.0.0.1", port, &s, &pending) == 0) {
    ASSERT_TRUE(eventually([&] {
      return Q7Os_TcpCheckConnect(s, &error) == 1 && error == 1;
    }));
    Q7Os_SocketClose(s);
  } else {
    EXPECT_EQ(s, -1);
    EXPECT_EQ(pending, 0);
  }
  EXPECT_EQ(Q7Os_TcpConnect("not an address", 502, &s, &pending), 1);
  EXPECT_EQ(s, -1);
}

TEST(OsSockets, BusyPortsFail) {
  int32_t first = -1, second = 5;
  ASSERT_EQ(Q7Os_TcpListen(0, 1, &first), 0);
  EXPECT_EQ(Q7Os_TcpListen(bound_port(first), 1, &second), 1);
  EXPECT_EQ(second, -1);
  Q7Os_SocketClose(first);
  int32_t udp = -1;
  ASSERT_EQ(Q7Os_UdpOpen(0, &udp), 0);
  Q7Os_SockAddr to;
  Q7Os_MakeAddress(&to, "127.0.0.1", 9);
  Q7Os_UdpSendTo(udp, &to, "", 0);  // binds it to a free port
  second = 5;
  EXPECT_EQ(Q7Os_UdpOpen(bound_port(udp), &second), 1);
  EXPECT_EQ(second, -1);
  Q7Os_SocketClose(udp);
}

TEST(OsSockets, UdpDatagrams) {
  int32_t a = -1, b = -1;
  ASSERT_EQ(Q7Os_UdpOpen(0, &a), 0);  // port 0: not bound until the first send
  ASSERT_EQ(Q7Os_UdpOpen(0, &b), 0);
  Q7Os_SockAddr any{};
  EXPECT_EQ(Q7Os_UdpSendTo(-1, &any, "x", 1), 1);
  EXPECT_EQ(Q7Os_UdpRecvFrom(-1, nullptr, 0, nullptr), 1);
  EXPECT_EQ(Q7Os_UdpEnableBroadcast(a), 0);

  // Bind b by sending from it once, then learn its port.
  Q7Os_SockAddr to;
  Q7Os_MakeAddress(&to, "127.0.0.1", 9);
  Q7Os_UdpSendTo(b, &to, "", 0);
  Q7Os_MakeAddress(&to, "127.0.0.1", bound_port(b));
  EXPECT_EQ(Q7Os_UdpSendTo(a, &to, "datagram", 8), 0);
  char buffer[32];
  Q7Os_SockAddr from{};
  uint16_t got = 0;
  ASSERT_TRUE(eventually([&] { return (got = Q7Os_UdpRecvFrom(b, buffer, 32, &from)) > 0; }));
  EXPECT_EQ(got, 8);
  EXPECT_EQ(std::string(buffer, 8), "datagram");
  EXPECT_EQ(from.address, inet_addr("127.0.0.1"));
  EXPECT_EQ(ntohs(from.port), bound_port(a));
  EXPECT_EQ(Q7Os_UdpRecvFrom(b, buffer, 32, &from), 0);  // none waiting
  // A datagram longer than the buffer is dropped, never passed on cut short.
  EXPECT_EQ(Q7Os_UdpSendTo(a, &to, "0123456789", 10), 0);
  ASSERT_EQ(host_socket_ready(b, HOST_SOCK_READ, 10000), HOST_SOCK_READ);  // it has arrived
  EXPECT_EQ(Q7Os_UdpRecvFrom(b, buffer, 4, &from), 0);
  EXPECT_EQ(Q7Os_UdpRecvFrom(b, buffer, 32, &from), 0);  // and gone
  Q7Os_SocketClose(a);
  Q7Os_SocketClose(b);
}

// The held port: nobody else binds it while it is held, the driver's own sockets bind it
// where the hold says they may, and a connection to it finds no listener but the driver's.
#include "tests/support/held_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/q7_socket.h"
#include "tests/support/wire_frames.h"

namespace {

using testwire::HeldPort;
using testwire::PortKind;

// errno of a bind of `port` on every address (0 when it binds), with or without SO_REUSEADDR.
int bind_error(int type, uint16_t port, bool reuse) {
  int fd = ::socket(AF_INET, type, 0);
  int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int error = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// A TCP port held for a server of the driver: a socket that would take it without sharing is
// refused; the driver's listener binds beside the hold and gets the connections, also after
// a restart; with no listener a connection is refused, as to a free port; the port is free
// once the hold goes.
TEST(HeldPort, TcpIsKeptFromOthersAndSharedWithTheDriversListener) {
  ASSERT_EQ(Q7Os_SocketStartup(), 0);
  uint16_t port = 0;
  {
    HeldPort held;
    port = held.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(bind_error(SOCK_STREAM, port, false), EADDRINUSE);
    EXPECT_LT(testwire::tcp_connect(port), 0);  // bound, never listening
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first listener" : "after a restart");
      int32_t listener = -1;
      ASSERT_EQ(Q7Os_TcpListen(port, 4, &listener), 0);
      EXPECT_EQ(bind_error(SOCK_STREAM, port, true), EADDRINUSE);  // beside a listener: none
      int client = testwire::tcp_connect(port);
      EXPECT_GE(client, 0);
      int32_t served = -1;
      for (int i = 0; i < 1000 && served < 0; ++i) {
        served = Q7Os_TcpAccept(listener);
        if (served < 0) ::usleep(1000);
      }
      EXPECT_GE(served, 0);
      Q7Os_SocketClose(served);
      if (client >= 0) ::close(client);
      Q7Os_SocketClose(listener);
    }
    EXPECT_LT(testwire::tcp_connect(port), 0);
  }
  EXPECT_EQ(bind_error(SOCK_STREAM, port, false), 0);
}

// A UDP port cannot be shared: held, nobody binds it, with SO_REUSEADDR or without; released,
// the driver's socket binds it and gets what is sent there.
TEST(HeldPort, UdpIsKeptFromEveryoneUntilReleased) {
  ASSERT_EQ(Q7Os_SocketStartup(), 0);
  HeldPort held(PortKind::kUdp);
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(bind_error(SOCK_DGRAM, port, false), EADDRINUSE);
  EXPECT_EQ(bind_error(SOCK_DGRAM, port, true), EADDRINUSE);
  held.release();
  EXPECT_EQ(held.port(), port);  // still named
  int32_t s = -1;
  ASSERT_EQ(Q7Os_UdpOpen(port, &s), 0);
  int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(peer, "disc", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char got[8] = {};
  ssize_t n = -1;
  for (int i = 0; i < 1000 && n < 0; ++i) {
    n = ::recv(s, got, sizeof got, MSG_DONTWAIT);
    if (n < 0) ::usleep(1000);
  }
  EXPECT_EQ(n, 4);
  ::close(peer);
  Q7Os_SocketClose(s);
}

// The bound socket handed to a server of the test: bound to the port, kept from a driver the
// test starts (close-on-exec), and no longer the hold's to close.
TEST(HeldPort, TakeHandsOverTheBoundSocket) {
  for (PortKind kind : {PortKind::kTcp, PortKind::kUdp}) {
    SCOPED_TRACE(kind == PortKind::kTcp ? "TCP" : "UDP");
    int fd = -1;
    uint16_t port = 0;
    {
      HeldPort held(kind);
      port = held.port();
      fd = held.take();
      ASSERT_GE(fd, 0);
      EXPECT_EQ(held.take(), -1);
      EXPECT_EQ(held.port(), port);
    }
    EXPECT_EQ(testwire::port_of(fd), port);  // still open after the hold went
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    if (kind == PortKind::kTcp) {
      ASSERT_EQ(::listen(fd, 1), 0);
      int client = testwire::tcp_connect(port);
      EXPECT_GE(client, 0);
      if (client >= 0) ::close(client);
    }
    ::close(fd);
  }
}

}  // namespace

#include "tests/support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace testwire {

namespace {

// The driver's own fixed ports that lie in the range bind(0) hands out: a driver process of
// another test may need them (heartbeat 40751-40753, redundancy 40750, schedule service 49495).
bool fixed_port(uint16_t port) { return (port >= 40750 && port <= 40753) || port == 49495; }

// A socket bound to port 0 on every address; -1 when it cannot be had.
int bind_any(bool udp) {
  int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  // The system never hands a port out to bind(0) or to a connect while a socket is bound to
  // it, whatever that socket's options. SO_REUSEADDR lets a TCP listener that sets it too bind
  // the port beside the held socket; a UDP socket with it would let others share the port, so
  // the UDP one has none.
  int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || (!udp && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

HeldPort::HeldPort(PortKind kind) {
  const bool udp = kind == PortKind::kUdp;
  int skipped[4] = {-1, -1, -1, -1};  // held until another port is had, so it is not given again
  for (int& s : skipped) {
    fd_ = bind_any(udp);
    if (fd_ < 0 || !fixed_port(port_of(fd_))) break;
    s = std::exchange(fd_, -1);
  }
  for (int s : skipped)
    if (s >= 0) ::close(s);
  port_ = port_of(fd_);
  if (port_ == 0 || fixed_port(port_)) {
    std::fprintf(stderr, "held port: no %s port can be bound (%s)\n", udp ? "UDP" : "TCP",
                 std::strerror(errno));
    release();
    port_ = 0;
  }
}

HeldPort::~HeldPort() { release(); }

HeldPort::HeldPort(HeldPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

HeldPort& HeldPort::operator=(HeldPort&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

int HeldPort::take() { return std::exchange(fd_, -1); }

void HeldPort::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 ||
      a.sin_family != AF_INET)
    return 0;
  return ntohs(a.sin_port);
}

}  // namespace testwire

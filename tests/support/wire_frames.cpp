#include "tests/support/wire_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace testwire {

Bytes mark_frame(uint8_t kind, const Bytes& body) {
  size_t len = body.size() + 1;
  Bytes f(4 + len);
  f[0] = 'Q';
  f[1] = '7';
  f[2] = uint8_t(len >> 8);
  f[3] = uint8_t(len);
  f[4] = kind;
  std::copy(body.begin(), body.end(), f.begin() + 5);
  return f;
}

Bytes status_frame(uint8_t kind, uint16_t status) {
  return {'Q', '7', 0, 3, kind, uint8_t(status >> 8), uint8_t(status)};
}

Bytes download_body(uint8_t target, uint32_t count, const std::string& name, const Bytes& data,
                    bool nul) {
  Bytes b = {target, uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8),
             uint8_t(count)};
  b.insert(b.end(), name.begin(), name.end());
  if (nul) b.push_back(0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes control_body(uint8_t flag1, uint8_t flag2, const std::string& name) {
  Bytes b = {flag1, flag2};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

namespace {

// Binds the port on every address and lets it go again; 0 for the port asks the system for
// one. Not on loopback alone: the driver's servers bind every address, and a port another test
// holds on one of the other loopback addresses (127.0.x.y) is free on 127.0.0.1 but not there.
uint16_t try_port(bool udp, uint16_t port) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t n = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

// The lowest port the system hands out by itself (to bind(0) and to every connect).
unsigned first_ephemeral_port() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return in >> low ? low : 0;
}

}  // namespace

uint16_t free_port(bool udp) {
  // Between the check and the server's own bind the port is free for anyone. The system
  // gives its own ports (every connect on this machine takes one) from the ephemeral range,
  // so a port below it is only lost to another test that picks the same one by chance.
  constexpr unsigned kFrom = 20000;  // above the driver's fixed ports 9000 and 11173
  unsigned low = first_ephemeral_port();
  if (low > kFrom + 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<unsigned> in_range(kFrom, low - 1);
    for (int tries = 0; tries < 100; ++tries)
      if (uint16_t port = try_port(udp, uint16_t(in_range(pick)))) return port;
  }
  return try_port(udp, 0);
}

int tcp_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testwire

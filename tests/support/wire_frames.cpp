/*
 * Builds protocol frames as byte vectors with multi-byte numbers high byte first: a body from
 * download_body or control_body goes through mark_frame, which puts the header before it, while
 * status_frame gives a whole frame.
 */
#include "tests/support/wire_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace testwire {

Bytes mark_frame(uint8_t kind, const Bytes& body) {
  // The length counts the kind byte too: a 3-byte body gives 4, sent as 0x00 0x04, in a frame of 8
  // bytes. The field has 16 bits, so a body may hold at most 65534 bytes.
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

/*
 * Speaks the event server's wire format from the client side, so that tests can check the exact
 * bytes. Connect opens the socket, and Send writes requests such as those built by Request.
 * TryFrame collects received bytes in pending_ until the length field says a frame is whole, then
 * cuts it off and hands it to ParseFrame. End of stream or a receive error sets eof_, which stops
 * further reading until a Connect succeeds.
 */
#include "tests/evs/evs_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace evstest {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

}  // namespace

Bytes Request(uint8_t flags, uint32_t key, uint32_t max_frame, uint16_t length) {
  Bytes b{'Q', '7', uint8_t(length >> 8), uint8_t(length), 0x12, flags};
  put32(b, key);
  put32(b, max_frame);
  // A length below 10 cuts the request to match its own length field: 5 leaves 4 + 5 = 9 bytes.
  if (length < 10) b.resize(4u + length);
  return b;
}

bool ParseFrame(const Bytes& raw, Frame* f) {
  if (raw.size() < 6 || raw[0] != 'Q' || raw[1] != '7') return false;
  // The length field leaves out the first four bytes: a frame of 21 bytes carries 17.
  if (be16(&raw[2]) + 4u != raw.size()) return false;
  f->raw = raw;
  f->kind = raw[4];
  f->count = raw[5];
  f->events.clear();
  size_t at = 6;
  for (int i = 0; i < f->count; ++i) {
    if (at + 12 > raw.size()) return false;
    Event e;
    e.type = raw[at];
    e.sub = raw[at + 1];
    e.length = raw[at + 2];
    e.client = raw[at + 3];
    e.date = be32(&raw[at + 4]);
    e.time = be32(&raw[at + 8]);
    if (at + 12 + e.length > raw.size()) return false;
    e.data.assign(raw.begin() + long(at + 12), raw.begin() + long(at + 12 + e.length));
    f->events.push_back(e);
    at += 12 + e.length;
  }
  // Bytes left over after the last counted event make the frame malformed.
  return at == raw.size();
}

Client::~Client() { Close(); }

bool Client::Connect(uint16_t port, int rcvbuf, int segment) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // Both options go before connect, since TCP announces window scaling and segment size in its
  // opening segment.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (segment > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return false;
  }
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  pending_.clear();
  eof_ = false;
  return true;
}

void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // The socket is non-blocking, so a full send buffer shows as EAGAIN; the loop spins until the
    // peer makes room.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool Client::TryFrame(Frame* frame) {
  for (;;) {
    if (pending_.size() >= 4) {
      size_t total = be16(&pending_[2]) + 4u;
      if (pending_.size() >= total) {
        Bytes raw(pending_.begin(), pending_.begin() + long(total));
        pending_.erase(pending_.begin(), pending_.begin() + long(total));
        return ParseFrame(raw, frame);
      }
    }
    if (fd_ < 0 || eof_) return false;
    uint8_t buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      eof_ = true;
      return false;
    }
    if (n < 0) return false;
    pending_.insert(pending_.end(), buffer, buffer + n);
  }
}

bool Client::Gone() {
  if (eof_) return true;
  if (fd_ < 0) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  // A close by the server changes the state even while received bytes wait unread; recv would
  // report the end only after them.
  if (info.tcpi_state != TCP_ESTABLISHED) return true;
  return false;
}

}  // namespace evstest

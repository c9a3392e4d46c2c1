#include "fuzz/q7_fuzz_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace q7fuzz {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// With port 0 the system picks the number at bind, and this reads it back.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

}  // namespace

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(*port);
  // listen is tried only after bind has succeeded, and either failure closes the socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  NonBlocking(fd);
  *port = BoundPort(fd);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  // The socket still blocks here. The system completes the handshake from the listener's backlog,
  // so the one thread need not accept first.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  NonBlocking(fd);
  return fd;
}

bool Wait(int fd, short events, int ms) {
  using namespace std::chrono;
  // The end is fixed once, so interrupted waits that start again do not lengthen the whole.
  const auto end = steady_clock::now() + milliseconds(ms);
  for (;;) {
    // Whole milliseconds, rounded up, so that a wait of 1 ms is one.
    const auto left = duration_cast<microseconds>(end - steady_clock::now()).count();
    pollfd p{fd, events, 0};
    // 1500 us left makes a wait of 2 ms. Past the end the time is 0, which still looks once at the
    // socket.
    const int r = ::poll(&p, 1, left > 0 ? int((left + 999) / 1000) : 0);
    // poll also counts an error or a hang-up as ready, so true does not mean that the socket
    // works.
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;  // the fuzzer's timers interrupt a wait
  }
}

int ConnectWithin(uint16_t port, int ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int error = 0;
    socklen_t n = sizeof error;
    // A socket turns writable when the attempt ends, whether it succeeded or failed; SO_ERROR
    // tells which.
    if (errno != EINPROGRESS || !Wait(fd, POLLOUT, ms) ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int Accept(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  // On Linux an accepted socket does not take over the listener's non-blocking flag.
  if (fd >= 0) NonBlocking(fd);
  return fd;
}

int Udp(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(*port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  NonBlocking(fd);
  *port = BoundPort(fd);
  return fd;
}

size_t Send(int fd, const uint8_t* p, size_t n) {
  if (fd < 0 || n == 0) return 0;
  // Without MSG_NOSIGNAL a connection closed by the other side would raise SIGPIPE and end the
  // process. The count may be less than n, and the rest is not kept.
  ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  return sent > 0 ? size_t(sent) : 0;
}

void SendTo(int fd, uint16_t port, const uint8_t* p, size_t n) {
  if (fd < 0) return;
  sockaddr_in a = Loopback(port);
  ::sendto(fd, p, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

size_t RecvFrom(int fd, uint8_t* p, size_t n, uint16_t* from_port) {
  if (fd < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A datagram longer than n is cut, and its remainder is lost.
  ssize_t got = ::recvfrom(fd, p, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (got <= 0) return 0;
  *from_port = ntohs(a.sin_port);
  return size_t(got);
}

void Drain(int fd) {
  if (fd < 0) return;
  uint8_t buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {  // sockets and terminals, all non-blocking
  }
}

void Close(int* fd) {
  if (*fd < 0) return;
  // Linger on with a time of 0 makes close send a reset and drop unsent data. Afterwards *fd is
  // -1, so a second Close does nothing.
  linger l{1, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(*fd);
  *fd = -1;
}

void CloseWaiting(int listener) {
  for (int fd; (fd = Accept(listener)) >= 0;) Close(&fd);
}

uint8_t Script::byte() {
  if (n_ == 0) return 0;
  --n_;
  return *p_++;
}

uint16_t Script::word() {
  const uint16_t high = byte();  // in order: the operands of | are not sequenced
  return uint16_t(high << 8 | byte());
}

uint32_t Script::dword() {
  // The high word is read in its own statement for the same reason as in word().
  const uint32_t high = word();
  return high << 16 | word();
}

std::vector<uint8_t> Script::piece(size_t max) { return take(word(), max); }

std::vector<uint8_t> Script::long_piece(size_t max) { return take(dword(), max); }

std::vector<uint8_t> Script::take(size_t n, size_t max) {
  // Bytes beyond `max` are not skipped: a length of 10 with max 4 and 6 bytes left returns 4, and
  // the other 2 are read as the next steps.
  if (n > max) n = max;
  if (n > n_) n = n_;
  std::vector<uint8_t> b(p_, p_ + n);
  p_ += n;
  n_ -= n;
  return b;
}

void SendPiece(int fd, Script& s, size_t max) {
  // The piece is taken from the script even when fd is closed, so the following steps are read
  // from the same place either way.
  const std::vector<uint8_t> b = s.piece(max);
  Send(fd, b.data(), b.size());
}

ScriptWriter& ScriptWriter::byte(uint8_t v) {
  out_.push_back(v);
  return *this;
}

ScriptWriter& ScriptWriter::word(uint16_t v) { return byte(uint8_t(v >> 8)).byte(uint8_t(v)); }

ScriptWriter& ScriptWriter::dword(uint32_t v) { return word(uint16_t(v >> 16)).word(uint16_t(v)); }

ScriptWriter& ScriptWriter::piece(const std::vector<uint8_t>& b) {
  // The length has 16 bits, so `b` may hold at most 65535 bytes; long_piece takes larger ones.
  word(uint16_t(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

ScriptWriter& ScriptWriter::long_piece(const std::vector<uint8_t>& b) {
  dword(uint32_t(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

// The result of mkdir is not looked at, since the folder usually exists; a folder that could not
// be made shows when fopen fails.
bool SaveSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "seed %s not written\n", path.c_str());
  return ok;
}

}  // namespace q7fuzz

/*
 * A blocking TCP client for a server on the loopback address, trading messages that start with a
 * 16-byte header. Connect comes first; the other calls work on the one socket it leaves in fd_,
 * which is -1 while closed.
 */
#include "tests/hmi/hmi_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace hmitool {

namespace {

void put_le32(Bytes& b, uint32_t v) {
  // Lowest byte first: 300 (0x12C) goes out as 2C 01 00 00.
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// Reads up to n bytes within the time-out; the count read (0 at a close), -1 on time-out or
// error.
long ReadSome(int fd, uint8_t* p, size_t n, int timeout_ms) {
  pollfd q{fd, POLLIN, 0};
  if (poll(&q, 1, timeout_ms) <= 0) return -1;
  long got = recv(fd, p, n, 0);
  return got < 0 ? -1 : got;
}

}  // namespace

Bytes Header(uint8_t code, uint32_t name_length, uint32_t end_mark, uint32_t length) {
  Bytes b{code, 0, 0, 0};
  put_le32(b, name_length);
  put_le32(b, end_mark);
  put_le32(b, length);
  return b;
}

Client::~Client() { Close(); }

bool Client::Connect(uint16_t port, int timeout_ms) {
  Close();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A fresh socket for each try, as one whose connect failed cannot be relied on for another.
    // The deadline is checked after the try, so even a zero time-out makes one attempt.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    Close();
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Client::Send(const Bytes& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the test
    // program.
    long sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += size_t(sent);
  }
  return fd_ >= 0;
}

bool Client::SendBlock(const std::string& data) {
  Bytes b = Header(0, 0, 0, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return Send(b);
}

int Client::Answer(int timeout_ms) {
  uint8_t h[16];
  size_t done = 0;
  while (done < sizeof h) {
    // The time-out starts again for each piece, so a slow answer may take longer in total.
    long got = ReadSome(fd_, h + done, sizeof h - done, timeout_ms);
    if (got <= 0) return -1;
    done += size_t(got);
  }
  for (size_t k = 1; k < sizeof h; ++k)
    if (h[k] != 0) return -2;
  return h[0];
}

bool Client::Closed(int timeout_ms) {
  uint8_t b;
  // Waiting data gives false, and one byte of it is lost.
  return ReadSome(fd_, &b, 1, timeout_ms) == 0;
}

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace hmitool

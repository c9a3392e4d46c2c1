// An event-server client written from the frame layout: it reads event frames
// ('Q' '7', length, kind 0x12, count, events) and sends subscription requests. The socket is
// non-blocking; TryFrame takes what has arrived, so a test can poll the server in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace evstest {

using Bytes = std::vector<uint8_t>;

struct Event {
  uint8_t type = 0, sub = 0, length = 0, client = 0;
  uint32_t date = 0, time = 0;
  Bytes data;
  std::string text() const { return std::string(data.begin(), data.end()); }
};

struct Frame {
  Bytes raw;  // the whole frame as received
  uint8_t kind = 0;
  uint8_t count = 0;
  std::vector<Event> events;
};

// The 14-byte request (or a shorter one with `length` below 10).
Bytes Request(uint8_t flags, uint32_t key = 0, uint32_t max_frame = 0, uint16_t length = 10);

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Connects to 127.0.0.1:port (blocking until established); rcvbuf > 0 sets a small
  // receive buffer first, segment > 0 the largest segment the server may send.
  bool Connect(uint16_t port, int rcvbuf = 0, int segment = 0);
  void Close();
  bool Send(const Bytes& bytes);
  // One whole frame when it has arrived; false otherwise (and when the peer is gone).
  bool TryFrame(Frame* frame);
  // The connection was closed or reset by the server.
  bool Gone();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  Bytes pending_;
  bool eof_ = false;
};

// Parses a frame from its bytes; false when they are not a well-formed event frame.
bool ParseFrame(const Bytes& raw, Frame* frame);

// Bytes written so far into the TCP socket `fd` by its owner: those its peer acknowledged
// and those still held in the connection. -1 when the system does not tell.
int64_t BytesWritten(int fd);

}  // namespace evstest

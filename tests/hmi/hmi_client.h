// The PC HMI tool's side of the HMI link, for tests: 16-byte little-endian headers (code,
// three zero bytes, name length, end mark, length) and data blocks, built here byte by byte
// from the link's layout, over a loopback TCP connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hmitool {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint8_t code, uint32_t name_length = 0, uint32_t end_mark = 0, uint32_t length = 0);

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Connects to 127.0.0.1:port, retrying until the time-out (a link just configured may not
  // listen yet).
  bool Connect(uint16_t port, int timeout_ms = 20000);
  bool Send(const Bytes& bytes);
  bool SendHeader(uint8_t code, uint32_t name_length = 0, uint32_t end_mark = 0,
                  uint32_t length = 0) {
    return Send(Header(code, name_length, end_mark, length));
  }
  // A data header with its block.
  bool SendBlock(const std::string& data);
  // The end-of-file header (length 0, end mark 0).
  bool SendEnd() { return SendHeader(0, 0, 0, 0); }
  // The code of the next answer header; -1 when none arrived in time or the connection
  // closed. Every other byte of an answer must be 0 (-2 otherwise).
  int Answer(int timeout_ms = 20000);
  // True when the controller closed the connection (within the time-out) without sending
  // anything more.
  bool Closed(int timeout_ms = 20000);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace hmitool

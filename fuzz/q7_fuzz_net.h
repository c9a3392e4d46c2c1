// Shared by the network fuzz targets: the peer's side of loopback TCP and UDP sockets, all
// non-blocking, so that the code under test and its peer take turns on one thread, and the
// input read as the peer's script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q7fuzz {

// A TCP listener on 127.0.0.1 (port 0: the system's choice; the port is written back).
int Listen(uint16_t* port);
// A connection to 127.0.0.1:port, established, then made non-blocking; -1 on failure.
int Connect(uint16_t port);
// The same within `ms` milliseconds, never longer: -1 when the server's listen backlog is
// full (it serves one connection at a time and the others wait there) or it refused.
int ConnectWithin(uint16_t port, int ms);
// True once the socket is ready for `events` (poll's), false after `ms` milliseconds.
bool Wait(int fd, short events, int ms);
// A waiting connection of the listener, non-blocking; -1 when none waits.
int Accept(int listener);
// A UDP socket bound to 127.0.0.1 (port 0: the system's choice; written back).
int Udp(uint16_t* port);
// Sends what the socket takes now; the count (0 when it would block or broke).
size_t Send(int fd, const uint8_t* p, size_t n);
// Sends to 127.0.0.1:port.
void SendTo(int fd, uint16_t port, const uint8_t* p, size_t n);
// One datagram (its size, 0 when none waits) and the port it came from.
size_t RecvFrom(int fd, uint8_t* p, size_t n, uint16_t* from_port);
// Reads and throws away whatever has arrived (a socket or a terminal, non-blocking).
void Drain(int fd);
// Closes with a reset (no time-wait), as the driver closes its own sockets.
void Close(int* fd);
// Accepts and closes whatever still waits on the listener.
void CloseWaiting(int listener);

// The input as a script of steps: bytes and big-endian numbers in order, 0 once it is used
// up; a piece is a 16-bit length and that many bytes (cut to `max` and to what is left), so
// that a frame of a test is a piece as it stands. Seeds are written with ScriptWriter.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool more() const { return n_ > 0; }
  uint8_t byte();
  uint16_t word();
  uint32_t dword();
  // byte() mod n (n 1..256).
  unsigned pick(unsigned n) { return byte() % n; }
  std::vector<uint8_t> piece(size_t max);
  // The same with a 32-bit length, for files larger than 64 KiB.
  std::vector<uint8_t> long_piece(size_t max);

 private:
  std::vector<uint8_t> take(size_t n, size_t max);

  const uint8_t* p_;
  size_t n_;
};

// Sends the script's next piece on a connection (nothing when it is closed).
void SendPiece(int fd, Script& s, size_t max);

class ScriptWriter {
 public:
  ScriptWriter& byte(uint8_t v);
  ScriptWriter& word(uint16_t v);
  ScriptWriter& dword(uint32_t v);
  ScriptWriter& piece(const std::vector<uint8_t>& b);
  ScriptWriter& long_piece(const std::vector<uint8_t>& b);
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// Writes a seed as <dir>/<name>, making the folder when needed; false (and a line on standard
// error) when the file could not be written whole.
bool SaveSeed(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes);

}  // namespace q7fuzz

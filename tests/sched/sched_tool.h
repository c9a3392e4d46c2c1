// The schedule tool's side of the schedule service, written from the message layout (the
// challenge and proof, the upload in blocks with its CRC list, the download, the clock read
// and set), never through the service's own code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace schedtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

class Tool {
 public:
  // `pump` runs while the tool waits: an in-process test steps the service there.
  Tool(uint16_t port, int32_t key, std::function<void()> pump = {});
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // A connection to the port on loopback (the listen backlog takes it until the service
  // accepts); false when refused.
  bool Connect();
  void Close();

  // Sends all bytes, pumping while the socket is full; false when the connection broke.
  bool Send(const Bytes& data);
  // Exactly n bytes within the time-out; false on time-out or close.
  bool Receive(size_t n, Bytes* out, std::chrono::milliseconds timeout = 30s);
  // True once the service has closed the connection; false when bytes came or the time-out
  // passed first.
  bool WaitClosed(std::chrono::milliseconds timeout = 30s);
  // True when, pumping for `span`, nothing came and the connection stayed open.
  bool StaysQuiet(std::chrono::milliseconds span);

  // Receives the challenge and sends the request value with its proof (a wrong proof when
  // `good` is false).
  bool Request(int32_t value, bool good = true);
  // Uploads the file: blocks, then the CRC list (`list` in its place when given); *reply is
  // the echo. False when the service closed without one.
  bool Upload(const Bytes& file, Bytes* reply, const Bytes* list = nullptr);
  // Downloads the installed file: the size, then (size > 0) the blocks and the CRC list,
  // which must match them. False on a transport failure or a list that does not match.
  bool Download(int32_t* size, Bytes* file);
  // Reads the clock; acknowledges a reply whose CRC is right and not all zero.
  bool ReadClock(uint32_t* date, uint32_t* time, bool good = true);
  // Sets the clock; *answer is the service's 2-byte answer.
  bool SetClock(uint32_t date, uint32_t time, uint16_t* answer);

  const uint8_t* challenge() const { return challenge_; }

  // The proof of a request: the CRC over c0 k0 v0 c1 k1 v1 c2 k2 v2 c3 k3 v3.
  static uint16_t Proof(const uint8_t challenge[4], int32_t key, int32_t value);
  // The upload's CRC list: one entry per 2000-byte block, n / 2000 + 1 entries in all (the
  // entry past a last full block is the CRC of no bytes).
  static Bytes CrcList(const Bytes& file);
  // What the service answers to a clock set: the CRC over d0 t0 d1 t1.
  static uint16_t ClockSetAnswer(uint32_t date, uint32_t time);

 private:
  uint16_t port_;
  int32_t key_;
  std::function<void()> pump_;
  int fd_ = -1;
  uint8_t challenge_[4] = {};
};

void PutLE32(Bytes& b, uint32_t v);
uint32_t GetLE32(const uint8_t* p);

}  // namespace schedtest

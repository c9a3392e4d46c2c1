// Shared by the serial-line fuzz targets: the far end of a port as the driver reads it. A
// simulated bus (of sim/, played inside the driver) answers the driver's requests; each answer
// is then passed to the driver whole, cut, damaged, delayed, split, doubled or dropped as the
// input says, and the input may put bytes of its own on the line. Everything runs on the fuzz
// thread with the host tick held: the requests are handed to the bus as the engine made them,
// so no transmit thread is waited for.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "host/ce_serial.h"

namespace q7fuzz {

// What happens to the next answer the bus gives.
enum class Mangle : uint8_t { Whole, Cut, Damage, Delay, Split, Double, Drop, Count };

class MangledLine : public HostSerialDevice {
 public:
  // `bus` answers the requests (it must outlive the line); null: only the input's bytes.
  explicit MangledLine(HostSerialDevice* bus) : bus_(bus) {}

  // The next answer is treated so; `value` is the cut or split point, the damaged byte's
  // position, or the delay in ms.
  void mangle_next(Mangle how, uint8_t value);
  // A request the driver sent at `now`, for the bus.
  void request(const uint8_t* data, uint32_t n, uint32_t now);
  // Moves what the bus has answered by `now` onto the line (mangled), and what was delayed
  // and is due.
  void pump(uint32_t now);
  // Bytes of the input's own, on the line at once.
  void inject(const std::vector<uint8_t>& bytes);
  // Nothing on the line, nothing held, the next answer whole: a new input's start.
  void reset();

  bool open() override;
  void close() override;
  bool set_line(const CeSerialLine& line) override;
  void write(const uint8_t*, uint32_t, uint32_t) override {}  // the transmit thread's copy
  uint32_t read(uint8_t* buffer, uint32_t n, uint32_t now) override;
  uint32_t waiting(uint32_t now) override;
  void purge(bool rx, bool tx) override;

 private:
  std::mutex lock_;
  HostSerialDevice* bus_;
  std::deque<uint8_t> rx_;
  struct Held {
    uint32_t due;
    std::vector<uint8_t> bytes;
  };
  std::vector<Held> held_;
  Mangle how_ = Mangle::Whole;
  uint8_t value_ = 0;
};

}  // namespace q7fuzz

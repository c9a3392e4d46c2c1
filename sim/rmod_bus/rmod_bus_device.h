// The simulated module bus played inside the driver, as the serial device of one COM port
// (for in-process tests): what the driver sends reaches the bus at the host tick it is
// written, and the modules' replies arrive at the ticks the bus's pacing gives them. The
// driver's line settings must match the bus's (baud rate, 8 data bits, no parity, one stop
// bit), else the modules hear noise. Field-file lines "comN.addrM.<key> = value" reach the
// modules as control keys; field_out.txt shows the bus's state under "comN.".
#pragma once

#include <mutex>
#include <string>

#include "host/ce_serial.h"
#include "sim/rmod_bus/rmod_bus.h"

class RmodBusDevice : public HostSerialDevice {
 public:
  // The bus from a configuration text; false (with the errors) when a line was left out.
  bool configure(const std::string& text, std::string* errors = nullptr);
  // Runs `f` on the bus under the device's lock (module values, faults, state).
  template <class F>
  auto with_bus(F f) {
    std::lock_guard<std::mutex> lock(lock_);
    return f(bus_);
  }
  // The host tick in nanoseconds, extended past the tick's wrap.
  uint64_t ns_of(uint32_t tick);
  // Bytes the driver has sent so far (what its transmit thread has written).
  uint64_t bytes_heard();
  // Failing opens, as a port that is not there.
  void set_absent(bool absent);

  bool open() override;
  void close() override;
  bool set_line(const CeSerialLine& line) override;
  void write(const uint8_t* data, uint32_t n, uint32_t now) override;
  uint32_t read(uint8_t* buffer, uint32_t n, uint32_t now) override;
  uint32_t waiting(uint32_t now) override;
  void purge(bool rx, bool tx) override;
  void field_begin() override;
  bool field_key(const std::string& key, const std::string& value, std::string* why) override;
  void field_out(const std::string& prefix, std::string* text) override;

 private:
  std::mutex lock_;
  RmodBus bus_;
  bool understood_ = false;
  bool absent_ = false;
  uint64_t heard_ = 0;
  bool have_base_ = false;
  uint32_t last_tick_ = 0;
  uint64_t wraps_ = 0;
};

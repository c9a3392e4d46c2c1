// The module bus as a serial device inside the driver.
#include "sim/rmod_bus/rmod_bus_device.h"

#include "host/ce_base.h"

// Serialises the driver's serial calls onto the bus with one mutex, turning 32-bit millisecond
// ticks into nanoseconds. Writes reach the bus only while the last set_line matched its baud rate,
// so configure comes before set_line.
bool RmodBusDevice::configure(const std::string& text, std::string* errors) {
  std::lock_guard<std::mutex> lock(lock_);
  return bus_.configure(text, ns_of(GetTickCount()), errors);
}

// Takes no lock, though it changes last_tick_ and wraps_: the methods here call it with lock_
// held, and std::mutex cannot be locked twice. After 0xFFFFFFF0, tick 0x10 is lower by 0xFFFFFFE0,
// so wraps_ becomes 1 and the result is (2^32 + 16) ms.
uint64_t RmodBusDevice::ns_of(uint32_t tick) {
  if (!have_base_) {
    have_base_ = true;
    last_tick_ = tick;
  }
  // Ticks never jump back more than half the range; a smaller tick past that is a wrap.
  if (tick < last_tick_ && last_tick_ - tick > 0x80000000u) ++wraps_;
  // A slightly late tick leaves last_tick_ at the newest one.
  if (!(tick < last_tick_ && last_tick_ - tick <= 0x80000000u)) last_tick_ = tick;
  return ((wraps_ << 32) + tick) * 1'000'000ull;
}

uint64_t RmodBusDevice::bytes_heard() {
  std::lock_guard<std::mutex> lock(lock_);
  return heard_;
}

void RmodBusDevice::set_absent(bool absent) {
  std::lock_guard<std::mutex> lock(lock_);
  absent_ = absent;
}

bool RmodBusDevice::open() {
  std::lock_guard<std::mutex> lock(lock_);
  bus_.drop_all();
  return !absent_;
}

void RmodBusDevice::close() {
  std::lock_guard<std::mutex> lock(lock_);
  bus_.drop_all();
}

bool RmodBusDevice::set_line(const CeSerialLine& line) {
  std::lock_guard<std::mutex> lock(lock_);
  // Stop bits are a code: 0 means one.
  understood_ = line.baud == bus_.line().baud && line.parity == 0 && line.data_bits == 8 &&
                line.stop_bits == 0;
  // A mismatch is no failure; the driver just gets no answers.
  return true;
}

void RmodBusDevice::write(const uint8_t* data, uint32_t n, uint32_t now) {
  std::lock_guard<std::mutex> lock(lock_);
  // Counted even when the settings keep the bytes from the bus.
  heard_ += n;
  if (understood_) bus_.receive(data, n, ns_of(now));
}

uint32_t RmodBusDevice::read(uint8_t* buffer, uint32_t n, uint32_t now) {
  std::lock_guard<std::mutex> lock(lock_);
  return uint32_t(bus_.take(buffer, n, ns_of(now)));
}

uint32_t RmodBusDevice::waiting(uint32_t now) {
  std::lock_guard<std::mutex> lock(lock_);
  uint64_t t = ns_of(now);
  bus_.tick(t);
  return uint32_t(bus_.arrived(t));
}

void RmodBusDevice::purge(bool rx, bool) {
  std::lock_guard<std::mutex> lock(lock_);
  // Nothing to drop for transmit: write passes bytes on at once.
  if (rx) bus_.drop_arrived(ns_of(GetTickCount()));
}

void RmodBusDevice::field_begin() {
  std::lock_guard<std::mutex> lock(lock_);
  bus_.control_begin();
}

bool RmodBusDevice::field_key(const std::string& key, const std::string& value,
                              std::string* why) {
  std::lock_guard<std::mutex> lock(lock_);
  return bus_.control_key(key, value, why);
}

void RmodBusDevice::field_out(const std::string& prefix, std::string* text) {
  std::lock_guard<std::mutex> lock(lock_);
  *text += bus_.state_text(prefix);
}

// The slot serial bus line: bytes to the selected slot's module, its replies back in host
// ticks.
#include "sim/sbus_line.h"

#include <deque>

#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "host/pac_sdk.h"
#include "sim/backplane.h"

namespace {

struct Byte {
  uint8_t value;
  int slot;      // the module that sent it
  uint64_t due;  // host tick (extended past the wrap) at which it has arrived, in us
};

class SbusLine : public HostSerialDevice, private SimBusReply {
 public:
  bool set_line(const CeSerialLine& line) override {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    baud_ = line.baud ? line.baud : 115200;
    // A module speaks 115200,N,8,1 only: at any other setting the two sides hear noise.
    understood_ = line.baud == 115200 && line.parity == 0 && line.data_bits == 8 && line.stop_bits == 0;
    return true;
  }

  void write(const uint8_t* data, uint32_t n, uint32_t now) override {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    heard_ += n;
    int slot = host_pac_selected_slot();
    if (slot < 0 || !understood_ || !host_pac_in_slots(slot)) return;
    SimSlotModel* m = sim_backplane::live(slot, now);
    if (!m || !m->is_bus_module()) return;
    sender_ = slot;
    for (uint32_t i = 0; i < n; ++i) m->bus_byte(data[i], now, this);
  }

  uint32_t read(uint8_t* buffer, uint32_t n, uint32_t now) override {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    uint64_t t = us_of(now);
    uint32_t got = 0;
    while (got < n && !queue_.empty() && queue_.front().due <= t) {
      buffer[got++] = queue_.front().value;
      queue_.pop_front();
    }
    return got;
  }

  uint32_t waiting(uint32_t now) override {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    uint64_t t = us_of(now);
    uint32_t count = 0;
    for (const Byte& b : queue_) {
      if (b.due > t) break;
      ++count;
    }
    return count;
  }

  void purge(bool rx, bool) override {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    if (!rx) return;
    // What has arrived goes; what is still on the line arrives after the purge.
    uint64_t t = us_of(GetTickCount());
    while (!queue_.empty() && queue_.front().due <= t) queue_.pop_front();
  }

  void close() override {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    queue_.clear();
  }

  uint64_t heard() {
    std::lock_guard<std::recursive_mutex> guard(host_pac_mutex());
    return heard_;
  }

  void selected(int slot, uint32_t now) {
    uint64_t t = us_of(now);
    std::deque<Byte> kept;
    for (const Byte& b : queue_)
      if (b.slot == slot || b.due <= t) kept.push_back(b);
    queue_.swap(kept);
  }

 private:
  // Replies from the module: each byte takes 10 bit times on the line after the one before.
  void send(const void* data, size_t n, uint32_t at_tick) override {
    uint64_t t = us_of(at_tick);
    if (!queue_.empty() && queue_.back().due > t) t = queue_.back().due;
    uint64_t per_byte = 10'000'000ull / baud_;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) {
      t += per_byte;
      queue_.push_back(Byte{p[i], sender_, t});
    }
  }

  // The 32-bit tick extended past its wraps, in microseconds; ticks never jump back more than
  // half the range.
  uint64_t us_of(uint32_t tick) {
    if (!have_base_) {
      have_base_ = true;
      last_tick_ = tick;
      wraps_ = 0;
    }
    if (tick < last_tick_ && last_tick_ - tick > 0x80000000u) ++wraps_;
    if (!(tick < last_tick_ && last_tick_ - tick <= 0x80000000u)) last_tick_ = tick;
    return ((wraps_ << 32) + tick) * 1000ull;
  }

  std::deque<Byte> queue_;
  uint64_t heard_ = 0;
  uint32_t baud_ = 115200;
  bool understood_ = false;
  int sender_ = -1;
  bool have_base_ = false;
  uint32_t last_tick_ = 0;
  uint64_t wraps_ = 0;
};

SbusLine& line() {
  static SbusLine* l = new SbusLine;  // never destroyed: threads may call at exit
  return *l;
}

}  // namespace

void sim_sbus_line_selected(int slot, uint32_t now) { line().selected(slot, now); }

uint64_t sim_sbus_line_heard() { return line().heard(); }

void sim_sbus_line_attach() {
  if (ce_serial_device_at(0) == nullptr) ce_serial_attach_device(0, &line());
}

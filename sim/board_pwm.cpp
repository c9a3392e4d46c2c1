// Simulated PWM board 6549 (id 100), written from the board's side. Eight channels, each a
// PWM output (bit set in register 3) or a digital output (register 4), and eight digital
// inputs that register 1 reads active low. Register 7 selects channels (a bit each); register
// 5 reads the selection back, as far as the selected channels answer. Registers 8..15 reach
// the selected channels: 8, 9 the high time and 10, 11 the low time (ticks of 1 us after the
// prescaler), 12, 13 the burst count, 14 the mode (bits 0..2 prescaler code k, a tick being
// 2^k us; bit 3 enable; bit 4 continuous), and a write to 15 starts an enabled channel:
// continuous, or for the burst count of pulses. Clearing the enable bit stops it; a write to
// register 0 stops every channel.
// Field keys: "in = bits", "inC = 0|1" the inputs; "deadC = 1" makes channel C stop answering
// its select (0 again answers). field_out.txt shows per channel its frequency in Hz, duty in
// percent, burst count, pulses given, running state and function.
#include <cstdio>
#include <cstring>

#include "host/host_text.h"
#include "host/pac_sdk.h"
#include "sim/backplane.h"

namespace {

struct Channel {
  uint8_t reg[8] = {};  // registers 8..15 as written
  bool running = false;
  uint32_t since = 0;  // tick at the start
  uint64_t pulses = 0;
  uint32_t high() const { return uint32_t(reg[0] | reg[1] << 8); }
  uint32_t low() const { return uint32_t(reg[2] | reg[3] << 8); }
  uint32_t burst() const { return uint32_t(reg[4] | reg[5] << 8); }
  int prescaler() const { return reg[6] & 7; }
  bool enabled() const { return reg[6] & 8; }
  bool continuous() const { return reg[6] & 16; }
  uint64_t period_us() const { return uint64_t(high() + low()) << prescaler(); }
};

class PwmBoard : public SimSlotModel {
 public:
  explicit PwmBoard(int id) : id_(id >= 0 ? uint8_t(id) : 100) {}

  void step(uint32_t now) override {
    now_ = now;
    for (Channel& c : ch_) advance(c);
  }
  void power_on() override {
    for (Channel& c : ch_) c = Channel{};
    function_pwm_ = function_do_ = select_ = 0;
  }
  uint8_t read(uint32_t reg) override {
    switch (reg) {
      case 0: return id_;
      case 1: return uint8_t(~inputs_);
      case 3: return function_pwm_;
      case 4: return function_do_;
      case 5: return uint8_t(select_ & ~dead_);
      default: return 0xFF;
    }
  }
  void write(uint32_t reg, uint8_t value) override {
    switch (reg) {
      case 0:
        for (Channel& c : ch_) c.running = false;
        break;
      case 3: function_pwm_ = value; break;
      case 4: function_do_ = value; break;
      case 7: select_ = value; return;
      default:
        if (reg < 8 || reg > 15) return;
        for (int i = 0; i < 8; ++i)
          if (((select_ & ~dead_) >> i) & 1) write_channel(i, reg, value);
        break;
    }
    sim_field_out_changed();
  }
  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    uint64_t v = 0;
    int c = 0;
    if (key == "in") {
      if (!host_text::parse_uint(value, 0xFF, &v)) return *why = "in takes bits 0..0xFF", false;
      inputs_ = uint8_t(v);
      return true;
    }
    bool in = host_text::numbered_key(key, "in", 7, &c);
    if (in || host_text::numbered_key(key, "dead", 7, &c)) {
      if (value != "0" && value != "1") return *why = "the value is 0 or 1", false;
      uint8_t& bits = in ? inputs_ : dead_;
      bits = uint8_t(value == "1" ? bits | 1u << c : bits & ~(1u << c));
      return true;
    }
    return false;
  }
  void field_out(const std::string& prefix, std::string* text) override {
    for (int i = 0; i < 8; ++i) {
      const Channel& c = ch_[i];
      uint64_t period = c.period_us();
      double hz = period ? 1e6 / double(period) : 0;
      double duty = c.high() + c.low() ? 100.0 * c.high() / (c.high() + c.low()) : 0;
      const char* function = ((function_pwm_ >> i) & 1)  ? "pwm"
                             : ((function_do_ >> i) & 1) ? "do"
                                                         : "off";
      char line[256];
      snprintf(line, sizeof line,
               "%sfreq%d = %.6f\n%sduty%d = %.2f\n%sburst%d = %u\n%spulses%d = %llu\n"
               "%srun%d = %d\n%sfunction%d = %s\n",
               prefix.c_str(), i, hz, prefix.c_str(), i, duty, prefix.c_str(), i,
               unsigned(c.burst()), prefix.c_str(), i, static_cast<unsigned long long>(c.pulses),
               prefix.c_str(), i, c.running ? 1 : 0, prefix.c_str(), i, function);
      *text += line;
    }
  }

 private:
  void write_channel(int i, uint32_t reg, uint8_t value) {
    Channel& c = ch_[i];
    advance(c);
    if (reg == 15) {
      if (c.enabled() && ((function_pwm_ >> i) & 1)) {
        c.running = true;
        c.since = now_;
        c.pulses = 0;
      }
      return;
    }
    c.reg[reg - 8] = value;
    if (reg == 14 && !c.enabled()) c.running = false;
  }
  // Pulses given since the start; a burst ends after its count.
  void advance(Channel& c) {
    if (!c.running) return;
    uint64_t period = c.period_us();
    uint64_t given = period ? uint64_t(now_ - c.since) * 1000 / period : 0;
    if (!c.continuous() && given >= c.burst()) {
      c.pulses = c.burst();
      c.running = false;
      sim_field_out_changed();
      return;
    }
    c.pulses = given;
  }

  uint8_t id_;
  Channel ch_[8];
  uint8_t function_pwm_ = 0, function_do_ = 0, select_ = 0, inputs_ = 0, dead_ = 0;
  uint32_t now_ = 0;
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_pwm_board(const std::string& product, int id, int) {
  if (product == "6549") return std::make_unique<PwmBoard>(id);
  return nullptr;
}

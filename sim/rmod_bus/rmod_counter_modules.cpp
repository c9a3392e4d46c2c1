// Counter and frequency remote modules. Each input counts the pulses at its frequency in a
// 32-bit counter that wraps past 0xFFFFFFFF, as the module's does; the module reports the
// counts or the frequencies (Hz), eight hexadecimal digits each:
//   94361        #AA: eight readings; frequencies until @AASCxx puts it into counting
//                ("!AA"), or as the mode key says
//   4229         #AA0, #AA1, #AA2: counters 0..2; $AAS3: "!AA0" and the digital inputs
//   4215, 94596  #AA0, #AA1: counters (or frequencies, mode = freq); @AADOxy: the two
//                digital outputs := y; $AAF: "!AAVd.d", the firmware; ~AAD00: "!AA"
// Keys: freqK = HZ (the input's frequency), cntK = N (the counter now), addK = N (N pulses
// come at once), mode = count | freq, di = BITS, firmware = d.d. State: mode, cntK, do.
#include <cmath>
#include <cstdio>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

namespace {

struct Product {
  const char* name;
  uint8_t channels;
  bool counting;  // reports counts at power-on
  uint8_t dins;
  uint8_t douts;
};

constexpr Product kProducts[] = {
    {"94361", 8, false, 0, 0},
    {"4229", 3, true, 3, 0},
    {"4215", 2, true, 0, 2},
    {"94596", 2, true, 0, 2},
};

std::string hex(uint32_t v, int digits) { return rmod_hex(v, digits); }
int hex_digit(char c) { return rmod_hex_digit(c); }

class CounterModule : public RmodModule {
 public:
  explicit CounterModule(const Product& p) : p_(p), counting_(p.counting) {}

 protected:
  bool command(char first, const std::string& body, std::string* reply) override {
    advance();
    const bool eight = p_.channels == 8;
    if (first == '#' && eight && body.empty()) {
      std::string data;
      for (int c = 0; c < 8; ++c) data += hex(reading(c), 8);
      *reply = ">" + data;
      return true;
    }
    if (first == '#' && !eight && body.size() == 1) {
      const int c = hex_digit(body[0]);
      if (c < 0 || c >= p_.channels) return false;
      *reply = ">" + hex(reading(c), 8);
      return true;
    }
    if (first == '@' && eight && body.size() == 4 && body.compare(0, 2, "SC") == 0) {
      counting_ = true;
      *reply = ack();
      return true;
    }
    if (first == '$' && body == "S3" && p_.dins) {
      *reply = ack() + "0" + hex(inputs_ & 7, 1);
      return true;
    }
    if (first == '@' && body.size() == 4 && body.compare(0, 2, "DO") == 0 && p_.douts) {
      const int y = hex_digit(body[3]);
      if (y < 0 || hex_digit(body[2]) < 0) return false;
      if (refusing()) return *reply = "?" + address_text(), true;
      outputs_ = uint32_t(y) & 3;
      *reply = ack();
      return true;
    }
    if (first == '$' && body == "F" && p_.douts) {
      char fw[8];
      std::snprintf(fw, sizeof fw, "V%u.%u", unsigned(firmware_ / 10 % 10),
                    unsigned(firmware_ % 10));
      *reply = ack() + fw;
      return true;
    }
    if (first == '~' && body == "D00" && p_.douts) {
      *reply = ack();
      return true;
    }
    return false;
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    advance();
    uint64_t v = 0;
    int k = -1;
    const std::string base = rmod_channel_key(key, &k);
    if ((base == "freq" || base == "cnt" || base == "add") && k >= 0) {
      if (k >= p_.channels) return *why = "the module has no input " + std::to_string(k), false;
      if (!host_text::parse_uint(value, 0xFFFFFFFFu, &v))
        return *why = key + " takes 0..0xFFFFFFFF", false;
      if (base == "freq") freq_[k] = uint32_t(v);
      else if (base == "cnt") count_[k] = uint32_t(v), part_[k] = 0;
      else count_[k] += uint32_t(v);
      return true;
    }
    if (key == "mode") {
      const std::string m = host_text::lower(host_text::trim(value));
      if (m != "count" && m != "freq") return *why = "mode is count or freq", false;
      counting_ = m == "count";
      return true;
    }
    if (key == "di" && p_.dins) {
      if (!host_text::parse_uint(value, 7, &v)) return *why = "di takes bits 0..7", false;
      inputs_ = uint32_t(v);
      return true;
    }
    if (key == "firmware" && p_.douts) {
      const std::string f = host_text::trim(value);
      if (f.size() != 3 || f[1] != '.' || f[0] < '0' || f[0] > '9' || f[2] < '0' || f[2] > '9')
        return *why = "firmware takes d.d", false;
      firmware_ = uint32_t((f[0] - '0') * 10 + (f[2] - '0'));
      return true;
    }
    return false;
  }

  void family_state(const std::string& prefix, std::string* text) const override {
    char line[96];
    std::snprintf(line, sizeof line, "%smode = %s\n", prefix.c_str(),
                  counting_ ? "count" : "freq");
    *text += line;
    for (int c = 0; c < p_.channels; ++c) {
      std::snprintf(line, sizeof line, "%scnt%d = %u\n", prefix.c_str(), c, unsigned(count_[c]));
      *text += line;
    }
    if (p_.douts) {
      std::snprintf(line, sizeof line, "%sdo = 0x%X\n", prefix.c_str(), unsigned(outputs_));
      *text += line;
    }
  }

  void watchdog_trip() override { outputs_ = 0; }

 private:
  // The pulses that came at the inputs' frequencies since the last look.
  void advance() {
    const uint64_t now = now_ns();
    if (seen_ == 0) seen_ = now;
    if (now <= seen_) return;
    const double seconds = double(now - seen_) / 1e9;
    seen_ = now;
    for (int c = 0; c < p_.channels; ++c) {
      part_[c] += freq_[c] * seconds;
      const double whole = std::floor(part_[c]);
      part_[c] -= whole;
      count_[c] += uint32_t(uint64_t(whole) & 0xFFFFFFFFu);
    }
  }

  uint32_t reading(int c) const { return counting_ ? count_[c] : freq_[c]; }

  Product p_;
  bool counting_;
  uint32_t count_[8] = {};
  uint32_t freq_[8] = {};
  double part_[8] = {};
  uint64_t seen_ = 0;
  uint32_t inputs_ = 0, outputs_ = 0;
  uint32_t firmware_ = 24;
};

}  // namespace

std::unique_ptr<RmodModule> rmod_make_counter_module(const std::string& product) {
  for (const Product& p : kProducts)
    if (product == p.name) return std::make_unique<CounterModule>(p);
  return nullptr;
}

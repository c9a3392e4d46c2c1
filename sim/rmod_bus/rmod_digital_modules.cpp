// Digital remote modules: output modules, input/output modules and input modules.
//   @AA          reads the module: '>' and its data. Input/output modules answer the outputs
//                then the inputs, two digits each (four each with more than 8 inputs);
//                input modules their inputs first, as many digits as they need, padded with
//                '0' to four (eight above 16 inputs); output modules their outputs, padded
//                likewise.
//   @AA(data)    sets the outputs: as many hexadecimal digits as the module takes (output
//                modules two up to 8 outputs, four up to 16, eight above; input/output modules
//                one up to 4 outputs, two up to 8, four with more than 8 inputs); answers '>',
//                or "!AA" while its host watchdog has tripped.
// Keys: di = BITS, diK = 0|1 (the field inputs), safe = BITS (the outputs a tripped host
// watchdog leaves, 0 by default). State: do, di.
#include <cstdio>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

namespace {

struct Product {
  const char* name;
  uint8_t inputs;
  uint8_t outputs;
};

constexpr Product kProducts[] = {
    {"4314", 0, 13},  {"4645", 0, 16},  {"4953", 0, 16},  {"94251", 0, 16}, {"94329", 0, 16},
    {"94914", 0, 16}, {"4524", 0, 7},   {"4136", 0, 7},   {"4914", 0, 12},  {"94526", 0, 32},
    {"94965", 0, 8},  {"94261", 0, 8},  {"94524", 0, 8},  {"94325", 0, 8},  {"94634", 0, 8},
    {"4192", 4, 8},   {"4654", 7, 8},   {"4592", 8, 8},   {"94345", 8, 8},  {"94592", 8, 8},
    {"4635", 4, 4},   {"4152", 8, 3},   {"4261", 4, 5},   {"94314", 16, 16}, {"94152", 4, 4},
    {"4526", 14, 0},  {"4125", 16, 0},  {"4216", 16, 0},  {"94231", 16, 0}, {"94125", 16, 0},
    {"94216", 16, 0}, {"4439", 8, 0},   {"94439", 8, 0},  {"4541", 8, 0},   {"4256", 8, 0},
    {"94541", 8, 0},  {"94256", 8, 0},  {"94143", 32, 0},
};

std::string hex(uint32_t v, int digits) { return rmod_hex(v, digits); }

uint32_t mask_of(int channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

bool parse_hex(const std::string& s, uint32_t* v) {
  if (s.empty() || s.size() > 8) return false;
  uint32_t r = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    r = r << 4 | uint32_t(d);
  }
  *v = r;
  return true;
}

class DigitalModule : public RmodModule {
 public:
  explicit DigitalModule(const Product& p) : p_(p) {}

 protected:
  bool command(char first, const std::string& body, std::string* reply) override {
    if (first != '@') return false;
    if (body.empty()) {
      *reply = ">" + read_data();
      return true;
    }
    uint32_t value = 0;
    if (p_.outputs == 0 || int(body.size()) != write_digits() || !parse_hex(body, &value))
      return false;
    if (refusing()) {
      *reply = ack();
      return true;
    }
    outputs_ = value & mask_of(p_.outputs);
    ++writes_;
    *reply = ">";
    return true;
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    uint64_t v = 0, channel = 0;
    if (key == "di" || key == "safe") {
      if (!host_text::parse_uint(value, 0xFFFFFFFFu, &v))
        return *why = key + " takes bits", false;
      (key == "di" ? inputs_ : safe_) = uint32_t(v);
      return true;
    }
    if (key.size() > 2 && key.compare(0, 2, "di") == 0) {
      if (!host_text::parse_uint(key.substr(2), 31, &channel) || channel >= p_.inputs)
        return *why = "the module has inputs di0..di" + std::to_string(p_.inputs - 1), false;
      if (!host_text::parse_uint(value, 1, &v)) return *why = key + " takes 0 or 1", false;
      inputs_ = v ? inputs_ | 1u << channel : inputs_ & ~(1u << channel);
      return true;
    }
    return false;
  }

  void family_state(const std::string& prefix, std::string* text) const override {
    char line[96];
    if (p_.outputs) {
      std::snprintf(line, sizeof line, "%sdo = 0x%0*X\n%swrites = %u\n", prefix.c_str(),
                    (p_.outputs + 3) / 4, unsigned(outputs_), prefix.c_str(), unsigned(writes_));
      *text += line;
    }
    if (p_.inputs) {
      std::snprintf(line, sizeof line, "%sdi = 0x%0*X\n", prefix.c_str(), (p_.inputs + 3) / 4,
                    unsigned(inputs_ & mask_of(p_.inputs)));
      *text += line;
    }
  }

  void watchdog_trip() override { outputs_ = safe_ & mask_of(p_.outputs); }

 private:
  int write_digits() const {
    if (p_.inputs == 0) return p_.outputs <= 8 ? 2 : p_.outputs <= 16 ? 4 : 8;
    if (p_.inputs > 8) return 4;
    return p_.outputs <= 4 ? 1 : 2;
  }

  std::string read_data() const {
    const uint32_t in = inputs_ & mask_of(p_.inputs);
    if (p_.inputs && p_.outputs)
      return p_.inputs > 8 ? hex(outputs_, 4) + hex(in, 4) : hex(outputs_, 2) + hex(in, 2);
    const int channels = p_.inputs ? p_.inputs : p_.outputs;
    const int width = channels > 16 ? 8 : 4;
    const int digits = channels > 16 ? 8 : (channels + 3) / 4;
    std::string data = hex(p_.inputs ? in : outputs_, digits);
    return data + std::string(size_t(width - digits), '0');
  }

  Product p_;
  uint32_t inputs_ = 0, outputs_ = 0, safe_ = 0;
  uint32_t writes_ = 0;
};

}  // namespace

std::unique_ptr<RmodModule> rmod_make_digital_module(const std::string& product) {
  for (const Product& p : kProducts)
    if (product == p.name) return std::make_unique<DigitalModule>(p);
  return nullptr;
}

// Analog remote modules: inputs that measure a physical value (volts, milliamperes, degrees
// Celsius) and report it as counts of their range, outputs that take a value as decimal
// text (or as counts) and hold it, and the digital inputs and outputs, excitation and open-
// wire detection some of them have. Each channel has a range code, reported when asked:
//   $AA2          "!AA" + the type code (channel 0's range) + baud + format
//   $AA8Ci        "!AACiRrr", the range rr of input i (436220-like modules: $AA8Cgi, channel
//                 16g + i, "!AACgiRrr"); a channel the module does not have: "?AA"
//   $AA9i         "!AA" + the range digit of output i + "0" (the multi-function module: two
//                 digits)
//   #AA           '>' and four hexadecimal digits (two's complement counts) per input
//   #AAc+dd.ddd   output c := the value (decimal modules); #AAdd.ddd and #AAcdd.ddd for the
//                 unsigned ones; #AAcHHHH counts for the multi-function module; '>'
//   @AADOxy       digital outputs := xy (bridge modules: group x gets the two bits y); "!AA"
//   @AADI         "!AA", the outputs, and the inputs in the last digit
//   @AA           (4395S) '>' and the five digital inputs
//   $AAB          "!AA" and the open-wire bits; $AA7+dd.ddd: the excitation voltage
// Set-up commands the driver sends before it reads the ranges (@AACA, $AA332, ~AAD04) are
// answered "!AA". Output commands are refused while the host watchdog has tripped ('>'
// commands with "!AA", '!' commands with "?AA"), and the outputs go to 0 when it trips.
// Keys: aiK = value, rawK = counts (0..0xFFFF), range = CODE, rangeK = CODE, di = BITS,
// diK = 0|1, ow = BITS. State: rangeK, aoK, do, exc, writes.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

namespace {

// How the module reports its ranges.
enum class Cfg : uint8_t { None, Type, Channel, Channel2, Digit, Digit2 };
// How it takes its analog outputs.
enum class Out : uint8_t { None, Decimal, Unsigned1, Unsigned2, Counts };

struct Product {
  const char* name;
  uint8_t inputs;
  uint8_t outputs;
  Cfg in_cfg;
  Out out;
  Cfg out_cfg;
  uint8_t in_range;   // the ranges at power-on
  uint8_t out_range;
  uint8_t douts = 0;
  uint8_t dins = 0;
  uint8_t di_chars = 0;  // characters after "!AA" in the @AADI reply (0: no @AADI)
  bool di_at = false;    // the inputs come with @AA
  bool open_wire = false;
  bool excitation = false;
  bool do_groups = false;  // @AADOgb: group g takes two bits
  const char* module_name = nullptr;
};

constexpr Product kProducts[] = {
    {"4362", 8, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"94362", 8, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"4235", 1, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"4619", 3, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"94235", 4, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"4415", 8, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"94415", 8, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"4293", 6, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94293", 7, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"4539S", 8, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94539", 8, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"4415K", 10, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94415K", 10, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94539K", 10, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"4362K_10", 10, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94362K_10", 10, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"4362K_20", 20, 0, Cfg::Channel2, Out::None, Cfg::None, 8, 0},
    {"94362K_20", 20, 0, Cfg::Channel2, Out::None, Cfg::None, 8, 0},
    {"94362A_08", 8, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94362A_16", 16, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0},
    {"94452T", 0, 8, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2},
    {"94452F", 0, 8, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2},
    {"94452T_OPW", 0, 8, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2, 0, 0, 0, false, true},
    {"94452F_OPW", 0, 8, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2, 0, 0, 0, false, true},
    {"94452M", 0, 8, Cfg::None, Out::Decimal, Cfg::None, 0, 2, 0, 0, 0, false, false, false,
     false, "94452M"},
    {"94452M_20V", 0, 8, Cfg::None, Out::Decimal, Cfg::None, 0, 6, 0, 0, 0, false, false,
     false, false, "94452M2"},
    {"94395T", 0, 4, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2},
    {"94395F", 0, 4, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2},
    {"94395T_OPW", 0, 4, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2, 0, 0, 0, false, true},
    {"94395F_OPW", 0, 4, Cfg::None, Out::Decimal, Cfg::Digit, 0, 2, 0, 0, 0, false, true},
    {"4395", 0, 4, Cfg::None, Out::Decimal, Cfg::Type, 0, 0x32},
    {"94395", 0, 4, Cfg::None, Out::Decimal, Cfg::Type, 0, 0x32},
    {"4395S", 0, 4, Cfg::None, Out::Decimal, Cfg::Type, 0, 0x32, 0, 5, 0, true},
    {"4246", 0, 1, Cfg::None, Out::Unsigned1, Cfg::Type, 0, 0x32},
    {"4513", 0, 2, Cfg::None, Out::Unsigned2, Cfg::Digit, 0, 2},
    {"4326", 8, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0, 6},
    {"94326", 8, 0, Cfg::Channel, Out::None, Cfg::None, 8, 0, 8},
    {"94164N", 6, 2, Cfg::Channel, Out::Counts, Cfg::Digit2, 8, 0x32, 2, 2, 4},
    {"94354", 2, 0, Cfg::Channel, Out::None, Cfg::None, 1, 0, 2, 2, 5, false, false, true},
    {"4354", 2, 0, Cfg::Type, Out::None, Cfg::None, 1, 0, 4, 1, 5, false, false, true, true},
    {"4354N", 1, 0, Cfg::Type, Out::None, Cfg::None, 1, 0, 4, 1, 5, false, false, true, true},
    {"4519", 1, 0, Cfg::Type, Out::None, Cfg::None, 8, 0, 2, 1, 5},
    {"4641", 1, 0, Cfg::Type, Out::None, Cfg::None, 8, 0, 2, 1, 5},
    {"4519_V2", 1, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
    {"4462", 1, 0, Cfg::Type, Out::None, Cfg::None, 8, 0},
};

constexpr int kChannels = 32;
std::string hex(uint32_t v, int digits) { return rmod_hex(v, digits); }
int hex_digit(char c) { return rmod_hex_digit(c); }

// A range's full scale: the counts 32767 stand for `full` (counts 32768 for the ranges whose
// negative end is a power of two), in volts, milliamperes or degrees Celsius.
bool full_scale(uint8_t code, double* full, bool* binary) {
  struct Row {
    uint8_t code;
    double full;
    bool binary;
  };
  static constexpr Row kRows[] = {
      {0, 0.015, true},  {1, 0.05, true},   {2, 0.1, true},    {3, 0.5, true},
      {4, 1.0, true},    {5, 2.5, true},    {6, 20.0, true},   {8, 10.0, true},
      {9, 5.0, true},    {10, 1.0, true},   {11, 0.5, true},   {12, 0.15, true},
      {13, 20.0, true},  {27, 150.0, true}, {28, 50.0, true},  {24, 200.0, true},
      {14, 760.0, false}, {15, 1372.0, false}, {16, 400.0, false}, {17, 1000.0, false},
      {18, 1768.0, false}, {19, 1768.0, false}, {20, 1820.0, false}, {21, 1300.0, false},
      {22, 2320.0, false}, {23, 800.0, false}, {25, 900.0, false}, {32, 100.0, false},
      {33, 100.0, false}, {34, 200.0, false}, {35, 600.0, false}, {36, 100.0, false},
      {37, 100.0, false}, {38, 200.0, false}, {39, 600.0, false}, {40, 100.0, false},
      {41, 100.0, false}, {42, 600.0, false}, {43, 150.0, false}, {44, 200.0, false},
      {45, 150.0, false}, {46, 200.0, false}, {47, 200.0, false},
  };
  for (const Row& r : kRows)
    if (r.code == code) {
      *full = r.full;
      *binary = r.binary;
      return true;
    }
  return false;
}

// The counts the module reports for a measured value on a range.
uint16_t encode(uint8_t code, double v) {
  if (code == 7 || code == 26) {  // unsigned: 4..20 mA, 0..20 mA
    const double u = code == 7 ? (v - 4.0) / 16.0 * 65535.0 : v / 20.0 * 65535.0;
    return uint16_t(std::lround(std::fmin(65535.0, std::fmax(0.0, u))));
  }
  double full;
  bool binary;
  if (!full_scale(code, &full, &binary)) return 0;
  const double counts = v / full * (binary ? 32768.0 : 32767.0);
  // A temperature never reads as a broken sensor (the two ends) unless asked to.
  const double low = binary ? -32768.0 : -32766.0, high = binary ? 32767.0 : 32766.0;
  return uint16_t(int16_t(std::lround(std::fmin(high, std::fmax(low, counts)))));
}

// A decimal output text "sdd.ddd" (or "dd.ddd" unsigned); false when it is not one.
bool parse_decimal(const std::string& s, bool sign, double* out) {
  const size_t at = sign ? 1 : 0;
  if (s.size() != at + 6 || s[at + 2] != '.') return false;
  if (sign && s[0] != '+' && s[0] != '-') return false;
  int v = 0;
  for (size_t i = at; i < s.size(); ++i) {
    if (i == at + 2) continue;
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = (sign && s[0] == '-' ? -v : v) / 1000.0;
  return true;
}

// The value of an output's counts for its range code '0'..'5'.
double decode_counts(uint8_t code, uint16_t n) {
  switch (code) {
    case '0': return n / 3276.75;
    case '1': return n / 4095.9375 + 4.0;
    case '2': return n / 6553.5;
    case '3': return int16_t(n) / 3276.7;
    case '4': return n / 13107.0;
    case '5': return int16_t(n) / 6553.4;
    default: return 0.0;
  }
}

bool parse_real(const std::string& text, double* v) {
  std::string s = host_text::trim(text);
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(*v);
}

class AnalogModule : public RmodModule {
 public:
  explicit AnalogModule(const Product& p) : p_(p) {
    for (int c = 0; c < kChannels; ++c) range_[c] = c < p.inputs ? p.in_range : p.out_range;
  }

 protected:
  bool command(char first, const std::string& body, std::string* reply) override {
    const std::string a = address_text();
    if (first == '$' && body == "2" && (p_.in_cfg == Cfg::Type || p_.out_cfg == Cfg::Type))
      return false;  // the common answer, with type_code()
    if (first == '$' && body.size() == 3 && body.compare(0, 2, "8C") == 0 &&
        p_.in_cfg == Cfg::Channel) {
      const int c = hex_digit(body[2]);
      *reply = c >= 0 && c < p_.inputs ? "!" + a + "C" + body[2] + "R" + hex(range_[c], 2)
                                       : "?" + a;
      return true;
    }
    if (first == '$' && body.size() == 4 && body.compare(0, 2, "8C") == 0 &&
        p_.in_cfg == Cfg::Channel2) {
      const int g = hex_digit(body[2]), i = hex_digit(body[3]);
      const int c = g * 16 + i;
      *reply = g >= 0 && g <= 1 && i >= 0 && c < p_.inputs
                   ? "!" + a + "C" + body.substr(2) + "R" + hex(range_[c], 2)
                   : "?" + a;
      return true;
    }
    if (first == '$' && body.size() == 2 && body[0] == '9' &&
        (p_.out_cfg == Cfg::Digit || p_.out_cfg == Cfg::Digit2)) {
      const int c = hex_digit(body[1]);
      if (c < 0 || c >= p_.outputs) return *reply = "?" + a, true;
      const uint8_t r = range_[p_.inputs + c];
      *reply = "!" + a + (p_.out_cfg == Cfg::Digit2 ? hex(r, 2) : hex(r, 1)) + "0";
      return true;
    }
    if ((first == '@' && body == "CA") || (first == '$' && body == "332") ||
        (first == '~' && body == "D04")) {
      *reply = ack();  // set-up before the ranges are read
      return true;
    }
    if (first == '#' && body.empty() && p_.inputs) {
      std::string data;
      for (int c = 0; c < p_.inputs; ++c) data += hex(raw_[c], 4);
      *reply = ">" + data;
      return true;
    }
    if (first == '#' && !body.empty() && p_.out != Out::None) return output(body, reply);
    if (first == '@' && body.size() == 4 && body.compare(0, 2, "DO") == 0 && p_.douts)
      return digital_out(body, reply);
    if (first == '@' && body == "DI" && p_.di_chars) {
      std::string fill(size_t(p_.di_chars - 3), '0');
      *reply = ack() + hex(outputs_, 2) + fill + hex(inputs_, 1);
      return true;
    }
    if (first == '@' && body.empty() && p_.di_at) {
      *reply = ">" + hex((inputs_ >> 4) & 1, 1) + hex(inputs_ & 0xF, 1) + "00";
      return true;
    }
    if (first == '$' && body == "B" && p_.open_wire) {
      *reply = ack() + hex(open_wire_, 2);
      return true;
    }
    if (first == '$' && body.size() == 8 && body[0] == '7' && p_.excitation) {
      double v;
      if (!parse_decimal(body.substr(1), true, &v)) return *reply = "?" + a, true;
      if (refusing()) return *reply = "?" + a, true;
      excitation_ = v;
      *reply = ack();
      return true;
    }
    return false;
  }

  uint8_t type_code() const override { return range_[0]; }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    uint64_t v = 0;
    double real = 0;
    int k = -1;
    std::string base = rmod_channel_key(key, &k);
    if (base == "ai" && k >= 0) {
      if (k >= p_.inputs) return *why = "the module has no input " + std::to_string(k), false;
      if (!parse_real(value, &real)) return *why = key + " takes a number", false;
      raw_[k] = encode(range_[k], real);
      value_[k] = real;
      return true;
    }
    if (base == "raw" && k >= 0) {
      if (k >= p_.inputs) return *why = "the module has no input " + std::to_string(k), false;
      if (!host_text::parse_uint(value, 0xFFFF, &v)) return *why = key + " takes 0..0xFFFF", false;
      raw_[k] = uint16_t(v);
      return true;
    }
    if (base == "range") {
      if (!host_text::parse_uint(value, 255, &v)) return *why = "range takes a code 0..255", false;
      const int channels = p_.inputs + p_.outputs;
      if (k >= channels) return *why = "the module has no channel " + std::to_string(k), false;
      for (int c = k < 0 ? 0 : k; c < (k < 0 ? channels : k + 1); ++c) {
        range_[c] = uint8_t(v);
        if (c < p_.inputs) raw_[c] = encode(range_[c], value_[c]);
      }
      return true;
    }
    if (base == "di" && (p_.dins)) {
      if (k >= p_.dins) return *why = "the module has no input di" + std::to_string(k), false;
      if (!host_text::parse_uint(value, k < 0 ? 0xFF : 1, &v))
        return *why = key + (k < 0 ? " takes bits" : " takes 0 or 1"), false;
      inputs_ = k < 0 ? uint32_t(v) : v ? inputs_ | 1u << k : inputs_ & ~(1u << k);
      return true;
    }
    if (key == "ow" && p_.open_wire) {
      if (!host_text::parse_uint(value, 0xFF, &v)) return *why = "ow takes bits", false;
      open_wire_ = uint32_t(v);
      return true;
    }
    return false;
  }

  void family_state(const std::string& prefix, std::string* text) const override {
    char line[96];
    // The ranges the module holds, inputs first, as it reports them.
    for (int c = 0; c < p_.inputs + p_.outputs; ++c) {
      std::snprintf(line, sizeof line, "%srange%d = 0x%02X\n", prefix.c_str(), c,
                    unsigned(range_[c]));
      *text += line;
    }
    for (int c = 0; c < p_.outputs; ++c) {
      std::snprintf(line, sizeof line, "%sao%d = %.3f\n", prefix.c_str(), c, out_[c]);
      *text += line;
    }
    if (p_.douts) {
      std::snprintf(line, sizeof line, "%sdo = 0x%02X\n", prefix.c_str(), unsigned(outputs_));
      *text += line;
    }
    if (p_.excitation) {
      std::snprintf(line, sizeof line, "%sexc = %.3f\n", prefix.c_str(), excitation_);
      *text += line;
    }
    if (p_.outputs || p_.douts || p_.excitation) {
      std::snprintf(line, sizeof line, "%swrites = %u\n", prefix.c_str(), unsigned(writes_));
      *text += line;
    }
  }

  void watchdog_trip() override {
    for (double& v : out_) v = 0.0;
    outputs_ = 0;
  }

 private:
  bool output(const std::string& body, std::string* reply) {
    const std::string a = address_text();
    int c = 0;
    double v = 0;
    bool ok = false;
    switch (p_.out) {
      case Out::Decimal:
        c = hex_digit(body[0]);
        ok = body.size() == 8 && parse_decimal(body.substr(1), true, &v);
        break;
      case Out::Unsigned1: ok = parse_decimal(body, false, &v); break;
      case Out::Unsigned2:
        c = hex_digit(body[0]);
        ok = body.size() == 7 && parse_decimal(body.substr(1), false, &v);
        break;
      case Out::Counts: {
        c = hex_digit(body[0]);
        uint32_t n = 0;
        ok = body.size() == 5;
        for (size_t i = 1; ok && i < 5; ++i) {
          const int d = hex_digit(body[i]);
          ok = d >= 0;
          n = n << 4 | uint32_t(d < 0 ? 0 : d);
        }
        if (ok && c >= 0 && c < p_.outputs) v = decode_counts(range_[p_.inputs + c], uint16_t(n));
        break;
      }
      case Out::None: break;
    }
    if (!ok || c < 0 || c >= p_.outputs) return false;
    if (refusing()) return *reply = ack(), true;
    out_[c] = v;
    ++writes_;
    *reply = ">";
    return true;
  }

  bool digital_out(const std::string& body, std::string* reply) {
    const int x = hex_digit(body[2]), y = hex_digit(body[3]);
    if (x < 0 || y < 0) return false;
    if (refusing()) return *reply = "?" + address_text(), true;
    if (p_.do_groups) {
      if (x > 1) return false;
      outputs_ = (outputs_ & ~(3u << (2 * x))) | uint32_t(y & 3) << (2 * x);
    } else {
      outputs_ = uint32_t(x * 16 + y) & ((1u << p_.douts) - 1);
    }
    ++writes_;
    *reply = ack();
    return true;
  }

  Product p_;
  uint8_t range_[kChannels] = {};
  uint16_t raw_[kChannels] = {};
  double value_[kChannels] = {};
  double out_[kChannels] = {};
  double excitation_ = 0;
  uint32_t inputs_ = 0, outputs_ = 0, open_wire_ = 0;
  uint32_t writes_ = 0;
};

}  // namespace

std::unique_ptr<RmodModule> rmod_make_analog_module(const std::string& product) {
  for (const Product& p : kProducts) {
    if (product != p.name) continue;
    auto m = std::make_unique<AnalogModule>(p);
    std::string why;
    if (p.module_name) m->set_key("name", p.module_name, &why);  // a name key may replace it
    return m;
  }
  return nullptr;
}

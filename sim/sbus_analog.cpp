// Simulated analog slot serial-bus modules, output and input, written from the module's side.
//
// Output modules take "#AA" + channel + value ("%+07.3f", engineering units) and answer ">"
// when the value lies in the channel's range (else "?AA"); the range is the type code TT
// (0x30..0x35), a code per channel set by "$AA9" + channel + code + "0", or fixed. Some
// report open wires on "$AAB" ("!AA" and the bits).
//
// Input modules answer "#AA" with ">" and one 4-digit hexadecimal field per channel: the
// field's value (slotN.aiK, in the units of the channel's range) as the module encodes it in
// that range (full scale = 32767 or 32768, 0x7FFF over and 0x8000 under range, the two
// unsigned current ranges as 0..65535), or a raw field set outright (slotN.rawK). Their
// range is the type code TT, or a code per channel set by "$AA7C" + channel + "R" + code. A
// few have a channel mode ("@AAS"), a status byte ("@AAOD") or digital outputs
// ("@AADO" + 2 digits).
#include <charconv>
#include <cmath>
#include <cstdio>

#include "host/host_text.h"
#include "sim/sbus_analog.h"

namespace {

// ---- ranges -----------------------------------------------------------------------------

// How the module reports a measurement of a range: limits, full scale and the count that
// stands for it, offset; `unsigned_half` ranges report 0..65535 for 0..full scale.
struct Encoding {
  float low, high, full, count, offset;
  bool unsigned_half;
};

// Finds the row whose code interval holds `code`. The intervals do not overlap, so the rows can
// stand in any order. An unknown code returns false and leaves *e untouched.
bool encoding_of(uint8_t code, Encoding* e) {
  struct Row {
    uint8_t first, last;
    Encoding e;
  };
  // `full` scales the count and need not equal either limit: code 0x0F reaches down to -270 but
  // divides by 1372, so -270 becomes lround(-270 * 32767 / 1372) = -6448, well above the 0x8000
  // that marks under range.
  static constexpr Row kRows[] = {
      {0x00, 0x00, {-0.015f, 0.015f, 0.015f, 32767, 0, false}},
      {0x01, 0x01, {-0.05f, 0.05f, 0.05f, 32767, 0, false}},
      {0x02, 0x02, {-0.1f, 0.1f, 0.1f, 32767, 0, false}},
      {0x03, 0x03, {-0.5f, 0.5f, 0.5f, 32767, 0, false}},
      {0x0B, 0x0B, {-0.5f, 0.5f, 0.5f, 32767, 0, false}},
      {0x04, 0x04, {-1, 1, 1, 32767, 0, false}},
      {0x0A, 0x0A, {-1, 1, 1, 32767, 0, false}},
      {0x05, 0x05, {-2.5f, 2.5f, 2.5f, 32767, 0, false}},
      {0x06, 0x06, {-20, 20, 20, 32767, 0, false}},
      {0x0D, 0x0D, {-20, 20, 20, 32767, 0, false}},
      {0x07, 0x07, {4, 20, 16, 32767, 4, true}},
      {0x08, 0x08, {-10, 10, 10, 32767, 0, false}},
      {0x09, 0x09, {-5, 5, 5, 32767, 0, false}},
      {0x0C, 0x0C, {-0.15f, 0.15f, 0.15f, 32767, 0, false}},
      {0x0E, 0x0E, {-210, 760, 760, 32767, 0, false}},
      {0x0F, 0x0F, {-270, 1372, 1372, 32767, 0, false}},
      {0x10, 0x10, {-270, 400, 400, 32767, 0, false}},
      {0x11, 0x11, {-270, 1000, 1000, 32767, 0, false}},
      {0x12, 0x13, {0, 1768, 1768, 32767, 0, false}},
      {0x14, 0x14, {0, 1820, 1820, 32767, 0, false}},
      {0x15, 0x15, {-270, 1300, 1300, 32767, 0, false}},
      {0x16, 0x16, {0, 2320, 2320, 32767, 0, false}},
      {0x17, 0x17, {-200, 800, 800, 32767, 0, false}},
      {0x18, 0x18, {-200, 100, 200, 32767, 0, false}},
      {0x19, 0x19, {-200, 900, 900, 32767, 0, false}},
      {0x1A, 0x1A, {0, 20, 20, 32767, 0, true}},
      {0x1B, 0x1B, {-150, 150, 150, 32768, 0, false}},
      {0x1C, 0x1C, {-50, 50, 50, 32768, 0, false}},
      {0x20, 0x20, {-100, 100, 100, 32768, 0, false}},
      {0x24, 0x24, {-100, 100, 100, 32768, 0, false}},
      {0x21, 0x21, {0, 100, 100, 32768, 0, false}},
      {0x25, 0x25, {0, 100, 100, 32768, 0, false}},
      {0x29, 0x29, {0, 100, 100, 32768, 0, false}},
      {0x22, 0x22, {0, 200, 200, 32767, 0, false}},
      {0x26, 0x26, {0, 200, 200, 32767, 0, false}},
      {0x2C, 0x2C, {0, 200, 200, 32767, 0, false}},
      {0x23, 0x23, {0, 600, 600, 32767, 0, false}},
      {0x27, 0x27, {0, 600, 600, 32767, 0, false}},
      {0x28, 0x28, {-80, 100, 100, 32768, 0, false}},
      {0x63, 0x64, {-80, 100, 100, 32768, 0, false}},
      {0x2A, 0x2A, {-200, 600, 600, 32767, 0, false}},
      {0x80, 0x81, {-200, 600, 600, 32767, 0, false}},
      {0x2B, 0x2B, {-20, 150, 150, 32767, 0, false}},
      {0x2D, 0x2D, {-20, 150, 150, 32767, 0, false}},
      {0x2E, 0x2F, {-200, 200, 200, 32767, 0, false}},
      {0x60, 0x60, {-30, 240, 240, 32768, 0, false}},
      {0x61, 0x61, {-50, 150, 150, 32768, 0, false}},
      {0x66, 0x66, {-50, 150, 150, 32768, 0, false}},
      {0x70, 0x77, {-50, 150, 150, 32768, 0, false}},
      {0x62, 0x62, {0, 150, 150, 32768, 0, false}},
      {0x65, 0x65, {-70, 100, 100, 32768, 0, false}},
      {0x67, 0x68, {-40, 150, 150, 32768, 0, false}},
      {0x69, 0x6B, {-30, 150, 150, 32768, 0, false}},
      {0x6C, 0x6C, {-10, 200, 200, 32768, 0, false}},
      {0xFE, 0xFE, {4, 20, 16, 32767, 4, false}},  // the HART module's 4..20 mA
  };
  for (const Row& r : kRows)
    if (r.first <= code && code <= r.last) return *e = r.e, true;
  return false;
}



// An output range code's interval (codes 0..5; 6 is 0..20 mA as well).
bool interval(uint8_t code, float* low, float* high) {
  static constexpr float kLow[7] = {0, 4, 0, -10, 0, -5, 0}, kHigh[7] = {20, 20, 10, 10, 5, 5, 20};
  // Keeps the index inside the seven entries. A type code below 0x30 would wrap in code_of to a
  // large number and be refused here too.
  if (code > 6) return false;
  *low = kLow[code];
  *high = kHigh[code];
  return true;
}


// ---- output modules ---------------------------------------------------------------------

enum class OutRange : uint8_t { ByType, PerChannel, Fixed };

// `by` decides where a channel's range code comes from and so how `code` is read. For ByType
// `code` stays 0 and the type code TT rules.
struct OutProduct {
  const char* name;
  uint8_t channels;
  OutRange by;
  uint8_t code;  // PerChannel: the highest code taken; Fixed: the code
  bool open_wire;
  // Signed and wider than a byte so that -1 can mean "none" beside all 256 type codes.
  int16_t fixed_type;  // the type code it reports whatever is written; -1 none
};

constexpr OutProduct kOutProducts[] = {
    {"94395", 4, OutRange::ByType, 0, false, -1},   {"94452T", 8, OutRange::PerChannel, 5, true, -1},
    {"94452F", 8, OutRange::PerChannel, 1, false, 0x3F}, {"94395T", 4, OutRange::PerChannel, 5, true, -1},
    {"94452M", 8, OutRange::Fixed, 2, false, -1},   {"94452M2", 8, OutRange::Fixed, 6, false, -1},
};

// Command handlers return true with *reply filled in, or false with *reply and the module's state
// unchanged. The range check, the stored settings and the printed state all depend on the
// product's OutRange.
class OutputModule : public SimBusModule {
 public:
  OutputModule(const OutProduct& p, int slot)
      : SimBusModule(p.name, slot, true, p.by == OutRange::ByType ? 0x30 : 0x00), p_(p) {}

 protected:
  // Yields the index that interval() takes: TT 0x31 gives 1, which is 4..20.
  uint8_t code_of(int ch) const {
    switch (p_.by) {
      case OutRange::ByType: return uint8_t(tt_ - 0x30);
      case OutRange::PerChannel: return range_[ch];
      default: return p_.code;
    }
  }

  bool command(char prefix, const std::string& body, std::string* reply) override {
    uint32_t ch, code, zero;
    if (prefix == '#' && body.size() >= 2 && sim_sbus_hex(body, 0, 1, &ch) && ch < p_.channels) {
      // The value as the bus writes it: sign, digits, point, three decimals.
      const std::string text = body.substr(1);
      // In "+05.000" the point is at 3 and the length is 7, so 7 - 3 = 4 means three decimals. A
      // point below 2 would leave no digit after the sign. The number of digits before the point
      // is not checked.
      size_t point = text.find('.');
      // The condition below fills v, low and high from left to right before it compares them, so
      // its order must stay. Both limits are themselves accepted.
      float v, low, high;
      if ((text[0] != '+' && text[0] != '-') || point == std::string::npos || point < 2 ||
          text.size() - point != 4 || !sim_sbus_parse_real(text, &v) ||
          !interval(code_of(int(ch)), &low, &high) || v < low || v > high)
        return false;
      // Reached only after every check, so a refused write keeps the old value and does not count
      // in writes_.
      value_[ch] = v;
      ++writes_;
      shown_changed();
      *reply = ">";
      return true;
    }
    // "$AA9320" sets channel 3 to code 2, 0..10. The last digit must be 0, and the code may not
    // exceed the product's highest, so "94452F" takes just 0 and 1.
    if (prefix == '$' && p_.by == OutRange::PerChannel && body.size() == 4 && body[0] == '9' &&
        sim_sbus_hex(body, 1, 1, &ch) && sim_sbus_hex(body, 2, 1, &code) &&
        sim_sbus_hex(body, 3, 1, &zero) && zero == 0 && ch < p_.channels && code <= p_.code) {
      // The channel's value_ stays as it was; the new limits apply from the next write. The range
      // is part of family_state, hence config_changed here where a value write calls
      // shown_changed.
      range_[ch] = uint8_t(code);
      config_changed();
      *reply = "!" + address();
      return true;
    }
    // The mask drops bits of channels the module lacks: with 4 channels it is 0x0F, so open_ =
    // 0xFF is reported as "0F".
    if (prefix == '$' && p_.open_wire && body == "B") {
      *reply = "!" + address() + sim_sbus_hex_text(open_ & ((1u << p_.channels) - 1), 2);
      return true;
    }
    return false;
  }

  // Only ByType modules draw their range from TT, so only they restrict it; code_of relies on this
  // to get 0..5.
  bool type_ok(uint8_t tt) const override {
    return p_.by != OutRange::ByType || (tt >= 0x30 && tt <= 0x35);
  }
  uint8_t reported_type() const override { return p_.fixed_type >= 0 ? uint8_t(p_.fixed_type) : tt_; }
  // Writes a plain 0 whatever the channel's range is, even 4..20. Ranges and the write count are
  // kept.
  void outputs_off() override {
    for (float& v : value_) v = 0;
  }
  // Code 0 is 0..20. Values and open wires are not touched.
  void forget() override {
    for (uint8_t& r : range_) r = 0;
  }
  // One hexadecimal digit per entry, all eight even on a 4-channel module, so that a digit's
  // position is its channel number when load_family_state reads it back.
  std::string family_state() const override {
    std::string text;
    for (uint8_t r : range_) text += sim_sbus_hex_text(r, 1);
    return text;
  }
  void load_family_state(const std::string& text) override {
    // Each digit stands alone: one that does not parse or exceeds the product's highest code
    // leaves that channel's range as it was, and the others still load.
    for (size_t i = 0; i < 8; ++i) {
      uint32_t v;
      if (sim_sbus_hex(text, i, 1, &v) && v <= p_.code) range_[i] = uint8_t(v);
    }
  }

  // False with *why set means a known key with a bad value; false without it means the key is not
  // one of this module's.
  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    uint64_t v = 0, ch = 0;
    if (!p_.open_wire) return false;
    if (key == "open") {
      if (!host_text::parse_uint(value, 0xFF, &v)) return *why = "open takes bits", false;
      open_ = uint8_t(v);
      return true;
    }
    // "openK" changes one bit and keeps the rest, so it adds to an earlier "open": open_ = 0x01
    // followed by open3 = 1 gives 0x09.
    if (key.compare(0, 4, "open") == 0 && host_text::parse_uint(key.substr(4), p_.channels - 1, &ch)) {
      if (value != "0" && value != "1") return *why = "an open wire is 0 or 1", false;
      open_ = value == "1" ? uint8_t(open_ | (1u << ch)) : uint8_t(open_ & ~(1u << ch));
      return true;
    }
    return false;
  }

  void family_out(const std::string& prefix, std::string* text) override {
    for (int ch = 0; ch < p_.channels; ++ch) {
      *text += prefix + "ao" + std::to_string(ch) + " = " + sim_sbus_three_decimals(value_[ch]) + "\n";
      if (p_.by == OutRange::PerChannel)
        *text += prefix + "range" + std::to_string(ch) + " = " + std::to_string(range_[ch]) + "\n";
    }
    *text += prefix + "writes = " + std::to_string(writes_) + "\n";
  }

 private:
  // Refers to an entry of kOutProducts, which has static storage and so outlives the module.
  const OutProduct& p_;
  // Eight is the largest channel count in kOutProducts; a product with more channels needs longer
  // arrays here and a longer loop in load_family_state.
  float value_[8] = {};
  uint8_t range_[8] = {};
  uint8_t open_ = 0;
  uint32_t writes_ = 0;
};

// ---- input modules ----------------------------------------------------------------------

using P = SimSbusInProduct;
constexpr uint8_t kPerChannel = P::kPerChannel, kMode = P::kMode, kStatus = P::kStatus,
                  kDoByte = P::kDoByte;

// The first list holds the lower ends and the second the upper ends, paired by position: kThermo
// takes 0x00..0x06 and 0x0E..0x19.
constexpr SimSbusCodes kVolts{1, {0x08}, {0x0D}};
constexpr SimSbusCodes kCurrent{2, {0x07, 0x1A}, {0x0D, 0x1A}};
constexpr SimSbusCodes kThermo{2, {0x00, 0x0E}, {0x06, 0x19}};
constexpr SimSbusCodes kRtd{2, {0x20, 0x80}, {0x2F, 0x81}};
constexpr SimSbusCodes kThermistor{2, {0x60, 0x70}, {0x6C, 0x77}};
constexpr SimSbusCodes kAny{1, {0x00}, {0x1A}};

// Columns follow SimSbusInProduct: name, channels, channels in mode 0, flags, factory code, codes
// taken. Each code taken here has a row in encoding_of; a new one without a row would read as 0.
// Channel counts must not pass the 20 entries of SimSbusInput's arrays.
constexpr SimSbusInProduct kInProducts[] = {
    {"94362", 8, 0, 0, 0x08, kVolts},
    {"94362D5", 8, 0, 0, 0x1B, {1, {0x1B}, {0x1C}}},
    {"94415", 8, 0, 0, 0x05, kThermo},
    {"94362SF", 8, 0, 0, 0x0D, {3, {0x07, 0x0D, 0x1A}, {0x07, 0x0D, 0x1A}}},
    {"94235", 4, 0, 0, 0x20, kRtd},
    {"94362K", 20, 10, kPerChannel | kMode, 0x08, kCurrent},
    {"94415K", 10, 0, kPerChannel, 0x05, kThermo},
    {"94326", 8, 0, kPerChannel | kDoByte, 0x60, kThermistor},
    {"94293", 7, 0, kPerChannel, 0x20, kRtd},
    {"94362A", 16, 8, kPerChannel | kMode | kStatus, 0x08, kCurrent},
    {"94539K", 10, 0, kPerChannel, 0x08, kAny},
    {"94539S", 8, 0, kPerChannel, 0x08, kAny},
    {"94415N", 8, 0, kPerChannel, 0x05, kThermo},
};

}  // namespace

uint16_t sim_sbus_encode(uint8_t code, float value) {
  Encoding e;
  if (!encoding_of(code, &e)) return 0;
  // These ranges have no under-range mark: anything at or below the low limit reads 0, and only a
  // value above the high limit reads 0xFFFF.
  if (e.unsigned_half) {
    if (value > e.high) return 0xFFFF;
    if (value <= e.low) return 0;
    // Rounds on a 0..32767 scale and then doubles, so in-range fields are even. For code 0x07, 12
    // mA gives (12 - 4) * 32767 / 16 = 16383.5, rounded to 16384 and sent as 32768; 20 mA gives
    // 65534.
    long half = std::lround(double(value - e.offset) * 32767.0 / e.full);
    return uint16_t(half > 32767 ? 65535 : 2 * half);
  }
  if (value > e.high) return 0x7FFF;
  if (value < e.low) return 0x8000;
  long raw = std::lround(double(value - e.offset) * e.count / e.full);
  // Ranges with a count of 32768 reach 32768 at full scale, for instance 100 in code 0x21.
  // Unclipped, that would turn into 0x8000, the under-range mark; clipped, it equals the
  // over-range field 0x7FFF.
  if (raw > 32767) raw = 32767;
  if (raw < -32768) raw = -32768;
  // Two's complement: in code 0x08, 5 gives 16384 = 0x4000 and -10 gives -32767 = 0x8001, still
  // distinct from 0x8000.
  return uint16_t(int16_t(raw));
}

bool sim_sbus_parse_real(const std::string& text, float* out) {
  const char* p = text.data();
  const char* end = p + text.size();
  // std::from_chars does not accept a leading plus, which the bus's values carry.
  if (p < end && *p == '+') ++p;
  float v = 0;
  auto r = std::from_chars(p, end, v);
  // The whole text must be used up, so "5V" fails, as does empty text. from_chars also reads "inf"
  // and "nan", which isfinite turns away. *out is written only on success.
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string sim_sbus_three_decimals(float v) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", double(v));
  return text;
}

// ---- input modules ----------------------------------------------------------------------

SimSbusInput::SimSbusInput(const SimSbusInProduct& p, int slot)
    : SimBusModule(p.name, slot, true, p.flags & SimSbusInProduct::kPerChannel ? 0x00 : p.factory),
      p_(p) {}

// The mode limits reads and range commands: "94362K" has 10 channels in mode 0 and 20 in mode 1.
// The file's keys go by p_.channels instead, so inputs that mode 0 hides can still be set.
int SimSbusInput::channels() const {
  return (p_.flags & SimSbusInProduct::kMode) && !mode_ ? p_.narrow : p_.channels;
}

// A nonzero `reports` wins over everything, then the channel's own range, then TT. Since 0 means
// "none", `reports` cannot force code 0x00.
uint8_t SimSbusInput::code_of(int ch) const {
  return p_.reports ? p_.reports : p_.flags & SimSbusInProduct::kPerChannel ? range_[ch] : tt_;
}

bool SimSbusInput::command(char prefix, const std::string& body, std::string* reply) {
  if (prefix == '#' && body.empty()) {
    std::string text = ">";
    for (int ch = 0; ch < channels(); ++ch)
      text += sim_sbus_hex_text(has_raw_[ch] ? raw_[ch] : sim_sbus_encode(code_of(ch), value_[ch]), 4);
    *reply = text;
    return true;
  }
  // The position of the R tells whether the channel has one digit or two: "7C3R08" has it at 3,
  // "7C12R08" at 4. The channel is hexadecimal, so "12" is channel 18.
  size_t r = body.find('R');
  uint32_t ch, code;
  if (prefix == '$' && (p_.flags & SimSbusInProduct::kPerChannel) && body.compare(0, 2, "7C") == 0 &&
      r != std::string::npos && r >= 3 && r <= 4 && body.size() == r + 3 &&
      sim_sbus_hex(body, 2, r - 2, &ch) && sim_sbus_hex(body, r + 1, 2, &code) &&
      int(ch) < channels() && p_.codes.has(uint8_t(code))) {
    range_[ch] = uint8_t(code);
    config_changed();
    *reply = "!" + address();
    return true;
  }
  if (prefix == '@' && (p_.flags & SimSbusInProduct::kMode) && body == "S") {
    *reply = "!" + address() + sim_sbus_hex_text(mode_, 1);
    return true;
  }
  if (prefix == '@' && (p_.flags & SimSbusInProduct::kStatus) && body == "OD") {
    *reply = "!" + address() + sim_sbus_hex_text(status_, 1);
    return true;
  }
  uint32_t bits;
  if (prefix == '@' && (p_.flags & SimSbusInProduct::kDoByte) && body.size() == 4 &&
      body.compare(0, 2, "DO") == 0 && sim_sbus_hex(body, 2, 2, &bits)) {
    outputs_ = bits;
    ++writes_;
    shown_changed();
    *reply = "!" + address();
    return true;
  }
  return false;
}

// A module with a range per channel takes only 0x00, the type its constructor gives it.
bool SimSbusInput::type_ok(uint8_t tt) const {
  return p_.flags & SimSbusInProduct::kPerChannel ? tt == 0 : p_.codes.has(tt);
}
void SimSbusInput::outputs_off() { outputs_ = 0; }
// range_ starts as zeros, so the factory code reaches the channels only through this method.
void SimSbusInput::forget() {
  for (uint8_t& r : range_) r = p_.factory;
}
std::string SimSbusInput::family_state() const {
  std::string text;
  for (uint8_t r : range_) text += sim_sbus_hex_text(r, 2);
  return text;
}
// Two digits per entry, so channel 3 sits at positions 6 and 7. A pair that does not parse or is
// not among the product's codes leaves that channel's range alone.
void SimSbusInput::load_family_state(const std::string& text) {
  for (size_t i = 0; i < 20; ++i) {
    uint32_t v;
    if (sim_sbus_hex(text, 2 * i, 2, &v) && p_.codes.has(uint8_t(v))) range_[i] = uint8_t(v);
  }
}

bool SimSbusInput::family_key(const std::string& key, const std::string& value, std::string* why) {
  uint64_t ch = 0, v = 0;
  if (key.compare(0, 2, "ai") == 0 && host_text::parse_uint(key.substr(2), p_.channels - 1, &ch)) {
    float f;
    if (!sim_sbus_parse_real(value, &f)) return *why = "an input takes a number", false;
    value_[ch] = f;
    // aiK and rawK override each other: the last one set decides what "#AA" sends for the channel.
    has_raw_[ch] = false;
    return true;
  }
  if (key.compare(0, 3, "raw") == 0 && host_text::parse_uint(key.substr(3), p_.channels - 1, &ch)) {
    if (!host_text::parse_uint(value, 0xFFFF, &v)) return *why = "a raw field is 0..0xFFFF", false;
    raw_[ch] = uint16_t(v);
    has_raw_[ch] = true;
    return true;
  }
  // On a module without the flag the key falls through to the final false and *why stays unset, as
  // for an unknown key.
  if ((p_.flags & SimSbusInProduct::kMode) && key == "mode") {
    if (value != "0" && value != "1") return *why = "mode is 0 or 1", false;
    mode_ = value == "1";
    return true;
  }
  if ((p_.flags & SimSbusInProduct::kStatus) && key == "status") {
    if (!host_text::parse_uint(value, 15, &v)) return *why = "status is 0..15", false;
    status_ = uint8_t(v);
    return true;
  }
  return false;
}

void SimSbusInput::family_out(const std::string& prefix, std::string* text) {
  if (p_.flags & SimSbusInProduct::kPerChannel)
    for (int ch = 0; ch < p_.channels; ++ch)
      *text += prefix + "range" + std::to_string(ch) + " = 0x" + sim_sbus_hex_text(range_[ch], 2) + "\n";
  if (p_.flags & SimSbusInProduct::kDoByte) {
    char line[96];
    // The fixed text and the widest numbers take 37 characters, so a prefix of up to 29 fits twice
    // in the buffer; snprintf would cut a longer one.
    snprintf(line, sizeof line, "%sout = 0x%08X\n%swrites = %u\n", prefix.c_str(),
             unsigned(outputs_), prefix.c_str(), unsigned(writes_));
    *text += line;
  }
}

// Compares names without regard to case, outputs before inputs, and returns null for a product in
// neither table. The modules keep a reference to their table entry, so the tables must stay
// static.
std::unique_ptr<SimSlotModel> sim_make_sbus_analog(const std::string& product, int, int slot) {
  const std::string name = host_text::lower(product);
  for (const OutProduct& p : kOutProducts)
    if (name == host_text::lower(p.name)) return std::make_unique<OutputModule>(p, slot);
  for (const SimSbusInProduct& p : kInProducts)
    if (name == host_text::lower(p.name)) return std::make_unique<SimSbusInput>(p, slot);
  return nullptr;
}

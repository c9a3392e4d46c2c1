// Simulated counter modules of the slot serial bus, written from the module's side: the
// 2-channel counter/frequency module "94596" and the 8-channel one "94361".
//
// Each input K sees a pulse signal whose frequency field_in.txt gives (slotN.freqK = HZ). A
// channel in counter mode counts its pulses as time passes (a 32-bit count that wraps); one
// in frequency mode reports the frequency in whole hertz. slotN.countK = N sets a count at
// once (each time the file is read). The counts live in the module's memory and are gone
// when it loses its power; its settings (configuration, channel types, signal mode,
// trigger levels, thresholds) it keeps in "slotN.sbus".
//
// "94596": TT 0x50 counts, 0x51 measures frequencies. "#AA" + channel reads one channel
// (">" + 8 hexadecimal digits), "$AAB" + digit the signal mode, "$AA1H"/"$AA1L" + two
// decimal digits the trigger levels (tenths of a volt), "$AAF" its firmware ("!AA" + a letter
// and a version, "B2.5" unless slotN.firmware says otherwise), "$AA6" + channel clears a
// counter, "@AADO" + two hexadecimal digits sets its outputs; "@AACA", "@AADA", "~AAD00" are
// taken (slotN.d00 counts the last).
//
// "94361": "$AA7C" + channel + "R" + type sets a channel's type (0x50 counts, 0x51 measures
// frequencies; 0x54..0x56 on channel 2n make counter n of the 4-counter modes, counting input
// 2n into field 2n, field 2n + 1 reading 0, and "$AA6n" clearing counter n), "$AA0" + 2n +
// five decimal digits threshold n, "$AA4" their enable bits, "@AAFT", "@AAFA", "@AAFH" the
// frequency time base and masks, "@AASC" is taken; a channel's type takes it 60 ms to set. "#AA" reads all eight channels (">" + 8 x 8 hexadecimal digits); "$AA6" + channel
// clears a counter. Setting a channel's type clears its count.
#include <cmath>
#include <cstdio>

#include "host/host_text.h"
#include "sim/sbus_module.h"

namespace {

constexpr uint32_t kTypeMs = 60;  // the 8-channel module sets a channel up

// What both modules share: inputs with a pulse signal each, counted as time passes.
class CounterModule : public SimBusModule {
 public:
  CounterModule(const char* name, int slot, uint8_t factory, int channels)
      : SimBusModule(name, slot, true, factory), channels_(channels) {}

  void step(uint32_t now) override {
    const uint32_t dt = now - last_;
    last_ = now;
    for (int ch = 0; ch < channels_; ++ch) {
      if (!counts(ch) || freq_[ch] <= 0) continue;
      pulses_[ch] += freq_[ch] * dt / 1000.0;
      const double whole = std::floor(pulses_[ch]);
      pulses_[ch] -= whole;
      count_[ch] += uint32_t(std::fmod(whole, 4294967296.0));
    }
    SimBusModule::step(now);
  }

  void power_on() override {
    last_ = now_;
    SimBusModule::power_on();
  }

 protected:
  // Channel `ch` counts (else it measures the frequency).
  virtual bool counts(int ch) const = 0;
  // What a read of channel `ch` reports.
  uint32_t reading(int ch) const {
    if (counts(ch)) return count_[ch];
    return uint32_t(std::lround(std::fmin(freq_[ch], 4.0e9)));
  }
  void clear(int ch) {
    count_[ch] = 0;
    pulses_[ch] = 0;
    shown_changed();
  }
  // The counts live in its memory: a restart or a power loss clears them.
  void forget_counts() {
    for (int ch = 0; ch < 8; ++ch) {
      count_[ch] = 0;
      pulses_[ch] = 0;
    }
  }
  std::string ack() const { return "!" + address(); }
  // A setting it keeps: counted, stored, acknowledged.
  bool setting(std::string* reply) {
    ++setting_writes_;
    config_changed();
    *reply = ack();
    return true;
  }
  void outputs_off() override { outputs_ = 0; }

  // freqK, countK: 1 taken, 0 not such a key, -1 a value that does not fit (*why).
  int counter_key(const std::string& key, const std::string& value, std::string* why) {
    int ch = -1;
    if (host_text::numbered_key(key, "freq", uint64_t(channels_ - 1), &ch)) {
      double hz;
      if (!host_text::parse_real(value, &hz) || hz < 0 || hz > 1e7)
        return *why = "a frequency is 0..10000000 Hz", -1;
      freq_[ch] = hz;
      return 1;
    }
    if (host_text::numbered_key(key, "count", uint64_t(channels_ - 1), &ch)) {
      uint64_t v;
      if (!host_text::parse_uint(value, 0xFFFFFFFFu, &v)) return *why = "a count is 0..0xFFFFFFFF", -1;
      count_[ch] = uint32_t(v);
      pulses_[ch] = 0;
      shown_changed();
      return 1;
    }
    return 0;
  }

  void counter_out(const std::string& prefix, std::string* text) {
    char line[96];
    for (int ch = 0; ch < channels_; ++ch) {
      snprintf(line, sizeof line, "%scount%d = %u\n", prefix.c_str(), ch, unsigned(reading(ch)));
      *text += line;
    }
    snprintf(line, sizeof line, "%sout = 0x%08X\n%swrites = %u\n%ssetting_writes = %u\n",
             prefix.c_str(), unsigned(outputs_), prefix.c_str(), unsigned(writes_), prefix.c_str(),
             unsigned(setting_writes_));
    *text += line;
  }

  const int channels_;
  uint32_t count_[8] = {};
  double pulses_[8] = {};  // the part of a pulse counted so far
  double freq_[8] = {};
  uint32_t last_ = 0;
  uint32_t outputs_ = 0, writes_ = 0;
  uint32_t setting_writes_ = 0;  // settings written since power on
};

bool decimal(const std::string& text, size_t at, size_t digits, uint32_t* out) {
  if (at + digits != text.size()) return false;
  uint32_t v = 0;
  for (size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + uint32_t(text[i] - '0');
  }
  *out = v;
  return true;
}

// ---- the 2-channel module ---------------------------------------------------------------------

class Counter2 : public CounterModule {
 public:
  explicit Counter2(int slot) : CounterModule("94596", slot, 0x50, 2) {}

 protected:
  bool counts(int) const override { return tt_ == 0x50; }
  bool type_ok(uint8_t tt) const override { return tt == 0x50 || tt == 0x51; }

  bool command(char prefix, const std::string& body, std::string* reply) override {
    uint32_t v;
    if (prefix == '#' && body.size() == 1 && sim_sbus_hex(body, 0, 1, &v) && v < 2) {
      *reply = ">" + sim_sbus_hex_text(reading(int(v)), 8);
      return true;
    }
    if ((prefix == '@' && (body == "CA" || body == "DA")) || (prefix == '~' && body == "D00")) {
      if (body == "D00") ++d00_;
      shown_changed();
      *reply = ack();
      return true;
    }
    if (prefix == '@' && body.size() == 4 && body.compare(0, 2, "DO") == 0 &&
        sim_sbus_hex(body, 2, 2, &v)) {
      outputs_ = v;
      ++writes_;
      shown_changed();
      *reply = ack();
      return true;
    }
    if (prefix == '$' && body == "F") {
      *reply = ack() + firmware_;
      return true;
    }
    if (prefix == '$' && body.size() == 2 && body[0] == 'B' && sim_sbus_hex(body, 1, 1, &v) && v <= 3) {
      signal_mode_ = uint8_t(v);
      return setting(reply);
    }
    if (prefix == '$' && body.size() == 4 && body[0] == '1' && (body[1] == 'H' || body[1] == 'L') &&
        decimal(body, 2, 2, &v) && v <= 50) {
      (body[1] == 'H' ? high_ : low_) = uint8_t(v);
      return setting(reply);
    }
    if (prefix == '$' && body.size() == 2 && body[0] == '6' && sim_sbus_hex(body, 1, 1, &v) && v < 2) {
      clear(int(v));
      *reply = ack();
      return true;
    }
    return false;
  }

  void forget() override {
    forget_counts();
    signal_mode_ = 0;
    high_ = 24;
    low_ = 8;
  }
  std::string family_state() const override {
    char text[16];
    snprintf(text, sizeof text, "%u %u %u", unsigned(signal_mode_), unsigned(high_), unsigned(low_));
    return text;
  }
  void load_family_state(const std::string& text) override {
    unsigned mode, high, low;
    if (sscanf(text.c_str(), "%u %u %u", &mode, &high, &low) == 3 && mode <= 3 && high <= 50 &&
        low <= 50) {
      signal_mode_ = uint8_t(mode);
      high_ = uint8_t(high);
      low_ = uint8_t(low);
    }
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    if (int r = counter_key(key, value, why)) return r > 0;
    if (key == "firmware") {
      if (value.size() != 4 || value[0] <= ' ')
        return *why = "firmware is a letter and a version of three characters (b2.5)", false;
      firmware_ = value;
      if (firmware_[0] >= 'a' && firmware_[0] <= 'z') firmware_[0] = char(firmware_[0] - 'a' + 'A');
      return true;
    }
    return false;
  }

  void family_out(const std::string& prefix, std::string* text) override {
    counter_out(prefix, text);
    char line[128];
    snprintf(line, sizeof line, "%ssignal_mode = %u\n%shigh_level = %u\n%slow_level = %u\n%sd00 = %u\n",
             prefix.c_str(), unsigned(signal_mode_), prefix.c_str(), unsigned(high_),
             prefix.c_str(), unsigned(low_), prefix.c_str(), unsigned(d00_));
    *text += line;
  }

 private:
  uint8_t signal_mode_ = 0, high_ = 24, low_ = 8;
  std::string firmware_ = "B2.5";
  uint32_t d00_ = 0;  // "~AAD00" heard since power on
};

// ---- the 8-channel module ---------------------------------------------------------------------

class Counter8 : public CounterModule {
 public:
  explicit Counter8(int slot) : CounterModule("94361", slot, 0x00, 8) {}

 protected:
  bool pair(int ch) const { return type_[ch & 6] >= 0x54 && type_[ch & 6] <= 0x56; }
  bool counts(int ch) const override {
    if (pair(ch)) return (ch & 1) == 0;
    return type_[ch] != 0x51;
  }
  // Field 2n + 1 of a counter of the 4-counter modes reads 0.
  uint32_t field(int ch) const { return pair(ch) && (ch & 1) ? 0 : reading(ch); }
  bool type_ok(uint8_t tt) const override { return tt == 0x00; }

  bool command(char prefix, const std::string& body, std::string* reply) override {
    uint32_t ch, v;
    if (prefix == '#' && body.empty()) {
      std::string text = ">";
      for (int k = 0; k < 8; ++k) text += sim_sbus_hex_text(field(k), 8);
      *reply = text;
      return true;
    }
    if (prefix == '$' && body.size() == 6 && body.compare(0, 2, "7C") == 0 && body[3] == 'R' &&
        sim_sbus_hex(body, 2, 1, &ch) && ch < 8 && sim_sbus_hex(body, 4, 2, &v) &&
        (v == 0x50 || v == 0x51 || (v >= 0x54 && v <= 0x56))) {
      type_[ch] = uint8_t(v);
      clear(int(ch));
      busy_ms_ = kTypeMs;
      return setting(reply);
    }
    if (prefix == '$' && body.size() == 7 && body[0] == '0' && sim_sbus_hex(body, 1, 1, &ch) &&
        ch % 2 == 0 && ch <= 4 && decimal(body, 2, 5, &v) && v <= 32767) {
      threshold_[ch / 2] = uint16_t(v);
      return setting(reply);
    }
    if (prefix == '$' && body.size() == 3 && body[0] == '4' && sim_sbus_hex(body, 1, 2, &v)) {
      thr_enable_ = uint8_t(v);
      return setting(reply);
    }
    if (prefix == '@' && body.size() == 4 && body[0] == 'F' && sim_sbus_hex(body, 2, 2, &v)) {
      switch (body[1]) {
        case 'T': time_base_ = uint8_t(v); return setting(reply);
        case 'A': freq_enable_ = uint8_t(v); return setting(reply);
        case 'H': freq_high_ = uint8_t(v); return setting(reply);
        default: return false;
      }
    }
    if (prefix == '@' && body.size() == 4 && body.compare(0, 2, "SC") == 0 &&
        sim_sbus_hex(body, 2, 2, &v)) {
      ++setting_writes_;
      *reply = ack();
      return true;
    }
    if (prefix == '$' && body.size() == 2 && body[0] == '6' && sim_sbus_hex(body, 1, 1, &ch) && ch < 8) {
      if (pair(0) && ch < 4) {
        clear(int(2 * ch));
        clear(int(2 * ch + 1));
      } else {
        clear(int(ch));
      }
      *reply = ack();
      return true;
    }
    return false;
  }

  void forget() override {
    forget_counts();
    for (uint8_t& t : type_) t = 0x50;
    for (uint16_t& t : threshold_) t = 0;
    thr_enable_ = 0;
    time_base_ = 1;
    freq_enable_ = 0xFF;
    freq_high_ = 0;
  }
  std::string family_state() const override {
    std::string text;
    for (uint8_t t : type_) text += sim_sbus_hex_text(t, 2);
    char more[48];
    snprintf(more, sizeof more, " %u %u %u %u %u %u %u", unsigned(threshold_[0]), unsigned(threshold_[1]),
             unsigned(threshold_[2]), unsigned(thr_enable_), unsigned(time_base_),
             unsigned(freq_enable_), unsigned(freq_high_));
    return text + more;
  }
  void load_family_state(const std::string& text) override {
    for (size_t i = 0; i < 8; ++i) {
      uint32_t v;
      if (sim_sbus_hex(text, 2 * i, 2, &v)) type_[i] = uint8_t(v);
    }
    unsigned t[3], e, b, a, h;
    if (text.size() > 16 &&
        sscanf(text.c_str() + 16, "%u %u %u %u %u %u %u", &t[0], &t[1], &t[2], &e, &b, &a, &h) == 7) {
      for (int i = 0; i < 3; ++i) threshold_[i] = uint16_t(t[i] & 0x7FFF);
      thr_enable_ = uint8_t(e);
      time_base_ = uint8_t(b);
      freq_enable_ = uint8_t(a);
      freq_high_ = uint8_t(h);
    }
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    return counter_key(key, value, why) > 0;
  }

  void family_out(const std::string& prefix, std::string* text) override {
    counter_out(prefix, text);
    std::string types;
    for (uint8_t t : type_) types += (types.empty() ? "" : " ") + sim_sbus_hex_text(t, 2);
    char line[160];
    snprintf(line, sizeof line,
             "%stypes = %s\n%sthresholds = %u %u %u\n%sthreshold_enable = 0x%02X\n"
             "%sfrequency = %u 0x%02X 0x%02X\n",
             prefix.c_str(), types.c_str(), prefix.c_str(), unsigned(threshold_[0]),
             unsigned(threshold_[1]), unsigned(threshold_[2]), prefix.c_str(), unsigned(thr_enable_),
             prefix.c_str(), unsigned(time_base_), unsigned(freq_enable_), unsigned(freq_high_));
    *text += line;
  }

 private:
  uint8_t type_[8] = {0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50, 0x50};
  uint16_t threshold_[3] = {};
  uint8_t thr_enable_ = 0, time_base_ = 1, freq_enable_ = 0xFF, freq_high_ = 0;
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_sbus_counter(const std::string& product, int, int slot) {
  const std::string name = host_text::lower(product);
  if (name == "94596") return std::make_unique<Counter2>(slot);
  if (name == "94361") return std::make_unique<Counter8>(slot);
  return nullptr;
}

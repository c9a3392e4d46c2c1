// Simulated mixed-signal modules of the slot serial bus, written from the module's side: the
// bridge module "94354" and the multi-function module "94164N". Both read their analog inputs
// as the other input modules do (slotN.aiK, a range per channel set by "$AA7C"), take their
// digital outputs with "@AADO" + two hexadecimal digits and report their digital inputs
// (slotN.in = BITS, slotN.inK = 0|1) on "@AADI".
//
// "94354": two bridge inputs (ranges 0x00..0x06) and an excitation output, "$AA7" + value
// ("%+07.3f", 0..10 V); "@AADI" answers "!AA", a digit, its outputs' state and its inputs.
// "@AACA", "@AADA", "~AAD11" and "$AA503" are taken (slotN.setup counts them). Shown:
// slotN.excitation and slotN.excitation_writes.
//
// "94164N": six inputs (ranges 0x07..0x0D, 0x1A), two analog outputs with a range each
// ("$AA9" + channel + range code 0x30..0x35 + "0") written as 16-bit raw values ("#AA" +
// channel + four hexadecimal digits; shown in mA or V of the range), open-wire bits of its
// outputs on "$AAB" (slotN.open = BITS, slotN.openK = 0|1); "@AADI" answers "!AA", its
// outputs' state and its inputs. Shown: slotN.aoK, slotN.ao_rangeK, slotN.ao_writes.
#include <cstdio>

#include "host/host_text.h"
#include "sim/sbus_analog.h"

namespace {

using P = SimSbusInProduct;
constexpr P kBridge{"94354", 2, 0, P::kPerChannel | P::kDoByte, 0x05, {1, {0x00}, {0x06}}};
constexpr P kMulti{"94164N", 6, 0, P::kPerChannel | P::kDoByte, 0x08, {2, {0x07, 0x1A}, {0x0D, 0x1A}}};

std::string inputs_reply(const std::string& address, uint32_t outputs, uint32_t inputs) {
  return "!" + address + sim_sbus_hex_text(outputs & 0xFF, 2) + sim_sbus_hex_text(inputs & 0xFF, 2);
}

class Bridge : public SimSbusInput {
 public:
  explicit Bridge(int slot) : SimSbusInput(kBridge, slot) {}

 protected:
  bool command(char prefix, const std::string& body, std::string* reply) override {
    if ((prefix == '@' && (body == "CA" || body == "DA")) || (prefix == '~' && body == "D11") ||
        (prefix == '$' && body == "503")) {
      ++setup_;
      shown_changed();
      *reply = "!" + address();
      return true;
    }
    if (prefix == '@' && body == "DI") {
      *reply = "!" + address() + "0" + sim_sbus_hex_text(outputs_ & 0xFF, 2) +
               sim_sbus_hex_text(inputs_ & 0xFF, 2);
      return true;
    }
    float v;
    if (prefix == '$' && body.size() == 8 && body[0] == '7' && (body[1] == '+' || body[1] == '-') &&
        body[4] == '.' && sim_sbus_parse_real(body.substr(1), &v) && v >= 0 && v <= 10) {
      excitation_ = v;
      ++excitation_writes_;
      shown_changed();
      *reply = "!" + address();
      return true;
    }
    return SimSbusInput::command(prefix, body, reply);
  }

  void outputs_off() override {
    SimSbusInput::outputs_off();
    excitation_ = 0;
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    if (int r = sim_bits_key(key, value, "in", 8, &inputs_, why)) return r > 0;
    return SimSbusInput::family_key(key, value, why);
  }

  void family_out(const std::string& prefix, std::string* text) override {
    SimSbusInput::family_out(prefix, text);
    *text += prefix + "excitation = " + sim_sbus_three_decimals(excitation_) + "\n";
    *text += prefix + "excitation_writes = " + std::to_string(excitation_writes_) + "\n";
    *text += prefix + "setup = " + std::to_string(setup_) + "\n";
  }

 private:
  uint32_t inputs_ = 0;
  float excitation_ = 0;
  uint32_t excitation_writes_ = 0, setup_ = 0;
};

// An output's raw value in the units of its range, as the module drives it.
float output_of(uint8_t code, uint16_t raw) {
  const int16_t s = int16_t(raw);
  switch (code) {
    case 0x30: return float(raw / 3276.75);
    case 0x31: return float(4 + raw / 4095.9375);
    case 0x32: return float(raw / 6553.5);
    case 0x33: return float(s / 3276.7);
    case 0x34: return float(raw / 13107.0);
    case 0x35: return float(s / 6553.4);
    default: return 0;
  }
}

class Multi : public SimSbusInput {
 public:
  explicit Multi(int slot) : SimSbusInput(kMulti, slot) {}

 protected:
  bool command(char prefix, const std::string& body, std::string* reply) override {
    uint32_t ch, v;
    if (prefix == '@' && body == "DI") {
      *reply = inputs_reply(address(), outputs_, inputs_);
      return true;
    }
    if (prefix == '$' && body == "B") {
      *reply = "!" + address() + sim_sbus_hex_text(open_ & 0x03, 2);
      return true;
    }
    if (prefix == '$' && body.size() == 5 && body[0] == '9' && body[4] == '0' &&
        sim_sbus_hex(body, 1, 1, &ch) && ch < 2 && sim_sbus_hex(body, 2, 2, &v) && v >= 0x30 &&
        v <= 0x35) {
      ao_range_[ch] = uint8_t(v);
      config_changed();
      *reply = "!" + address();
      return true;
    }
    if (prefix == '#' && body.size() == 5 && sim_sbus_hex(body, 0, 1, &ch) && ch < 2 &&
        sim_sbus_hex(body, 1, 4, &v)) {
      ao_raw_[ch] = uint16_t(v);
      ++ao_writes_;
      shown_changed();
      *reply = ">";
      return true;
    }
    return SimSbusInput::command(prefix, body, reply);
  }

  void outputs_off() override {
    SimSbusInput::outputs_off();
    ao_raw_[0] = ao_raw_[1] = 0;
  }
  void forget() override {
    SimSbusInput::forget();
    ao_range_[0] = ao_range_[1] = 0x30;
  }
  std::string family_state() const override {
    return SimSbusInput::family_state() + " " + sim_sbus_hex_text(ao_range_[0], 2) +
           sim_sbus_hex_text(ao_range_[1], 2);
  }
  void load_family_state(const std::string& text) override {
    SimSbusInput::load_family_state(text);
    const size_t at = text.find(' ');
    uint32_t v;
    for (size_t ch = 0; ch < 2 && at != std::string::npos; ++ch)
      if (sim_sbus_hex(text, at + 1 + 2 * ch, 2, &v) && v >= 0x30 && v <= 0x35)
        ao_range_[ch] = uint8_t(v);
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    if (int r = sim_bits_key(key, value, "in", 8, &inputs_, why)) return r > 0;
    if (int r = sim_bits_key(key, value, "open", 2, &open_, why)) return r > 0;
    return SimSbusInput::family_key(key, value, why);
  }

  void family_out(const std::string& prefix, std::string* text) override {
    SimSbusInput::family_out(prefix, text);
    for (int ch = 0; ch < 2; ++ch) {
      const std::string k = std::to_string(ch);
      *text += prefix + "ao" + k + " = " +
               sim_sbus_three_decimals(output_of(ao_range_[ch], ao_raw_[ch])) + "\n";
      *text += prefix + "ao_range" + k + " = 0x" + sim_sbus_hex_text(ao_range_[ch], 2) + "\n";
    }
    *text += prefix + "ao_writes = " + std::to_string(ao_writes_) + "\n";
  }

 private:
  uint32_t inputs_ = 0, open_ = 0;
  uint8_t ao_range_[2] = {0x30, 0x30};
  uint16_t ao_raw_[2] = {};
  uint32_t ao_writes_ = 0;
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_sbus_mixed(const std::string& product, int, int slot) {
  const std::string name = host_text::lower(product);
  if (name == "94354") return std::make_unique<Bridge>(slot);
  if (name == "94164n") return std::make_unique<Multi>(slot);
  return nullptr;
}

// Simulated analog boards, written from the board's side.
//
// Both boards hold their calibration in a serial memory behind register 0: bit 1 selects it
// (while bit 7 is clear), a rising bit 2 clocks the data bit 3 in; after a start bit 1, the
// read opcode 10 and a 6-bit address (least significant bit first) the memory shifts the word
// out least significant bit first, one bit per rising clock, as bit 6 of register 3 (input
// board) or register 1 (output board).
//
// 6362, the analog input board (id 3): 16 inputs in two banks. Register 1 selects the input
// (bits 0..2, bit 7 the upper bank) and its gain (bits 3..5: code 0 +-10 V, 1 +-5 V, 2 +-2.5 V,
// 3 +-1.25 V, 4 +-0.625 V); a rising bit 7 of register 0 converts it into a 14-bit result that
// reads as register 2 (high byte, signed) and bits 7..2 of register 1; bit 7 of register 3
// shows the result ready. Its gain stages are a little off, as a real board's are, and
// its calibration words 0..9 (gain factor per code, offset per code) set that right. A
// current input passes a 125 ohm shunt (20 mA reads as 2.5 V).
// Field keys: "vC = volts", "maC = milliamperes" (C 0..15).
//
// 6395, the analog output board (id 5): registers 1 and 2 take a 14-bit code (register 2 bits
// 6..7 the channel); writing 255 to register 0 after 0 sets that channel's output. Calibration
// words 48 + c, 52 + c are the codes of 0 and 20 mA, 56 + c and 60 + c those of -10 V and
// +10 V (less half a code). field_out.txt shows each channel as "maC" and "vC".
#include <cmath>
#include <cstdio>

#include "host/host_text.h"
#include "host/pac_sdk.h"
#include "sim/backplane.h"

namespace {

class CalMemory {
 public:
  void set(int address, uint16_t word) { words_[address & 63] = word; }
  void lines(uint8_t v) {
    bool selected = (v & 0x82) == 0x02, clk = v & 4, di = v & 8;
    if (!selected) {
      phase_ = Phase::Idle;
      clk_ = clk;
      return;
    }
    if (phase_ == Phase::Idle) phase_ = Phase::WaitStart;
    if (clk && !clk_) rising(di);
    clk_ = clk;
  }
  bool data_out() const { return out_; }

 private:
  enum class Phase { Idle, WaitStart, Opcode, Address, DataOut, Done };
  void rising(bool di) {
    switch (phase_) {
      case Phase::WaitStart:
        if (di) phase_ = Phase::Opcode, bits_ = 0, shift_ = 0;
        return;
      case Phase::Opcode:
        shift_ = shift_ << 1 | (di ? 1 : 0);
        if (++bits_ < 2) return;
        phase_ = shift_ == 2 ? Phase::Address : Phase::Done;
        bits_ = 0, shift_ = 0;
        return;
      case Phase::Address:
        shift_ |= (di ? 1u : 0u) << bits_;
        if (++bits_ < 6) return;
        address_ = int(shift_);
        phase_ = Phase::DataOut, bits_ = 0;
        return;
      case Phase::DataOut:
        out_ = bits_ < 16 && ((words_[address_] >> bits_) & 1);
        ++bits_;
        return;
      default:
        return;
    }
  }
  uint16_t words_[64] = {};
  Phase phase_ = Phase::Idle;
  bool clk_ = false, out_ = false;
  int bits_ = 0, address_ = 0;
  uint32_t shift_ = 0;
};

// ---- 6362 ---------------------------------------------------------------------------------

constexpr double kFullScale[5] = {10.0, 5.0, 2.5, 1.25, 0.625};
// How far each gain stage is off: raw = ideal x factor + offset (in result counts).
constexpr double kGainError[5] = {0.985, 1.012, 0.992, 1.007, 1.0};
constexpr double kOffsetError[5] = {12, -7, 5, -3, 0};
constexpr double kShuntOhms = 125.0;

class AnalogInBoard : public SimSlotModel {
 public:
  explicit AnalogInBoard(int id) : id_(id >= 0 ? uint8_t(id) : 3) {
    for (int g = 0; g < 5; ++g) {
      double gain = std::round(32768.0 / kGainError[g]);
      cal_.set(g, uint16_t(gain));
      cal_.set(5 + g, uint16_t(int16_t(std::lround(-kOffsetError[g] * gain / 8192.0))));
    }
    for (int a = 10; a < 64; ++a) cal_.set(a, 0xFFFF);
  }
  uint8_t read(uint32_t reg) override {
    switch (reg) {
      case 0: return id_;
      case 1: return uint8_t((raw_ & 0x3F) << 2);
      case 2: return uint8_t(raw_ >> 6);
      case 3: return uint8_t((ready_ ? 0x80 : 0) | (cal_.data_out() ? 0x40 : 0));
      default: return 0xFF;
    }
  }
  void write(uint32_t reg, uint8_t value) override {
    if (reg == 1) select_ = value;
    if (reg != 0) return;
    cal_.lines(value);
    bool strobe = value & 0x80;
    if (strobe && !strobe_) convert();
    strobe_ = strobe;
  }
  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    int c = 0;
    bool volts = host_text::numbered_key(key, "v", 15, &c);
    bool amps = !volts && host_text::numbered_key(key, "ma", 15, &c);
    if (!volts && !amps) return false;
    double v = 0;
    if (!host_text::parse_real(value, &v) || std::fabs(v) > 1000)
      return *why = "an input is a number of volts or mA, -1000..1000", false;
    input_[c] = amps ? v / 1000.0 * kShuntOhms : v;
    return true;
  }

 private:
  void convert() {
    int channel = (select_ & 7) + ((select_ & 0x80) ? 8 : 0);
    int g = (select_ >> 3) & 7;
    if (g > 4) g = 4;
    double raw = std::round(input_[channel] / kFullScale[g] * 8192.0 * kGainError[g] +
                            kOffsetError[g]);
    raw_ = int(raw < -8192 ? -8192 : raw > 8191 ? 8191 : raw);
    ready_ = true;
  }
  uint8_t id_;
  CalMemory cal_;
  double input_[16] = {};  // volts at the converter
  uint8_t select_ = 0;
  bool strobe_ = false, ready_ = false;
  int raw_ = 0;
};

// ---- 6395 ---------------------------------------------------------------------------------

class AnalogOutBoard : public SimSlotModel {
 public:
  explicit AnalogOutBoard(int id) : id_(id >= 0 ? uint8_t(id) : 5) {
    for (int a = 0; a < 64; ++a) cal_.set(a, 0xFFFF);
    for (int c = 0; c < 4; ++c) {
      cal_.set(48 + c, uint16_t(0x0100 + 5 * c));
      cal_.set(52 + c, uint16_t(0x3F00 - 7 * c));
      cal_.set(56 + c, uint16_t(0x0020 + 3 * c));
      cal_.set(60 + c, uint16_t(0x3FD0 - 4 * c));
    }
  }
  uint8_t read(uint32_t reg) override {
    if (reg == 0) return id_;
    if (reg == 1) return cal_.data_out() ? 0x40 : 0;
    return 0xFF;
  }
  void write(uint32_t reg, uint8_t value) override {
    if (reg == 1) low_ = value;
    if (reg == 2) high_ = value;
    if (reg != 0) return;
    cal_.lines(value);
    bool strobe = value & 0x80;
    if (strobe && !strobe_) {
      code_[high_ >> 6] = uint16_t((high_ & 0x3F) << 8 | low_);
      sim_field_out_changed();
    }
    strobe_ = strobe;
  }
  void field_out(const std::string& prefix, std::string* text) override {
    for (int c = 0; c < 4; ++c) {
      double zero = 0x0100 + 5 * c, full = 0x3F00 - 7 * c;
      double lo = 0x0020 + 3 * c + 0.5, hi = 0x3FD0 - 4 * c + 0.5;
      double ma = (code_[c] - zero) * 20.0 / (full - zero);
      double v = -10.0 + (code_[c] - lo) * 20.0 / (hi - lo);
      char line[128];
      snprintf(line, sizeof line, "%sma%d = %.4f\n%sv%d = %.4f\n%scode%d = %u\n", prefix.c_str(),
               c, ma, prefix.c_str(), c, v, prefix.c_str(), c, unsigned(code_[c]));
      *text += line;
    }
  }

 private:
  uint8_t id_;
  CalMemory cal_;
  uint8_t low_ = 0, high_ = 0;
  bool strobe_ = false;
  uint16_t code_[4] = {};
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_analog_board(const std::string& product, int id, int) {
  if (product == "6362") return std::make_unique<AnalogInBoard>(id);
  if (product == "6395") return std::make_unique<AnalogOutBoard>(id);
  return nullptr;
}

// Simulated counter boards, written from the board's side.
//
// 6183, the 3-channel counter board (id 50): counter c has its control register at 5c + 1
// (bits 0..2 switch and mode as written; bit 5 reads 0 while the counter's input is on) and
// its count at 5c + 2 .. 5c + 5 (a write to 5c + 2 latches the count, the registers then read
// it least significant byte first). Writing a control register clears that counter.
// Register 15 is the board's control register; its bit 0, set at power on, holds every
// counter. So counter 2 has three count registers, 12..14: it counts in 24 bits. Mode 1
// counts each pulse up, mode 2 down, mode 3 up or down by the pulse's sign; with the switch on
// each pulse counts twice (both edges).
//
// 6361, the 8-channel counter/frequency board (id 113): every input counts its pulses into a
// 32-bit counter and measures its period in 10 ns ticks (11 input periods while its
// prescaler bit in register 9 is set). Register 16 selects a count (0..7) or a period (8..15),
// a write to 17 latches it into registers 16..19; a bit written to register 19 clears that
// channel's count and starts its period measurement again (a period reads 0 until a whole one
// has passed), and a read of register 6 clears them all. Register 0 takes the input flags,
// 5 and 6 the filter enables, 24..26 the group filter widths (byte selected by register 27).
// The serial EEPROM (64 words) is clocked through register 1 (bit 0 select, bit 1 clock,
// bit 2 data in; data out reads as bit 0 of register 1): a start bit, a 2-bit opcode and a
// 6-bit address, most significant bit first; while a write is under way bit 0 of register 0
// reads 0. Its words live in "\System_Disk\Trelvane\slotN.eeprom" (big-endian), so they
// survive a restart; a missing or damaged file is a blank EEPROM (all ones).
//
// Field keys (field_in.txt, "slotN.<key> = value"): "addC = n" pulses on input C (a line
// adds when the file first names it or names a new value), "freqC = hz" a pulse train on
// input C (it counts too), "inC = 0|1" the 3-channel board's input level, "eeprom = blank"
// or "eeprom = damaged" (once, as "addC"). field_out.txt shows counts and settings.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/host_text.h"
#include "host/pac_sdk.h"
#include "sim/backplane.h"

namespace {

// Keys that act once: applied when a read of the field file names them anew (or with a new
// value), not again at every read of an unchanged line.
class OnceKeys {
 public:
  void begin() {
    stale_ = std::move(seen_);
    seen_.clear();
  }
  bool fresh(const std::string& key, const std::string& value) {
    auto it = stale_.find(key);
    bool again = it != stale_.end() && it->second == value;
    seen_[key] = value;
    return !again;
  }

 private:
  std::map<std::string, std::string> seen_, stale_;
};

// A pulse train: whole pulses come out of the time that passed.
struct PulseTrain {
  double hz = 0, carry = 0;
  int64_t take(uint32_t elapsed_ms) {
    if (hz <= 0) return 0;
    carry += hz * elapsed_ms / 1000.0;
    double whole = std::floor(carry);
    carry -= whole;
    return int64_t(whole);
  }
};

bool set_frequency(const std::string& value, PulseTrain* p, std::string* why) {
  double hz = 0;
  if (!host_text::parse_real(value, &hz) || hz < 0 || hz > 50e6)
    return *why = "a frequency is 0..50000000 Hz", false;
  p->hz = hz;
  p->carry = 0;
  return true;
}

bool parse_pulses(const std::string& value, int64_t* n, std::string* why) {
  if (!host_text::parse_int(value, 0xFFFFFFFFu, n))
    return *why = "a pulse count is -4294967295..4294967295", false;
  return true;
}

void line(std::string* text, const std::string& prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void line(std::string* text, const std::string& prefix, const char* format, ...) {
  char buf[160];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  *text += prefix + buf + "\n";
}

// ---- 6183 ---------------------------------------------------------------------------------

class Counter3Board : public SimSlotModel {
 public:
  explicit Counter3Board(int id) : id_(id >= 0 ? uint8_t(id) : 50) {}

  void step(uint32_t now) override {
    // A tick set back (a test) passes no time.
    uint32_t elapsed = started_ && int32_t(now - now_) > 0 ? now - now_ : 0;
    started_ = true;
    now_ = now;
    for (int c = 0; c < 3; ++c) pulse(c, train_[c].take(elapsed));
  }
  void power_on() override {
    for (int c = 0; c < 3; ++c) control_[c] = 0, count_[c] = latch_[c] = 0;
    board_ = 1;  // counters held until the driver sets the board up
  }
  uint8_t read(uint32_t reg) override {
    if (reg == 0) return id_;
    if (reg == 15) return board_;
    if (reg >= 1 && reg <= 14) {
      int c = int(reg - 1) / 5, r = int(reg - 1) % 5;
      if (r == 0) return uint8_t(control_[c] | (in_[c] ? 0 : 0x20));
      return uint8_t(latch_[c] >> (8 * (r - 1)));
    }
    return 0xFF;
  }
  void write(uint32_t reg, uint8_t value) override {
    if (reg == 15) board_ = value;
    if (reg < 1 || reg > 14) return;
    int c = int(reg - 1) / 5, r = int(reg - 1) % 5;
    if (r == 0) {
      control_[c] = value & 0x07;
      count_[c] = 0;
      sim_field_out_changed();
    } else if (r == 1) {
      latch_[c] = count_[c];
    }
  }
  void field_begin() override { once_.begin(); }
  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    int c = 0;
    if (host_text::numbered_key(key, "add", 2, &c)) {
      int64_t n = 0;
      if (!parse_pulses(value, &n, why)) return false;
      if (once_.fresh(key, value)) pulse(c, n);
      return true;
    }
    if (host_text::numbered_key(key, "freq", 2, &c))
      return set_frequency(value, &train_[c], why);
    if (host_text::numbered_key(key, "in", 2, &c)) {
      if (value != "0" && value != "1") return *why = "an input is 0 or 1", false;
      in_[c] = value == "1";
      return true;
    }
    return false;
  }
  void field_out(const std::string& prefix, std::string* text) override {
    for (int c = 0; c < 3; ++c) {
      line(text, prefix, "count%d = %u", c, unsigned(count_[c]));
      line(text, prefix, "mode%d = %d", c, (control_[c] >> 1) & 3);
      line(text, prefix, "switch%d = %d", c, control_[c] & 1);
    }
  }

 private:
  void pulse(int c, int64_t n) {
    if (n == 0 || (board_ & 1)) return;
    int mode = (control_[c] >> 1) & 3;
    int64_t edges = (control_[c] & 1) ? 2 : 1;
    int64_t magnitude = n < 0 ? -n : n;
    int64_t step = mode == 1 ? magnitude : mode == 2 ? -magnitude : mode == 3 ? n : 0;
    count_[c] = uint32_t(count_[c] + uint64_t(step * edges)) & (c == 2 ? 0xFFFFFFu : ~0u);
    sim_field_out_changed();
  }

  uint8_t id_;
  uint8_t control_[3] = {};
  uint8_t board_ = 1;
  bool in_[3] = {};
  uint32_t count_[3] = {}, latch_[3] = {};
  PulseTrain train_[3];
  OnceKeys once_;
  uint32_t now_ = 0;
  bool started_ = false;
};

// ---- the 6361's serial EEPROM -------------------------------------------------------------

class SerialEeprom {
 public:
  explicit SerialEeprom(int slot) : slot_(slot) { load(); }

  // Register 1 written: select, clock and data-in lines.
  void lines(uint8_t v) {
    bool cs = v & 1, clk = v & 2, di = v & 4;
    if (!cs) {
      if (cs_) deselect();
      cs_ = false;
      clk_ = clk;
      return;
    }
    if (!cs_) phase_ = Phase::WaitStart;
    cs_ = true;
    if (clk && !clk_) rising(di);
    clk_ = clk;
  }
  bool data_out() const { return out_; }
  long writes() const { return writes_; }
  // Bit 0 of register 0: 0 while a write is under way (it takes a few status reads).
  bool ready() {
    if (busy_ == 0) return true;
    --busy_;
    return false;
  }
  void blank() {
    for (uint16_t& w : words_) w = 0xFFFF;
    save();
  }
  void damage() {
    for (int i = 0; i < 64; ++i) words_[i] = uint16_t(words_[i] ^ (0x5A5A + 0x0101 * i));
    save();
  }

 private:
  enum class Phase { WaitStart, Command, DataIn, DataOut, WriteReady, Done };

  void rising(bool di) {
    switch (phase_) {
      case Phase::WaitStart:
        if (di) phase_ = Phase::Command, bits_ = 0, shift_ = 0;
        return;
      case Phase::Command:
        shift_ = shift_ << 1 | (di ? 1 : 0);
        if (++bits_ < 8) return;
        address_ = shift_ & 63;
        switch (shift_ >> 6) {
          case 2:
            phase_ = Phase::DataOut, bits_ = -1, out_ = false;
            return;
          case 1:
            phase_ = Phase::DataIn, bits_ = 0, shift_ = 0;
            return;
          case 0:
            if ((address_ >> 4) == 3) write_enabled_ = true;
            if ((address_ >> 4) == 0) write_enabled_ = false;
            break;
          default:
            break;
        }
        phase_ = Phase::Done;
        return;
      case Phase::DataIn:
        shift_ = shift_ << 1 | (di ? 1 : 0);
        if (++bits_ == 16) phase_ = Phase::WriteReady;
        return;
      case Phase::DataOut:
        ++bits_;
        out_ = bits_ < 16 && ((words_[address_] >> (15 - bits_)) & 1);
        return;
      default:
        return;
    }
  }
  // The chip starts its write cycle when it is deselected after a whole write command.
  void deselect() {
    if (phase_ == Phase::WriteReady && write_enabled_) {
      words_[address_] = uint16_t(shift_);
      busy_ = 8;
      ++writes_;
      save();
    }
    phase_ = Phase::Done;
  }
  void load() {
    std::string bytes;
    if (!sim_board_state_read(slot_, "eeprom", &bytes) || bytes.size() != 128) {
      for (uint16_t& w : words_) w = 0xFFFF;
      return;
    }
    for (int i = 0; i < 64; ++i)
      words_[i] = uint16_t(uint8_t(bytes[2 * i]) << 8 | uint8_t(bytes[2 * i + 1]));
  }
  void save() {
    std::string bytes(128, '\0');
    for (int i = 0; i < 64; ++i) {
      bytes[2 * i] = char(words_[i] >> 8);
      bytes[2 * i + 1] = char(words_[i]);
    }
    if (!sim_board_state_write(slot_, "eeprom", bytes))
      fprintf(stderr, "trelvane: the EEPROM of the board in slot %d cannot be saved\n", slot_);
  }

  int slot_;
  uint16_t words_[64];
  bool cs_ = false, clk_ = false, out_ = false, write_enabled_ = false;
  Phase phase_ = Phase::Done;
  int bits_ = 0;
  uint32_t shift_ = 0;
  int address_ = 0;
  int busy_ = 0;
  long writes_ = 0;  // word writes since the board was made
};

// ---- 6361 ---------------------------------------------------------------------------------

class Counter8Board : public SimSlotModel {
 public:
  Counter8Board(int id, int slot) : id_(id >= 0 ? uint8_t(id) : 113), eeprom_(slot) {}

  void step(uint32_t now) override {
    // A tick set back (a test) passes no time.
    uint32_t elapsed = started_ && int32_t(now - now_) > 0 ? now - now_ : 0;
    started_ = true;
    now_ = now;
    for (int c = 0; c < 8; ++c) count(c, train_[c].take(elapsed));
  }
  void power_on() override {
    flags_ = enables_ = prescalers_ = select_ = byte_ = 0;
    std::memset(regs_, 0, sizeof regs_);
    std::memset(width_, 0, sizeof width_);
    for (int c = 0; c < 8; ++c) clear(c);
  }
  uint8_t read(uint32_t reg) override {
    switch (reg) {
      case 0: return uint8_t((id_ & 0xFE) | (eeprom_.ready() ? id_ & 1 : 0));
      case 1: return eeprom_.data_out() ? 1 : 0;
      case 6:
        for (int c = 0; c < 8; ++c) clear(c);
        return 0;
      case 16: case 17: case 18: case 19: return uint8_t(latch_ >> (8 * (reg - 16)));
      default: return 0xFF;
    }
  }
  void write(uint32_t reg, uint8_t value) override {
    switch (reg) {
      case 0: flags_ = value; break;
      case 1: eeprom_.lines(value); return;
      case 4: case 8: case 10: regs_[reg] = value; break;
      case 5: enables_ = uint8_t((enables_ & 0xF0) | (value & 0x0F)); break;
      case 6: enables_ = uint8_t((enables_ & 0x0F) | (value & 0x0F) << 4); break;
      case 9:
        for (int c = 0; c < 8; ++c)
          if (((prescalers_ ^ value) >> c) & 1) measure_from_[c] = now_;  // a new measurement
        prescalers_ = value;
        break;
      case 16: select_ = value; return;
      case 17: latch_ = select_ < 8 ? count_[select_] : select_ < 16 ? period(select_ - 8) : 0;
        return;
      case 19:
        for (int c = 0; c < 8; ++c)
          if ((value >> c) & 1) clear(c);
        return;
      case 24: case 25: case 26: {
        uint16_t& w = width_[reg - 24];
        w = byte_ ? uint16_t((w & 0x7F) | (value << 7)) : uint16_t((w & ~0x7F) | (value >> 1));
        break;
      }
      case 27: byte_ = value & 1; return;
      default: return;
    }
    sim_field_out_changed();
  }
  void field_begin() override { once_.begin(); }
  bool field_key(const std::string& key, const std::string& value, std::string* why) override {
    int c = 0;
    if (host_text::numbered_key(key, "add", 7, &c)) {
      int64_t n = 0;
      if (!parse_pulses(value, &n, why)) return false;
      if (n < 0) return *why = "an input's pulses are 0 or more", false;
      if (once_.fresh(key, value)) count(c, n);
      return true;
    }
    if (host_text::numbered_key(key, "freq", 7, &c))
      return set_frequency(value, &train_[c], why);
    if (key == "eeprom") {
      if (value != "blank" && value != "damaged")
        return *why = "eeprom is blank or damaged", false;
      if (once_.fresh(key, value)) value == "blank" ? eeprom_.blank() : eeprom_.damage();
      return true;
    }
    return false;
  }
  void field_out(const std::string& prefix, std::string* text) override {
    for (int c = 0; c < 8; ++c) line(text, prefix, "count%d = %u", c, unsigned(count_[c]));
    line(text, prefix, "flags = 0x%02X", flags_);
    line(text, prefix, "filters = 0x%02X", enables_);
    line(text, prefix, "prescalers = 0x%02X", prescalers_);
    for (int g = 0; g < 3; ++g) line(text, prefix, "width%d = %u", g, unsigned(width_[g]));
    line(text, prefix, "eeprom_writes = %ld", eeprom_.writes());
  }

 private:
  void count(int c, int64_t n) {
    if (n == 0) return;
    count_[c] = uint32_t(count_[c] + uint64_t(n));
    sim_field_out_changed();
  }
  void clear(int c) {
    count_[c] = 0;
    measure_from_[c] = now_;
  }
  // The last whole period since the measurement began; 0 while none has passed.
  uint32_t period(int c) const {
    double hz = train_[c].hz;
    if (hz <= 0) return 0;
    double inputs = ((prescalers_ >> c) & 1) ? 11 : 1;
    if (double(now_ - measure_from_[c]) < 1000.0 * inputs / hz) return 0;
    double ticks = std::round(1e8 * inputs / hz);
    return ticks >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(ticks);
  }

  uint8_t id_;
  SerialEeprom eeprom_;
  uint8_t flags_ = 0, enables_ = 0, prescalers_ = 0, select_ = 0, byte_ = 0;
  uint8_t regs_[16] = {};
  uint16_t width_[3] = {};
  uint32_t count_[8] = {}, measure_from_[8] = {}, latch_ = 0;
  PulseTrain train_[8];
  OnceKeys once_;
  uint32_t now_ = 0;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_counter_board(const std::string& product, int id,
                                                      int slot) {
  if (product == "6183") return std::make_unique<Counter3Board>(id);
  if (product == "6361") return std::make_unique<Counter8Board>(id, slot);
  return nullptr;
}

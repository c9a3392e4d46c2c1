// The counter boards' register operations, the 8-channel board's EEPROM, the two scans and
// the board side of the counter functions. Everything runs on the cycle thread.
#include "platform/io/counter_boards.h"

#include <cstring>

#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/io_records.h"
#include "platform/io/slot_state.h"
#include "platform/pac_prim.h"

namespace {

// ---- registers ----------------------------------------------------------------------------

uint8_t reg_in(int slot, int reg) { return _pac_inp(slot_get_base(slot) + 2 * reg); }
void reg_out(int slot, int reg, uint8_t value) { _pac_outp(slot_get_base(slot) + 2 * reg, value); }
bool slot_ok(int slot) { return slot >= 0 && slot < SLOT_COUNT; }

// The 64-bit value and the counting flag of channel c in the slot's counter block.
uint8_t* counting_flag(int slot, int c) {
  uint32_t* block = slot_block(slot);
  return block ? reinterpret_cast<uint8_t*>(block) + c : nullptr;
}
uint64_t block_value(int slot, int c) {
  const uint32_t* block = slot_block(slot);
  return block ? uint64_t(block[3 + 2 * c]) << 32 | block[2 + 2 * c] : 0;
}
void set_block_value(int slot, int c, uint64_t v) {
  if (uint32_t* block = slot_block(slot)) {
    block[2 + 2 * c] = uint32_t(v);
    block[3 + 2 * c] = uint32_t(v >> 32);
  }
}
// A new hardware reading against the last one: a count that went down since (a down counter,
// a pair that counts down) lowers the value, so the step is the signed difference in the
// counter's width (32 bits, or 24 for the 3-channel board's counter 2).
void add_step(int slot, int c, uint32_t reading, uint32_t* last, int bits = 32) {
  const int shift = 32 - bits;
  const int64_t step = int32_t((reading - *last) << shift) >> shift;
  set_block_value(slot, c, block_value(slot, c) + uint64_t(step));
  *last = reading;
}

// ---- 3-channel board ----------------------------------------------------------------------

struct Cnt3 {
  uint8_t configured;
  bool readings;  // `last` was read from the board in the slot, which has not been lost since
  uint32_t last[3];
  uint8_t mode[3];
  uint8_t on[3];
};
Cnt3 g_cnt3[SLOT_COUNT];
uint32_t g_cnt3_last_scan = 0;

int ctrl_reg(int counter) { return 5 * counter + 1; }
// Counter 2's fourth count register would be register 15, the board's control register: it
// counts in the three below it.
int cnt3_bits(int counter) { return counter == 2 ? 24 : 32; }

void cnt3_write_control(int slot, int counter) {
  const Cnt3& b = g_cnt3[slot];
  reg_out(slot, ctrl_reg(counter), uint8_t(b.mode[counter] * 2 + b.on[counter]));
  slot_cnt3_clear(slot, counter);
}

// ---- 8-channel board ----------------------------------------------------------------------

constexpr int kWordMode = 40, kWordFlags = 52, kWordWidth = 56, kWordEnables = 59;
constexpr int kWordMark = 62, kWordVersion = 63;
constexpr uint16_t kMark = 0x8080, kVersion = 1280;
constexpr uint32_t kDefaultLimitMs = 1800, kDefaultGateMs = 1000;
enum Range : uint8_t { kFixedOff = 0, kFixedOn = 1, kAuto = 2 };

struct Cnt8Channel {
  bool first_read_done;
  uint32_t remembered;  // the last count that did not go down
  Range range;
  bool prescaler;
  uint32_t limit_ms;
  uint32_t period;       // last new period (10 ns ticks)
  uint32_t period_time;  // when it came
  uint64_t freq_sum;
  uint16_t freq_count;
  bool switch_pending;
  uint32_t switch_time;
  uint32_t last;  // last reading of the counter modes
};

struct Cnt8 {
  uint8_t configured;  // 2 = configured
  bool readings;       // the channels' `last` were read from this board, not lost since
  uint8_t reg0, reg4, enables, reg8, reg9, reg10;
  uint8_t mode[8];
  uint16_t width[3];
  Cnt8Channel ch[8];
  uint32_t gate_ms, gate_start;
  bool gate_due;
  // EEPROM words collected while the board is set up, written once at its end.
  bool collecting;
  uint64_t dirty;  // bit a: word a waits in pending
  uint16_t pending[64];
};
Cnt8 g_cnt8[SLOT_COUNT];
uint32_t g_cnt8_last_tick = 0;

int group_of(int channel) { return channel < 2 ? 0 : channel < 4 ? 1 : 2; }
void set_bit(uint8_t* image, int bit, bool on) {
  *image = uint8_t(on ? *image | 1u << bit : *image & ~(1u << bit));
}
void busy_wait(int tick_reads) {
  for (int i = 0; i < tick_reads; ++i) (void)GetTickCount();
}

// EEPROM lines in register 1: bit 0 chip select, bit 1 clock, bit 2 data to the EEPROM.
struct EepromLines {
  int slot;
  uint8_t value = 0;
  void put(uint8_t v) {
    value = v;
    reg_out(slot, 1, v);
  }
  void start() {
    for (uint8_t v : {4, 5, 7, 5}) put(v);
  }
  void byte(uint8_t b) {
    for (int bit = 7; bit >= 0; --bit) {
      put(value & 5);
      put(uint8_t((value & 1) | ((b >> bit) & 1) << 2));
      put(value | 2);
    }
  }
  void end() {
    for (uint8_t v : {5, 4, 0}) put(v);
  }
  void command(uint8_t cmd) {
    start();
    byte(cmd);
    end();
  }
};

// The write step: 0 once the EEPROM reports ready, 15 when it never does.
int eeprom_write_step(int slot, int address, uint16_t value) {
  EepromLines e{slot};
  e.start();
  e.byte(uint8_t(0x40 | address));
  e.byte(uint8_t(value >> 8));
  e.byte(uint8_t(value));
  e.end();
  for (int i = 0; i < 10; ++i) e.put(0);
  e.put(1);
  for (int poll = 0; poll < 10 * 32767; ++poll) {
    e.put(3);
    bool ready = reg_in(slot, 0) & 1;
    e.put(1);
    if (ready) {
      e.put(0);
      return 0;
    }
  }
  Sleep(3);
  e.put(240);
  return 15;
}

// A word the EEPROM holds already is not written again: every write takes one of the EEPROM's
// write cycles and a 10 ms pause (a restore or a set-up that changes nothing writes nothing).
int store_changed(int slot, int address, uint16_t value) {
  uint16_t stored = 0;
  if (slot_cnt8_eeprom_read(slot, address, &stored) == 0 && stored == value) return 0;
  return slot_cnt8_eeprom_write(slot, address, value);
}

// While the board is set up, its words are collected: one set-up passes a word through
// several values (the input flags channel by channel), and only its last value is stored.
int eeprom_store(int slot, int address, uint16_t value) {
  Cnt8& b = g_cnt8[slot];
  if (!b.collecting) return store_changed(slot, address, value);
  b.pending[address] = value;
  b.dirty |= 1ull << address;
  return 0;
}

// The word as the board will hold it once the collected words are written.
void eeprom_word(int slot, int address, uint16_t* out) {
  const Cnt8& b = g_cnt8[slot];
  if ((b.dirty >> address) & 1) *out = b.pending[address];
  else slot_cnt8_eeprom_read(slot, address, out);
}

// Collects the EEPROM words of a set-up and writes them at its end, in address order, so that
// the mark words (62, 63) of a new board come after its settings: a power cut in between
// leaves a board that gets the defaults again.
class EepromBatch {
 public:
  explicit EepromBatch(int slot) : b_(g_cnt8[slot]), slot_(slot), outer_(!b_.collecting) {
    b_.collecting = true;
  }
  ~EepromBatch() {
    if (!outer_) return;
    b_.collecting = false;
    for (int a = 0; a < 64; ++a)
      if ((b_.dirty >> a) & 1) store_changed(slot_, a, b_.pending[a]);
    b_.dirty = 0;
  }
  EepromBatch(const EepromBatch&) = delete;
  EepromBatch& operator=(const EepromBatch&) = delete;

 private:
  Cnt8& b_;
  int slot_;
  bool outer_;
};

// Count or period latched through register 16: the selector, then bytes 16..19.
uint32_t latch_read(int slot, int selector) {
  reg_out(slot, 16, uint8_t(selector));
  reg_out(slot, 17, 0);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(reg_in(slot, 16 + i)) << (8 * i);
  return v;
}

bool pair_mode(int mode) { return mode == 0 || mode == 1 || mode == 4; }
// A channel that counts: a single counter, or a pair counter 0..3.
bool counting_mode(int slot, int channel) {
  int mode = g_cnt8[slot].mode[channel];
  return mode == 3 || (pair_mode(mode) && channel < 4);
}

uint32_t hz_of(uint32_t period, bool prescaled) {
  if (period == 0) return 0;
  // The prescaler divides the input by 11, so a prescaled period is 11 input periods.
  return uint32_t((prescaled ? 1100000000ull : 100000000ull) / period);
}

void scan_frequency(int slot, int c, uint32_t now) {
  Cnt8& b = g_cnt8[slot];
  Cnt8Channel& ch = b.ch[c];
  if (ch.range == kAuto && ch.switch_pending) {
    if (now - ch.switch_time < 5) return;
    ch.switch_pending = false;
  }
  uint32_t hz = 0;
  slot_cnt8_read_freq(slot, c, &hz);
  if (ch.range == kAuto) {
    bool on = hz > 3500 && !ch.prescaler, off = hz < 1000 && ch.prescaler;
    if (on || off) {
      slot_cnt8_set_prescaler(slot, c, on ? 1 : 0);
      uint32_t again = 0;
      slot_cnt8_read_freq(slot, c, &again);  // the value kept is the first reading
      ch.switch_pending = true;
      ch.switch_time = now;
    }
  }
  ch.freq_sum += hz;
  ++ch.freq_count;
  if ((b.gate_due || ch.freq_count == UINT16_MAX) && ch.freq_count != 0) {
    set_block_value(slot, c, ch.freq_sum / ch.freq_count);
    ch.freq_sum = 0;
    ch.freq_count = 0;
  }
}

// A filter width of 1..200 turns the filter of both channels of the pair on with it; any
// other width turns it off.
void configure_filter(int slot, int first_channel, int32_t width) {
  bool on = width >= 1 && width <= 200;
  if (on) slot_cnt8_set_filter(slot, first_channel, width);
  slot_cnt8_set_filter_enable(slot, first_channel, on);
  slot_cnt8_set_filter_enable(slot, first_channel + 1, on);
}

void configure_frequency(int slot, const IoDeviceRecord& r) {
  Cnt8& b = g_cnt8[slot];
  bool flag = io_param(r, 13) & 1;
  for (int c = 0; c < 8; ++c) {
    slot_cnt8_set_mode(slot, c, 2);
    slot_cnt8_set_input_flag(slot, c, flag);
  }
  // A gate outside 20..1000 ms would never close: the frequency is then averaged over 1 s.
  int32_t gate = io_param(r, 12);
  b.gate_ms = gate >= 20 && gate <= 1000 ? uint32_t(gate) : kDefaultGateMs;
  b.gate_start = GetTickCount();
  for (int t = 0; t < 4; ++t) {
    configure_filter(slot, 2 * t, io_param(r, 3u * t));
    int32_t limit = io_param(r, 3u * t + 1);
    int32_t setting = io_param(r, 3u * t + 2);
    Range range = setting == 1 ? kFixedOn : setting == 0 ? kFixedOff : kAuto;
    for (int c = 2 * t; c <= 2 * t + 1; ++c) {
      b.ch[c].limit_ms = limit >= 20 && limit <= 1800 ? uint32_t(limit) : kDefaultLimitMs;
      b.ch[c].range = range;
      b.ch[c].switch_pending = false;
      slot_cnt8_set_prescaler(slot, c, range == kFixedOn);
    }
  }
  for (int c = 0; c < 8; ++c) {
    slot_cnt8_reset_channel(slot, c);
    b.ch[c].period = 0;
    b.ch[c].freq_sum = 0;
    b.ch[c].freq_count = 0;
    set_block_value(slot, c, 0);
  }
}

void configure_counters(int slot, const IoDeviceRecord& r, bool four) {
  Cnt8& b = g_cnt8[slot];
  bool flag = io_param(r, four ? 8 : 4) & 1;
  for (int t = 0; t < 4; ++t) {
    int mode = 3;
    if (four) {
      int32_t m = io_param(r, 2u * t);
      mode = m == 1 || m == 4 ? m : 0;
    }
    for (int c = 2 * t; c <= 2 * t + 1; ++c) {
      if (!four || c == 2 * t) slot_cnt8_set_mode(slot, c, mode);
      slot_cnt8_set_input_flag(slot, c, flag);
    }
    configure_filter(slot, 2 * t, io_param(r, four ? 2u * t + 1 : uint32_t(t)));
  }
  for (int c = 0; c < 8; ++c) slot_cnt8_reset_channel(slot, c);
  for (int c = 0; c < (four ? 4 : 8); ++c) b.ch[c].last = slot_cnt8_read(slot, c);
}

bool any_cnt8() {
  for (const Cnt8& b : g_cnt8)
    if (b.configured == 2) return true;
  return false;
}

}  // namespace

// ---- 3-channel board ----------------------------------------------------------------------

int slot_cnt3_check(int slot, int counter) {
  if (!slot_ok(slot)) return -2;
  if (reg_in(slot, 0) != CNT3_BOARD_ID) return -1;
  if (counter < 0 || counter > 2) return -3;
  return 0;
}

int slot_cnt3_init(int slot) {
  if (int rc = slot_cnt3_check(slot, 0)) return rc;
  uint8_t control = reg_in(slot, 15);
  if (control != 0) reg_out(slot, 15, control & 0xFE);
  return 0;
}

int slot_cnt3_set_mode(int slot, int counter, int mode) {
  if (int rc = slot_cnt3_check(slot, counter)) return rc;
  if (mode < 1 || mode > 3) return -4;
  g_cnt3[slot].mode[counter] = uint8_t(mode);
  cnt3_write_control(slot, counter);
  return 0;
}

int slot_cnt3_set_switch(int slot, int counter, int on) {
  if (int rc = slot_cnt3_check(slot, counter)) return rc;
  if (on < 0 || on > 1) return -4;
  g_cnt3[slot].on[counter] = uint8_t(on);
  cnt3_write_control(slot, counter);
  return 0;
}

int slot_cnt3_clear(int slot, int counter) {
  if (int rc = slot_cnt3_check(slot, counter)) return rc;
  reg_out(slot, ctrl_reg(counter), reg_in(slot, ctrl_reg(counter)) & 0x07);
  return 0;
}

int slot_cnt3_status(int slot, int counter, int* out) {
  if (int rc = slot_cnt3_check(slot, counter)) return rc;
  *out = (reg_in(slot, ctrl_reg(counter)) >> 5) & 1;
  return 0;
}

int slot_cnt3_read(int slot, int counter, uint32_t* out) {
  if (int rc = slot_cnt3_check(slot, counter)) return rc;
  int first = 5 * counter + 2;
  reg_out(slot, first, 0);  // latches the count
  uint32_t v = 0;
  for (int i = 0; i < cnt3_bits(counter) / 8; ++i)
    v |= uint32_t(reg_in(slot, first + i)) << (8 * i);
  *out = v;
  return 0;
}

void slot_cnt3_scan() {
  bool any = false;
  for (const Cnt3& b : g_cnt3) any = any || b.configured;
  uint32_t now = GetTickCount();
  if (!any || now - g_cnt3_last_scan < 1000) return;
  g_cnt3_last_scan = now;
  for (int slot = 0; slot < SLOT_COUNT && slot < g_slot.slot_count; ++slot) {
    Cnt3& b = g_cnt3[slot];
    if (!b.configured) continue;
    for (int c = 0; c < 3; ++c) {
      uint32_t count = 0;
      if (slot_cnt3_read(slot, c, &count) != 0) continue;
      const uint8_t* flag = counting_flag(slot, c);
      if (flag && *flag) add_step(slot, c, count, &b.last[c], cnt3_bits(c));
    }
  }
}

void slot_cnt3_configure(int slot, const int modes[3], int switch_on) {
  if (!slot_ok(slot) || slot_cnt3_init(slot) != 0) return;
  Cnt3& b = g_cnt3[slot];
  for (int c = 0; c < 3; ++c) {
    slot_cnt3_set_mode(slot, c, modes[c]);
    slot_cnt3_set_switch(slot, c, switch_on ? 1 : 0);
    slot_cnt3_read(slot, c, &b.last[c]);
  }
  b.configured = 1;
  b.readings = true;
}

bool slot_cnt3_configured(int slot) { return slot_ok(slot) && g_cnt3[slot].configured; }

// ---- 8-channel board ----------------------------------------------------------------------

int slot_cnt8_check(int slot, int channel) {
  if (!slot_ok(slot)) return -2;
  if (reg_in(slot, 0) != CNT8_BOARD_ID) return -1;
  if (channel < 0 || channel > 7) return -3;
  return 0;
}

int slot_cnt8_eeprom_read(int slot, int address, uint16_t* out) {
  if (!slot_ok(slot)) return -2;
  if (address < 0 || address > 63) return -10;
  EepromLines e{slot};
  e.start();
  e.byte(uint8_t(0x80 | address));
  for (uint8_t v : {3, 1, 3, 1}) e.put(v);
  uint16_t word = 0;
  for (int bit = 0; bit < 16; ++bit) {
    e.put(5);
    word = uint16_t(word << 1 | (reg_in(slot, 1) & 1));
    e.put(7);
  }
  e.put(1);
  e.put(0);
  *out = word;
  return 0;
}

int slot_cnt8_eeprom_write(int slot, int address, uint16_t value) {
  if (!slot_ok(slot)) return -2;
  if (address < 0 || address > 63) return -10;
  EepromLines{slot}.command(0x30);  // write enable
  int rc = eeprom_write_step(slot, address, value);
  Sleep(10);
  EepromLines{slot}.command(0x00);  // write disable
  return rc;
}

int slot_cnt8_set_mode(int slot, int channel, int mode) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  if (mode < 0 || mode > 4) return -10;
  Cnt8& b = g_cnt8[slot];
  int g = channel / 2, even = 2 * g;
  bool pair = pair_mode(mode);
  set_bit(&b.reg10, g, mode == 4);
  set_bit(&b.reg4, g, mode == 0 || mode == 4);
  if (pair) {
    set_bit(&b.reg8, even, false);
    set_bit(&b.reg8, even + 1, false);
  } else {
    set_bit(&b.reg8, channel, mode == 2);
  }
  reg_out(slot, 10, b.reg10);
  reg_out(slot, 4, b.reg4);
  reg_out(slot, 8, b.reg8);
  for (int c = pair ? even : channel; c <= (pair ? even + 1 : channel); ++c) {
    slot_cnt8_reset_channel(slot, c);
    eeprom_store(slot, kWordMode + c, uint16_t(mode));
    b.mode[c] = uint8_t(mode);
  }
  return 0;
}

int slot_cnt8_set_input_flag(int slot, int channel, int on) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  Cnt8& b = g_cnt8[slot];
  set_bit(&b.reg0, channel, on != 0);
  reg_out(slot, 0, b.reg0);
  eeprom_store(slot, kWordFlags, b.reg0);
  return 0;
}

int slot_cnt8_set_filter_enable(int slot, int channel, int on) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  Cnt8& b = g_cnt8[slot];
  set_bit(&b.enables, channel, on != 0);
  if (channel < 4) reg_out(slot, 5, b.enables & 0x0F);
  else reg_out(slot, 6, uint8_t(b.enables >> 4));
  eeprom_store(slot, kWordEnables, b.enables);  // only when the stored word differs
  return 0;
}

int slot_cnt8_set_filter(int slot, int channel, int width) {
  if (!slot_ok(slot)) return -2;
  if (width < 0 || width > 32767 || channel < 0 || channel > 7) return -10;
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  int g = group_of(channel);
  g_cnt8[slot].width[g] = uint16_t(width);
  reg_out(slot, 27, 0);
  reg_out(slot, 24 + g, uint8_t((width * 2) & 0xFF));
  reg_out(slot, 27, 1);
  reg_out(slot, 24 + g, uint8_t(width >> 7));
  eeprom_store(slot, kWordWidth + g, uint16_t(width));
  return 0;
}

int slot_cnt8_reset_channel(int slot, int channel) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  reg_out(slot, 19, uint8_t(1u << channel));
  reg_out(slot, 19, 0);
  g_cnt8[slot].ch[channel].first_read_done = false;
  return 0;
}

int slot_cnt8_set_prescaler(int slot, int channel, int on) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  Cnt8& b = g_cnt8[slot];
  b.ch[channel].prescaler = on != 0;
  set_bit(&b.reg9, channel, on != 0);
  reg_out(slot, 9, b.reg9);
  return 0;
}

int slot_cnt8_read_count(int slot, int channel, uint32_t* out, int* decreased) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  Cnt8Channel& ch = g_cnt8[slot].ch[channel];
  uint32_t count = latch_read(slot, channel);
  int down = 0;
  if (!ch.first_read_done) {
    ch.first_read_done = true;
    ch.remembered = count;
  } else if (count < ch.remembered) {
    down = 1;  // measured against the higher count next time
  } else {
    ch.remembered = count;
  }
  *out = count;
  if (decreased) *decreased = down;
  return 0;
}

int slot_cnt8_read_pair(int slot, int channel, int32_t* out, int* decreased) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  int even = channel & ~1;
  uint32_t a = 0, b = 0;
  int da = 0, db = 0;
  slot_cnt8_read_count(slot, even, &a, &da);
  slot_cnt8_read_count(slot, even + 1, &b, &db);
  *out = int32_t(a - b);
  if (decreased) *decreased = da || db;
  return 0;
}

int slot_cnt8_read_period(int slot, int channel, uint32_t* out) {
  if (int rc = slot_cnt8_check(slot, channel)) return rc;
  *out = latch_read(slot, channel + 8);
  return 0;
}

int slot_cnt8_read_freq(int slot, int channel, uint32_t* out) {
  uint32_t period = 0;
  if (int rc = slot_cnt8_read_period(slot, channel, &period)) return rc;
  Cnt8Channel& ch = g_cnt8[slot].ch[channel];
  uint32_t now = GetTickCount();
  if (period != 0) {
    ch.period = period;
    ch.period_time = now;
  } else if (now - ch.period_time >= ch.limit_ms) {
    *out = 0;
    return -15;
  }
  *out = hz_of(ch.period, ch.prescaler);
  if (period != 0) slot_cnt8_reset_channel(slot, channel);
  return 0;
}

namespace {
// The channel's hardware count by its mode; false when the board fails its check (a pulled
// board reads nothing, rather than a count of 0).
// `decreased`, when given, is set when a hardware count read went below the one remembered.
bool cnt8_reading(int slot, int channel, uint32_t* out, int* decreased = nullptr) {
  if (slot_cnt8_check(slot, channel) != 0) return false;
  int mode = g_cnt8[slot].mode[channel];
  uint32_t count = 0;
  if (mode == 3) {
    if (slot_cnt8_read_count(slot, channel, &count, decreased) != 0) return false;
  } else if (pair_mode(mode) && channel < 4) {
    int32_t v = 0;
    if (slot_cnt8_read_pair(slot, 2 * channel, &v, decreased) != 0) return false;
    count = uint32_t(v);
  }
  *out = count;
  return true;
}
}  // namespace

uint32_t slot_cnt8_read(int slot, int channel) {
  uint32_t v = 0;
  return cnt8_reading(slot, channel, &v) ? v : 0;
}

void slot_cnt8_clear(int slot, int channel) {
  if (slot_cnt8_check(slot, channel) != 0) return;
  int mode = g_cnt8[slot].mode[channel];
  if (mode == 3) {
    slot_cnt8_reset_channel(slot, channel);
  } else if (pair_mode(mode) && channel < 4) {
    slot_cnt8_reset_channel(slot, 2 * channel);
    slot_cnt8_reset_channel(slot, 2 * channel + 1);
  }
}

int slot_cnt8_init(int slot) {
  if (int rc = slot_cnt8_check(slot, 0)) return rc;
  Cnt8& b = g_cnt8[slot];
  EepromBatch batch(slot);
  (void)reg_in(slot, 6);
  b.reg0 = 0;
  for (int reg : {0, 4, 5, 6}) reg_out(slot, reg, 0);
  b.reg4 = b.enables = b.reg8 = b.reg9 = b.reg10 = 0;
  std::memset(b.width, 0, sizeof b.width);
  for (int c = 0; c < 8; ++c) {
    b.mode[c] = CNT8_NO_MODE;
    b.ch[c] = Cnt8Channel{};
    b.ch[c].limit_ms = kDefaultLimitMs;
  }
  uint16_t mark = 0;
  slot_cnt8_eeprom_read(slot, kWordMark, &mark);
  if (mark != kMark) {  // a new board: the defaults
    for (int c = 0; c < 8; ++c) {
      slot_cnt8_set_input_flag(slot, c, 0);
      slot_cnt8_set_mode(slot, c, 3);
    }
    for (int c = 0; c < 8; ++c) {
      slot_cnt8_set_filter_enable(slot, c, 0);
      slot_cnt8_set_filter(slot, c, 1);
    }
    eeprom_store(slot, kWordMark, kMark);
    eeprom_store(slot, kWordVersion, kVersion);
    return 0;
  }
  // The stored settings; a stored value no operation accepts (a damaged word) gives that
  // setting's default.
  uint16_t w = 0;
  for (int c = 0; c < 8;) {
    eeprom_word(slot, kWordMode + c, &w);
    int mode = (w & 0xFF) <= 4 ? w & 0xFF : 3;
    slot_cnt8_set_mode(slot, c, mode);
    c += (mode == 0 || mode == 1) && c % 2 == 0 ? 2 : 1;  // the pair is set already
  }
  eeprom_word(slot, kWordFlags, &w);
  for (int c = 0; c < 8; ++c) slot_cnt8_set_input_flag(slot, c, (w >> c) & 1);
  for (int g = 0; g < 3; ++g) {
    eeprom_word(slot, kWordWidth + g, &w);
    slot_cnt8_set_filter(slot, g == 0 ? 0 : g == 1 ? 2 : 4, w <= 32767 ? w : 1);
  }
  eeprom_word(slot, kWordEnables, &w);
  for (int c = 0; c < 8; ++c) slot_cnt8_set_filter_enable(slot, c, (w >> c) & 1);
  return 0;
}

void slot_cnt8_scan() {
  if (!any_cnt8()) return;
  uint32_t now = GetTickCount();
  for (Cnt8& b : g_cnt8) {
    b.gate_due = false;
    if (b.configured != 2 || b.gate_ms == 0 || now - b.gate_start < b.gate_ms) continue;
    b.gate_due = true;
    b.gate_start = now;
  }
  bool two_seconds = now - g_cnt8_last_tick >= 2000;
  if (two_seconds) g_cnt8_last_tick = now;
  for (int c = 0; c < 8; ++c) {
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
      Cnt8& b = g_cnt8[slot];
      if (b.configured != 2) continue;
      int mode = b.mode[c];
      if (mode == 2) {
        scan_frequency(slot, c, now);
        continue;
      }
      uint32_t reading = 0;
      if (!counting_mode(slot, c) || !two_seconds || !cnt8_reading(slot, c, &reading)) continue;
      const uint8_t* flag = counting_flag(slot, c);
      if (flag && *flag) add_step(slot, c, reading, &b.ch[c].last);
    }
    busy_wait(8);
  }
}

void slot_cnt8_configure(int slot, const IoDeviceRecord& r) {
  if (!slot_ok(slot)) return;
  EepromBatch batch(slot);  // the restored settings and the record's, each word written once
  if (slot_cnt8_init(slot) != 0) return;
  Cnt8& b = g_cnt8[slot];
  b.gate_ms = 0;
  if (r.type == 0x6361C) configure_frequency(slot, r);
  else configure_counters(slot, r, r.type == 0x6361F4);
  b.configured = 2;
  b.readings = true;
}

bool slot_cnt8_configured(int slot) { return slot_ok(slot) && g_cnt8[slot].configured == 2; }

int slot_cnt8_mode(int slot, int channel) {
  if (!slot_ok(slot) || channel < 0 || channel > 7) return CNT8_NO_MODE;
  return g_cnt8[slot].mode[channel];
}

void slot_cnt_forget(int slot) {
  slot_cnt_new_run(slot);
  if (!slot_ok(slot)) return;
  g_cnt3[slot].readings = false;
  g_cnt8[slot].readings = false;
}

void slot_cnt_new_run(int slot) {
  if (!slot_ok(slot)) return;
  g_cnt3[slot].configured = 0;
  g_cnt8[slot].configured = 0;
}

// ---- the board side of the counter functions ----------------------------------------------

bool slot_cnt_board_usable(int slot, bool eight, int channel) {
  if (!slot_ok(slot) || slot >= g_slot.slot_count) return false;
  if (!eight) return g_cnt3[slot].configured && channel >= 0 && channel <= 2;
  if (!slot_cnt8_configured(slot) || channel < 0 || channel > 7) return false;
  return counting_mode(slot, channel);
}

namespace {
uint32_t* last_reading(int slot, bool eight, int channel) {
  return eight ? &g_cnt8[slot].ch[channel].last : &g_cnt3[slot].last[channel];
}
// False when the board fails its check: a board pulled in the middle of a program pass gives
// no reading, and nothing is added for it.
bool hardware_count(int slot, bool eight, int channel, uint32_t* out, int* decreased = nullptr) {
  if (eight) return cnt8_reading(slot, channel, out, decreased);
  return slot_cnt3_read(slot, channel, out) == 0;
}
// When the channel counts, the hardware count read now is added to its value. With
// `unless_anew`, an 8-channel reading below the count remembered adds nothing: its hardware
// counts only go up, so the board counted from 0 again (put back while the application was
// stopped), and the reading tells nothing.
void catch_up(int slot, bool eight, int channel, bool unless_anew = false) {
  const uint8_t* flag = counting_flag(slot, channel);
  uint32_t reading = 0;
  int decreased = 0;
  if (flag && *flag &&
      hardware_count(slot, eight, channel, &reading, unless_anew ? &decreased : nullptr) &&
      !decreased)
    add_step(slot, channel, reading, last_reading(slot, eight, channel),
             eight ? 32 : cnt3_bits(channel));
}
}  // namespace

namespace {
// The 3-channel board still runs the set-up the last readings were taken under: one put back
// while the application was stopped holds its counters (register 15 bit 0, set at power on)
// and shows none of the modes written to it.
bool cnt3_still_set_up(int slot) {
  if (slot_cnt3_check(slot, 0) != 0 || (reg_in(slot, 15) & 1)) return false;
  const Cnt3& b = g_cnt3[slot];
  for (int c = 0; c < 3; ++c)
    if ((reg_in(slot, ctrl_reg(c)) & 7) != b.mode[c] * 2 + b.on[c]) return false;
  return true;
}
}  // namespace

void slot_cnt_catch_up_kept(int slot, bool eight) {
  if (!slot_ok(slot)) return;
  if (!eight) {
    if (g_cnt3[slot].readings && cnt3_still_set_up(slot))
      for (int c = 0; c < 3; ++c) catch_up(slot, false, c);
    return;
  }
  if (g_cnt8[slot].readings)
    for (int c = 0; c < 8; ++c)
      if (counting_mode(slot, c)) catch_up(slot, true, c, true);
}

void slot_cnt_catch_up_all() {
  for (int slot = 0; slot < SLOT_COUNT && slot < g_slot.slot_count; ++slot) {
    for (int c = 0; c < 3; ++c)
      if (slot_cnt_board_usable(slot, false, c)) catch_up(slot, false, c);
    for (int c = 0; c < 8; ++c)
      if (slot_cnt_board_usable(slot, true, c)) catch_up(slot, true, c);
  }
}

bool slot_cnt_board_catch_up(int slot, bool eight, int channel) {
  if (!slot_cnt_board_usable(slot, eight, channel)) return false;
  catch_up(slot, eight, channel);
  return true;
}

bool slot_cnt_board_value(int slot, bool eight, int channel, uint64_t* value, bool* counting) {
  if (!slot_cnt_board_usable(slot, eight, channel)) return false;
  const uint8_t* flag = counting_flag(slot, channel);
  if (value) *value = block_value(slot, channel);
  if (counting) *counting = flag && *flag;
  return true;
}

bool slot_cnt_board_start(int slot, bool eight, int channel) {
  if (!slot_cnt_board_usable(slot, eight, channel)) return false;
  uint8_t* flag = counting_flag(slot, channel);
  if (flag && !*flag) {
    *flag = 1;
    uint32_t reading = 0;
    if (hardware_count(slot, eight, channel, &reading))
      *last_reading(slot, eight, channel) = reading;
  }
  return true;
}

bool slot_cnt_board_stop(int slot, bool eight, int channel) {
  if (!slot_cnt_board_catch_up(slot, eight, channel)) return false;
  if (uint8_t* flag = counting_flag(slot, channel)) *flag = 0;
  return true;
}

bool slot_cnt_board_preset(int slot, bool eight, int channel, uint64_t preset) {
  if (!slot_cnt_board_usable(slot, eight, channel)) return false;
  if (eight) slot_cnt8_clear(slot, channel);
  else slot_cnt3_clear(slot, channel);
  uint32_t reading = 0;
  if (hardware_count(slot, eight, channel, &reading)) *last_reading(slot, eight, channel) = reading;
  set_block_value(slot, channel, preset);
  return true;
}

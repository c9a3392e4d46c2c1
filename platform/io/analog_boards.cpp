// The analog input and output boards: their calibration memory, the analog input scan and the
// analog output writes. Cycle thread only.
#include "platform/io/analog_boards.h"

#include <cmath>
#include <cstring>

#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/pwm_board.h"
#include "platform/io/slot_state.h"
#include "platform/pac_prim.h"

namespace {

uint8_t reg_in(int slot, int reg) { return _pac_inp(slot_get_base(slot) + 2 * reg); }
void reg_out(int slot, int reg, uint8_t value) { _pac_outp(slot_get_base(slot) + 2 * reg, value); }
bool slot_ok(int slot) { return slot >= 0 && slot < SLOT_COUNT; }
void busy_wait(int tick_reads) {
  for (int i = 0; i < tick_reads; ++i) (void)GetTickCount();
}

struct AnalogIn {
  uint8_t gain[16];
  uint16_t cal_gain[5];
  int16_t cal_offset[5];
  int16_t sample[16];
};
AnalogIn g_ai[SLOT_COUNT];
int g_scan_channel = 0;  // channel whose conversion is running
bool g_upper_bank = false;

struct Line {
  float slope, intercept;
};
struct AnalogOut {
  Line current[4], voltage[4];
};
AnalogOut g_ao[SLOT_COUNT];

// Calibration memory, read serially through register 0 (bit 1 select, bit 2 clock, bit 3
// data in); the data bit comes back as bit 6 of `data_reg`.
uint16_t read_cal(int slot, int address, int data_reg) {
  uint8_t v = 0;
  auto put = [&](uint8_t x) {
    v = x;
    reg_out(slot, 0, x);
  };
  for (uint8_t x : {18, 22, 26, 30, 26, 30, 18, 22}) put(x);
  for (int bit = 0; bit < 6; ++bit) {
    uint8_t d = uint8_t((v & 0xF3) | ((address >> bit) & 1) << 3);
    put(d);
    put(uint8_t(d + 4));
  }
  put(v & 0xFB);
  uint16_t word = 0;
  for (int bit = 0; bit < 16; ++bit) {
    put(v | 4);
    uint16_t in = (reg_in(slot, data_reg) >> 6) & 1;
    put(v & 0xFB);
    word = uint16_t(word >> 1 | in << 15);  // the first bit read ends as bit 0
  }
  put(v & 0xF1);
  return word;
}

bool ai_configured(int slot) { return g_slot.ai[slot].configured != 0; }
bool ai_sixteen(int slot) { return g_slot.ai[slot].sixteen != 0; }

// Register 1 := channel and gain (plus the upper bank).
void ai_select(int slot, int channel, bool upper) {
  int gain = g_ai[slot].gain[upper ? channel + 8 : channel] & 7;
  reg_out(slot, 1, uint8_t(channel + gain * 8 + (upper ? 128 : 0)));
}

void ai_start(int slot) {
  reg_out(slot, 0, 0);
  busy_wait(3);
  reg_out(slot, 0, 128);
  busy_wait(3);
  reg_out(slot, 0, 0);
}

void ai_wait(int slot, int polls) {
  for (int i = 0; i < polls; ++i)
    if (reg_in(slot, 3) & 0x80) return;
}

int16_t ai_sample(int slot, int channel) {
  int raw = int(int8_t(reg_in(slot, 2))) * 64 + (reg_in(slot, 1) >> 2);
  const AnalogIn& a = g_ai[slot];
  int g = a.gain[channel] <= 4 ? a.gain[channel] : 0;
  int sample = a.cal_offset[g] + ((raw * int(a.cal_gain[g])) >> 13);
  return int16_t(sample < -32768 ? -32768 : sample > 32767 ? 32767 : sample);
}

int ao_write(int slot, int channel, float value, bool current) {
  if (!slot_ok(slot)) return -2;
  if (channel < 0 || channel > 3) return -3;
  const Line& l = current ? g_ao[slot].current[channel] : g_ao[slot].voltage[channel];
  float code = value * l.slope + l.intercept;
  // A value off the line's ends (a NaN, an infinity, a damaged calibration) clamps to the
  // board's 14-bit code range instead of converting a value no integer holds.
  uint32_t c = !(code > 0.0f) ? 0u : code >= 16383.0f ? 16383u : uint32_t(code);
  reg_out(slot, 1, uint8_t(c & 0xFF));
  reg_out(slot, 2, uint8_t(((c >> 8) & 0x3F) + 64 * channel));
  busy_wait(40);
  reg_out(slot, 0, 0);
  reg_out(slot, 0, 255);
  return 0;
}

}  // namespace

void slot_analog_reset_run() {
  std::memset(g_ai, 0, sizeof g_ai);
  g_scan_channel = 0;
  g_upper_bank = false;
  slot_pwm_reset_run();
}

// ---- analog input -------------------------------------------------------------------------

uint16_t slot_ai_read_cal(int slot, int address) {
  return slot_ok(slot) ? read_cal(slot, address & 63, 3) : 0;
}

void slot_ai_set_gain(int slot, int channel, int gain) {
  if (slot_ok(slot) && channel >= 0 && channel < 16) g_ai[slot].gain[channel] = uint8_t(gain);
}

void slot_ai_init(int slot) {
  if (!slot_ok(slot)) return;
  AnalogIn& a = g_ai[slot];
  for (int g = 0; g < 5; ++g) {
    a.cal_gain[g] = slot_ai_read_cal(slot, g);
    a.cal_offset[g] = int16_t(slot_ai_read_cal(slot, 5 + g));
  }
  std::memset(a.sample, 0, sizeof a.sample);
  SlotAnalogIn& avg = g_slot.ai[slot];
  std::memset(avg.sum, 0, sizeof avg.sum);
  std::memset(avg.count, 0, sizeof avg.count);
  // One conversion of every channel settles the converter; the results are not used.
  for (int ch = 0; ch < (ai_sixteen(slot) ? 16 : 8); ++ch) {
    ai_select(slot, ch & 7, ch >= 8);
    ai_start(slot);
    ai_wait(slot, 200);
  }
  ai_select(slot, 0, false);
  ai_start(slot);
  ai_wait(slot, 2000);
  g_scan_channel = 0;
  g_upper_bank = false;
}

void slot_ai_scan() {
  int last = -1;
  bool sixteen = false;
  for (int slot = 0; slot < SLOT_COUNT; ++slot)
    if (ai_configured(slot)) last = slot, sixteen = sixteen || ai_sixteen(slot);
  if (last < 0) return;
  const int conversions = sixteen ? 16 : 8;
  for (int rep = 0; rep < conversions; ++rep) {
    int n = g_scan_channel;
    int next = (n + 1) & 7;
    bool wrapped = next == 0;
    bool next_bank = wrapped ? !g_upper_bank : g_upper_bank;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
      if (!ai_configured(slot)) continue;
      bool upper = ai_sixteen(slot) && g_upper_bank;
      int channel = upper ? n + 8 : n;
      g_ai[slot].sample[channel] = ai_sample(slot, channel);
      ai_select(slot, next, ai_sixteen(slot) && next_bank);
    }
    g_scan_channel = next;
    if (wrapped) g_upper_bank = !g_upper_bank;
    busy_wait(50);
    // One start pulse on every board at once: all boards convert in parallel.
    for (int slot = 0; slot < SLOT_COUNT; ++slot)
      if (ai_configured(slot)) ai_start(slot);
    if (rep + 1 < conversions) ai_wait(last, 2000);
  }
}

int16_t slot_ai_sample(int slot, int channel) {
  if (!slot_ok(slot) || channel < 0 || channel >= 16) return 0;
  return g_ai[slot].sample[channel];
}

// ---- analog output ------------------------------------------------------------------------

uint16_t slot_ao_read_cal(int slot, int address) {
  return slot_ok(slot) ? read_cal(slot, address & 63, 1) : 0;
}

void slot_ao_init(int slot) {
  if (!slot_ok(slot)) return;
  reg_out(slot, 0, 0);
  reg_out(slot, 0, 255);
  for (int c = 0; c < 4; ++c) {
    float w48 = slot_ao_read_cal(slot, 48 + c), w52 = slot_ao_read_cal(slot, 52 + c);
    float w56 = slot_ao_read_cal(slot, 56 + c), w60 = slot_ao_read_cal(slot, 60 + c);
    // 0 mA gives w48 and 20 mA w52; -10 V gives w56 + 0.5 and +10 V w60 + 0.5.
    g_ao[slot].current[c] = {(w52 - w48) * 0.05f, w48};
    g_ao[slot].voltage[c] = {(w60 - w56) * 0.05f, (w60 - w56 + 1) * 0.5f + w56};
  }
}

int slot_ao_write_current(int slot, int channel, float milliamperes) {
  return ao_write(slot, channel, milliamperes, true);
}

int slot_ao_write_voltage(int slot, int channel, float volts) {
  return ao_write(slot, channel, volts, false);
}

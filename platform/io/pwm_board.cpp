// The PWM board: channel modes, timing, bursts, start and stop, and its digital inputs.
// Cycle thread only.
#include <cstring>

#include "host/pac_sdk.h"
#include "platform/io/pwm_board.h"
#include "platform/io/slot_state.h"
#include "platform/pac_prim.h"

namespace {

// Drives the board from settings kept per slot and channel in g_pwm: a setter stores new values
// there, then slot_pwm_program selects the channel and copies one group of them to its registers,
// which lie two addresses apart. A setting must be stored before programming, since
// slot_pwm_program is told only which group to write. slot_pwm_reset_run clears the settings but
// writes no register.
uint8_t reg_in(int slot, int reg) { return _pac_inp(slot_get_base(slot) + 2 * reg); }
void reg_out(int slot, int reg, uint8_t value) { _pac_outp(slot_get_base(slot) + 2 * reg, value); }

struct PwmSettings {
  uint16_t high, low;  // ticks after prescaling
  uint16_t burst;
  uint8_t prescaler;  // 0..7
  uint8_t enable;
  uint8_t mode;  // 1 continuous, 0 a counted number of pulses
};

// reg3 and reg4 mirror what was last written to those registers, so one channel's bit can change
// while the other seven keep theirs.
struct PwmBoard {
  bool configured;
  uint8_t reg3, reg4;
  PwmSettings ch[8];
};
PwmBoard g_pwm[SLOT_COUNT];
// Set-ups of each slot's board since the driver started; a new run does not restart it, so a
// set-up (which stops every channel) is told apart from the one before it.
uint32_t g_pwm_setups[SLOT_COUNT];

// The smallest prescaler code k for which time >> k fits in 16 bits; -1 when none does.
int prescaler_for(uint32_t time) {
  // 100000 exceeds 65535 but not 131070, so it gets code 1; the longest time that fits is 65535 *
  // 128 = 8388480.
  for (int k = 0; k <= 7; ++k)
    if (time <= (0xFFFFu << k)) return k;
  return -1;
}

}  // namespace

// The range test comes first because the slot picks the address to read; a missing board answers
// -1 even when the channel is bad too.
int slot_pwm_check(int slot, int channel) {
  if (slot < 0 || slot >= SLOT_COUNT) return -2;
  if (reg_in(slot, 0) != PWM_BOARD_ID) return -1;
  if (channel < 0 || channel > 7) return -3;
  return 0;
}

int slot_pwm_init(int slot) {
  if (int rc = slot_pwm_check(slot, 0)) return rc;
  reg_out(slot, 0, 0);
  return 0;
}

int slot_pwm_program(int slot, int channel, PwmWhat what) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  const PwmSettings& s = g_pwm[slot].ch[channel];
  uint8_t select = uint8_t(1u << channel);
  reg_out(slot, 7, select);
  // Register 5 must echo the selection, otherwise the writes below could reach another channel.
  if (reg_in(slot, 5) != select) return -4;
  switch (what) {
    case PWM_TIMING:
      reg_out(slot, 8, uint8_t(s.high));
      reg_out(slot, 9, uint8_t(s.high >> 8));
      reg_out(slot, 10, uint8_t(s.low));
      reg_out(slot, 11, uint8_t(s.low >> 8));
      break;
    case PWM_BURST:
      if (s.burst != 0) {
        reg_out(slot, 12, uint8_t(s.burst));
        reg_out(slot, 13, uint8_t(s.burst >> 8));
      } else {
        reg_out(slot, 12, 1);
      }
      break;
    case PWM_MODE:
      // Prescaler in bits 0..2, enable in bit 3, mode in bit 4: values 3, 1 and 1 give 3 + 8 + 16
      // = 27.
      reg_out(slot, 14, uint8_t(s.prescaler | s.enable * 8 | s.mode * 16));
      break;
    case PWM_TRIGGER:
      reg_out(slot, 15, 0);
      break;
  }
  return 0;
}

int slot_pwm_set_channel_mode(int slot, int channel, int pwm) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  PwmBoard& b = g_pwm[slot];
  uint8_t bit = uint8_t(1u << channel);
  if (pwm) {
    b.ch[channel].enable = 1;
    slot_pwm_program(slot, channel, PWM_MODE);
    b.reg4 &= uint8_t(~bit);
    b.reg3 |= bit;
  } else {
    b.reg3 &= uint8_t(~bit);
    b.reg4 |= bit;
  }
  reg_out(slot, 4, b.reg4);
  reg_out(slot, 3, b.reg3);
  return 0;
}

// `duty` is in thousandths: 1000 Hz at 250 gives a period of 10000 ticks, 2500 high and 7500 low.
int slot_pwm_set_pulse(int slot, int channel, uint32_t frequency, uint32_t duty) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  if (frequency == 0) return -5;  // no period at all
  if (duty > 1000) duty = 1000;
  // Periods reach 10^7 ticks and duty 10^3: the products need 64 bits.
  uint64_t period = 10000000u / frequency;
  uint64_t high = duty * period / 1000, low = (1000 - duty) * period / 1000;
  return slot_pwm_set_timing(slot, channel, uint32_t(high), uint32_t(low));
}

int slot_pwm_set_timing(int slot, int channel, uint32_t high, uint32_t low) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  int kh = prescaler_for(high), kl = prescaler_for(low);
  if (kh < 0) return -5;
  if (kl < 0) return -6;
  // Both times share one prescaler, so the larger code wins: 100000 and 300000 need 1 and 3, and
  // become 12500 and 37500 with code 3.
  int k = kh > kl ? kh : kl;
  PwmSettings& s = g_pwm[slot].ch[channel];
  s.high = uint16_t(high >> k);
  s.low = uint16_t(low >> k);
  s.prescaler = uint8_t(k);
  int rc = slot_pwm_program(slot, channel, PWM_TIMING);
  // The prescaler travels in the mode register, so new timing takes both writes.
  return rc != 0 ? rc : slot_pwm_program(slot, channel, PWM_MODE);
}

int slot_pwm_set_burst(int slot, int channel, uint16_t count) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  g_pwm[slot].ch[channel].burst = count;
  return slot_pwm_program(slot, channel, PWM_BURST);
}

int slot_pwm_set_mode(int slot, int channel, int mode) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  PwmSettings& s = g_pwm[slot].ch[channel];
  s.mode = mode == 1 ? 1 : 0;
  if (s.mode == 1) {
    // This replaces the stored count, so a return to counted pulses needs slot_pwm_set_burst
    // again.
    s.burst = 1;
    if (int rc = slot_pwm_program(slot, channel, PWM_BURST)) return rc;
  }
  return slot_pwm_program(slot, channel, PWM_MODE);
}

int slot_pwm_start(int slot, int channel) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  g_pwm[slot].ch[channel].enable = 1;
  if (slot_pwm_program(slot, channel, PWM_MODE) != 0) return -1;
  return slot_pwm_program(slot, channel, PWM_TRIGGER);
}

// Enable drops and then rises again without a trigger; the answer is that of the disabling write.
int slot_pwm_stop(int slot, int channel) {
  if (int rc = slot_pwm_check(slot, channel)) return rc;
  PwmSettings& s = g_pwm[slot].ch[channel];
  s.enable = 0;
  int rc = slot_pwm_program(slot, channel, PWM_MODE);
  s.enable = 1;
  slot_pwm_program(slot, channel, PWM_MODE);
  return rc;
}

// Only the slot's range is checked, not the board id. A raw 0xFE gives bits 0x01: values[0] is 1,
// the rest 0.
int slot_pwm_read_inputs(int slot, uint8_t* out, uint8_t values[8]) {
  if (slot < 0 || slot >= SLOT_COUNT) return -2;
  uint8_t bits = uint8_t(~reg_in(slot, 1));  // the inputs read active low
  if (out) *out = bits;
  if (values)
    for (int i = 0; i < 8; ++i) values[i] = (bits >> i) & 1;
  return 0;
}

void slot_pwm_set_configured(int slot) {
  if (slot < 0 || slot >= SLOT_COUNT) return;
  g_pwm[slot].configured = true;
  ++g_pwm_setups[slot];
}

uint32_t slot_pwm_setups(int slot) {
  return slot >= 0 && slot < SLOT_COUNT ? g_pwm_setups[slot] : 0;
}

bool slot_pwm_configured(int slot) {
  return slot >= 0 && slot < SLOT_COUNT && g_pwm[slot].configured;
}

void slot_pwm_reset_run() { std::memset(g_pwm, 0, sizeof g_pwm); }

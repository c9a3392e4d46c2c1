// The backplane's PWM board (id byte 100; 8 channels, each a PWM output or a digital output,
// and 8 digital inputs), driven through its byte registers. The I/O configuration sets it up,
// the I/O exchange reads its inputs, and the PWM block drives its channels 0..7.
//
// Board operations answer 0, -2 for a slot outside 0..7, -1 when the slot's id byte is not
// the board's and -3 for a bad channel.
#pragma once

#include <cstdint>

constexpr uint8_t PWM_BOARD_ID = 100;

// Timing is counted in board ticks of 1 us; frequencies in tenths of a hertz; duty cycles in
// tenths of a percent.
enum PwmWhat { PWM_TIMING = 0, PWM_BURST = 1, PWM_MODE = 2, PWM_TRIGGER = 3 };
int slot_pwm_check(int slot, int channel);
int slot_pwm_init(int slot);
// pwm non-zero: the channel is a PWM output, else a digital output.
int slot_pwm_set_channel_mode(int slot, int channel, int pwm);
// Programs one group of the channel's settings; -4 when the channel does not answer its
// select.
int slot_pwm_program(int slot, int channel, PwmWhat what);
// -5 for a frequency of 0 (no period); else as slot_pwm_set_timing.
int slot_pwm_set_pulse(int slot, int channel, uint32_t frequency, uint32_t duty);
// High and low time in ticks; -5 or -6 when the high or the low time exceeds 0xFFFF x 128.
int slot_pwm_set_timing(int slot, int channel, uint32_t high, uint32_t low);
int slot_pwm_set_burst(int slot, int channel, uint16_t count);
// 1: continuous output; 0: a counted number of pulses (the burst count).
int slot_pwm_set_mode(int slot, int channel, int mode);
int slot_pwm_start(int slot, int channel);  // -1 when the mode cannot be programmed
int slot_pwm_stop(int slot, int channel);
// The digital inputs: out bit i and values[i] = input i on.
int slot_pwm_read_inputs(int slot, uint8_t* out, uint8_t values[8]);
// The configuration's mark: the board was set up in this run.
void slot_pwm_set_configured(int slot);
bool slot_pwm_configured(int slot);
// How often the slot's board was set up since the driver started: a set-up stops every
// channel, so whoever drives the channels programs them again when the count moved on.
uint32_t slot_pwm_setups(int slot);
// A new run: no PWM board is configured and every channel's settings are cleared.
void slot_pwm_reset_run();

// The backplane's analog input board (id byte 3; 8 channels, or 16 in two banks), analog
// output board (id byte 5; 4 channels, current or voltage) and PWM board (id byte 100; 8
// channels, each a PWM output or a digital output, and 8 digital inputs), driven through
// their byte registers. The I/O configuration sets them up, the I/O exchange takes the analog
// samples, writes the analog outputs and reads the PWM board's inputs, and the PWM block
// drives the PWM channels.
//
// Board operations answer 0, -2 for a slot outside 0..7, -1 when the slot's id byte is not
// the board's and -3 for a bad channel.
#pragma once

#include <cstdint>

constexpr uint8_t AI_BOARD_ID = 3;
constexpr uint8_t AO_BOARD_ID = 5;
constexpr uint8_t PWM_BOARD_ID = 100;

// A new run: no analog input or PWM board is configured, the scan starts at channel 0.
void slot_analog_reset_run();

// ---- analog input board -------------------------------------------------------------------
// Word `address` (0..63) of the board's calibration memory.
uint16_t slot_ai_read_cal(int slot, int address);
// The gain code (0..4) of channel 0..15, from the channel's range (set before the init).
void slot_ai_set_gain(int slot, int channel, int gain);
// Reads the calibration, converts every channel once and starts the conversion of channel 0.
// The configured and 16-channel marks are the slot's (SlotAnalogIn in slot_state.h).
void slot_ai_init(int slot);
// Every cycle while a board is configured: 8 conversions (16 with a 16-channel board), one
// channel of every board at a time.
void slot_ai_scan();
int16_t slot_ai_sample(int slot, int channel);  // the scan's last sample of the channel

// ---- analog output board ------------------------------------------------------------------
uint16_t slot_ao_read_cal(int slot, int address);
// Reads the calibration lines of the four channels.
void slot_ao_init(int slot);
// The value through the channel's calibration line into a 14-bit code; the caller limits it
// to 0..20 mA or -10..10 V first. A code outside 0..0x3FFF (a NaN included) is clamped.
int slot_ao_write_current(int slot, int channel, float milliamperes);
int slot_ao_write_voltage(int slot, int channel, float volts);

// ---- PWM board (channels 0..7) ------------------------------------------------------------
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

// The backplane's analog input board (id byte 3; 8 channels, or 16 in two banks) and analog
// output board (id byte 5; 4 channels, current or voltage), driven through their byte
// registers. The I/O configuration sets them up, the I/O exchange takes the analog samples
// and writes the analog outputs. The PWM board: pwm_board.h.
//
// Board operations answer 0, -2 for a slot outside 0..7, -1 when the slot's id byte is not
// the board's and -3 for a bad channel.
#pragma once

#include <cstdint>

constexpr uint8_t AI_BOARD_ID = 3;
constexpr uint8_t AO_BOARD_ID = 5;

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

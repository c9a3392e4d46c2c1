// The backplane's analog input, analog output and PWM boards: set-up, the analog input
// scan and the channel operations that the I/O exchange calls.
#pragma once

#include <cstdint>

void slot_ai_init(int slot, const uint8_t gains[16], int channels);
void slot_ai_scan();
int16_t slot_ai_sample(int slot, int channel);  // the scan's last sample of the channel
void slot_ao_init(int slot);
void slot_ao_write(int slot, int channel, bool current, float value);
int slot_pwm_setup(int slot);  // 0 when the board is ready
void slot_pwm_set_channel_mode(int slot, int channel, int mode);
uint32_t slot_pwm_read_inputs(int slot);

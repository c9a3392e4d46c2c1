// STAND-IN: the analog and PWM boards are not built yet; an analog input reads 0 and
// nothing is driven.
#include "platform/io/analog_boards.h"

void slot_ai_init(int, const uint8_t*, int) {}
void slot_ai_scan() {}
int16_t slot_ai_sample(int, int) { return 0; }
void slot_ao_init(int) {}
void slot_ao_write(int, int, bool, float) {}
int slot_pwm_setup(int) { return 0; }
void slot_pwm_set_channel_mode(int, int, int) {}
uint32_t slot_pwm_read_inputs(int) { return 0; }

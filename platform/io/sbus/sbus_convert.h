// Conversions between the slot serial-bus modules' values and the application's: input range
// codes (raw 16-bit readings to engineering values), output range clamps, the raw output of
// the multi-function module, temperature units and the scaling channels of the records.
#pragma once

#include <cstdint>

// What an over- or under-range temperature reads.
constexpr float SBUS_TEMP_OUT_OF_RANGE = 9999.9f;

// A raw reading of an input range code in engineering units: 0x7FFF over range, -32768 under
// range (the code's limits, or 9999.9 for a temperature), 0 gives 0.0, an unknown code 0.0.
float sbus_decode_ai(uint8_t code, int16_t raw);
// An output value clamped to its range code's interval ('0'..'6', or 0..5); NaN gives the
// interval's low end. A code without an interval passes the value (NaN as 0).
float sbus_clamp_ao(uint8_t code, float value);
// The 16-bit raw output of the multi-function module for a value of range code 0x30..0x35
// (clamped first); 0 for any other code.
uint16_t sbus_ao_to_raw(uint8_t code, float value);
// Thermocouple codes 0x0E..0x19.
bool sbus_is_thermocouple(uint8_t code);
// Degrees Celsius to Fahrenheit; 9999.9 stays.
float sbus_fahrenheit(float value);
// A decoded value of the kind in the units its module asks for (unit flag bit 0: Fahrenheit).
float sbus_apply_units(int kind, uint8_t code, uint8_t units, float value);
// A scaling channel written as two BCD digits in a parameter byte.
int sbus_bcd(uint32_t byte);
// A value through scaling channel 1..29 when it is enabled, else unchanged.
float sbus_scale_input(float value, int channel);

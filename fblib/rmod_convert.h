// The analog remote modules' conversions: a reading of four hexadecimal digits turned into an
// engineering value by the channel's range code, and an output value written as the decimal
// or hexadecimal text a module takes for its range. All arithmetic is single precision, as
// the modules' own figures are.
#pragma once

#include <cstdint>

// `digits` (at most 8) hexadecimal digits (upper case), most significant first; false, and
// nothing written, when any of them is no digit.
bool rmod_parse_hex(const char* text, int digits, uint32_t* out);

// Four hexadecimal digits (upper case), most significant first, as a signed 16-bit value;
// 0 when any of them is no digit.
int16_t rmod_parse_hex16(const char* text);

// The engineering value of a raw reading for a range code: volts, milliamperes or degrees
// Celsius; with `unit` 2 a temperature inside its range is given in degrees Fahrenheit.
// A broken sensor on a temperature range reads 9999.9; an unknown code gives 0.0.
float rmod_scale_input(int16_t raw, uint8_t code, int32_t unit);

// Seven characters "+dd.ddd" for an output range 0..6 (0 and 6: 0..20 mA, 1: 4..20 mA,
// 2: 0..10 V, 3: -10..10 V, 4: 0..5 V, 5: -5..5 V), the value held to the range's ends (a
// value that is not a number gives the low end); any other code gives +00.000.
void rmod_format_output(float value, uint8_t code, char* text);
// The same ranges keyed by the characters '0'..'5' (the type codes 30..35 of the modules).
void rmod_format_output_code(float value, uint8_t code, char* text);
// Four upper-case hexadecimal digits of the range's counts for codes '0'..'5'; "0000" for
// any other code.
void rmod_format_output_hex(float value, uint8_t code, char* text);
// Six characters "dd.ddd" without a sign for the ranges 0, 1, 2 and 4; any other code gives
// 00.000.
void rmod_format_output_unsigned(float value, uint8_t code, char* text);

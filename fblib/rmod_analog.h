// What the analog remote-module families share: readings scaled from a reply room, and
// outputs written into their commands when they changed or at the refresh.
#pragma once

#include <cstdint>

#include "fblib/rmod_block.h"

namespace rmodana {

constexpr float kUnwritten = 999999.0f;  // last-written value after init: written at once
constexpr float kUnwrittenSmall = 99999.8984f;
constexpr uint8_t kUnwrittenBit = 9;  // last-written digital output after init

// The readings of `channels` channels, four digits each from the start of command k's reply
// room, scaled by the range codes of channels `first_code` on; into REALs from instance
// offset `at`. A channel whose digits are not all there reads 0.
void read_channels(const RmodEntry& e, int k, int channels, int first_code, int32_t unit,
                   uint8_t* instance, int at);
void clear_reals(uint8_t* instance, int at, int n);
// The hexadecimal value of the last character of command k's reply room.
uint32_t last_digit(const RmodEntry& e, int k);
// A pair of digital outputs as the last digit of a "DOg0" command (output 0 + 2 x output 1),
// written and marked when they changed (against `last`) or at the refresh.
void write_do_pair(RmodEntry& e, int k, uint8_t* last, const bool* outputs, bool refresh);
// A REAL output written into command k (`format` gives its `n` characters from position
// `at`) and marked when it changed (against the REAL at `last_at`) or at the refresh.
void write_value(RmodEntry& e, int k, int at, int n, uint8_t* instance, int last_at,
                 float value, bool refresh, void (*format)(float, uint8_t, char*), uint8_t code);

}  // namespace rmodana

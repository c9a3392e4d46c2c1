// What the analog remote-module families share: readings scaled from a reply room, and
// outputs written into their commands when they changed or at the refresh.
#pragma once

#include <cstdint>

#include "fblib/rmod_block.h"

namespace rmodana {

constexpr float kUnwritten = 999999.0f;  // last-written value after init: written at once
constexpr float kUnwrittenSmall = 99999.8984f;
constexpr uint8_t kUnwrittenBit = 9;  // last-written digital output after init

// The bridge modules' instance (28 bytes): the last-written excitation, the last-written
// digital outputs (two pairs), the two readings, the digital inputs, the refresh count.
constexpr int kBrExcLast = 4;
constexpr int kBrDoLast = 8;
constexpr int kBrReadings = 12;
constexpr int kBrDi = 20;
constexpr int kBrRefresh = 22;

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

// The modules that mix analog and digital channels: readings from command 0, digital inputs
// in the last digit of command 1 (the @AADI reply), both commands sent in every pass; pairs
// of digital outputs in their "DOg0" commands from `do_command` on.
struct Mixed {
  int readings;     // channels read from command 0
  int readings_at;  // instance offset of their REALs
  int32_t unit;
  int inputs;  // digital inputs, bits of that last digit
  int inputs_at;
  int pairs;  // pairs of digital outputs
  int do_command;
  int do_last_at;  // their last-written bytes
  int refresh_at;
};

// A mixed module's cycle once its entry is valid: `outputs(refresh)` writes its analog
// outputs (excitation, analog channels) once the ranges are read. Returns 1.
template <class Outputs>
int mixed_cycle(RmodEntry& e, uint8_t* instance, bool enable, const Mixed& m,
                const bool* digital_outputs, Outputs outputs) {
  if (enable) {
    e.mark(0);
    e.mark(1);
    rmodblk::follow_ok(instance, e);
    if (e.ok() && e.config_done()) {
      read_channels(e, 0, m.readings, 0, m.unit, instance, m.readings_at);
      const uint32_t di = m.inputs ? last_digit(e, 1) : 0;
      for (int i = 0; i < m.inputs; ++i) instance[m.inputs_at + i] = (di >> i) & 1;
    }
    if (e.config_done()) {
      const bool refresh = rmodblk::refresh_due(instance, m.refresh_at);
      for (int p = 0; p < m.pairs; ++p)
        write_do_pair(e, m.do_command + p, instance + m.do_last_at + 2 * p,
                      digital_outputs + 2 * p, refresh);
      outputs(refresh);
      rmodblk::refresh_step(instance, m.refresh_at);
    }
  } else if (rmodblk::enable_fell(e, enable)) {
    instance[rmodblk::kOk] = 0;
    clear_reals(instance, m.readings_at, m.readings);
    for (int i = 0; i < m.inputs; ++i) instance[m.inputs_at + i] = 0;
  }
  e.set_enable_prev(enable);
  return 1;
}

// The analog outputs' write commands "#<c>+00.000" of channels 0..channels-1.
void add_output_commands(RmodTemplate& t, int channels);

}  // namespace rmodana

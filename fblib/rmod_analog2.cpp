// The analog remote-module blocks of the older modules: four analog outputs (one with five
// digital inputs), one or two unsigned analog outputs, the bridge modules with excitation
// and four digital outputs, and the one-channel analog inputs. As the first group, they
// exchange values only once the module's ranges are read, and write an output when it
// changes and at the refresh of every 1000th cycle.
#include "fblib/fb_rmod.h"
#include "fblib/rmod_analog.h"
#include "fblib/rmod_block.h"
#include "fblib/rmod_convert.h"

namespace {

using namespace rmodana;
using rmodblk::get;
using rmodblk::kOk;
using rmodblk::put;
using Call = rmodblk::Args;

// ---- four analog outputs -------------------------------------------------------------------

constexpr int kO4Last = 4;
constexpr int kO4Di = 20;
constexpr int kO4Refresh = 26;

RmodTemplate out4_template(bool inputs) {
  RmodTemplate t;
  add_output_commands(t, 4);
  if (inputs) t.command('@', "", '>', 6);
  return t;
}

// ---- one or two unsigned outputs -----------------------------------------------------------

constexpr int kSmallLast = 4;
constexpr int kSmallRefresh = 12;
const RmodTemplate kOne = RmodTemplate().command('#', "00.000", '>', 2);
const RmodTemplate kTwo =
    RmodTemplate().command('#', "000.000", '>', 2).command('#', "100.000", '>', 2);

// ---- bridges (their instance: kBr*) ---------------------------------------------------------

RmodTemplate bridge_template(int channels) {
  return RmodTemplate()
      .command('#', "", '>', 4 * channels + 2)
      .command('@', "DI", '!', 9)
      .command('@', "DO00", '!', 4)
      .command('@', "DO10", '!', 4)
      .command('$', "7+00.000", '!', 4);
}

int bridge(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind,
           int channels, float excitation, const bool* digital_outputs) {
  static const RmodTemplate k1 = bridge_template(1), k2 = bridge_template(2);
  const RmodEntryLayout layout{kind, 1, uint16_t(channels == 1 ? 60 : 64),
                               channels == 1 ? &k1 : &k2};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  const Mixed m{channels, kBrReadings, 0, 1, kBrDi, 2, 2, kBrDoLast, kBrRefresh};
  return mixed_cycle(e, instance, enable, m, digital_outputs, [&](bool refresh) {
    write_value(e, 4, 1, 7, instance, kBrExcLast, excitation, refresh, rmod_format_output_code,
                '2');
  });
}

// ---- one analog input ----------------------------------------------------------------------

constexpr int kInDoLast = 2;
constexpr int kInReading = 4;
constexpr int kInDi = 8;
constexpr int kInRefresh = 10;
const RmodTemplate kInWithDigital = RmodTemplate()
                                        .command('#', "", '>', 6)
                                        .command('@', "DI", '!', 9)
                                        .command('@', "DO00", '!', 4);
const RmodTemplate kInOnly = RmodTemplate().command('#', "", '>', 6);

}  // namespace

int rmod_analog_out4(bool enable, int32_t port, int32_t address, uint8_t* instance,
                     int32_t kind, const float* values) {
  static const RmodTemplate kPlain = out4_template(false), kInputs = out4_template(true);
  const bool inputs = kind == 43951;
  const RmodEntryLayout layout{kind, 1, uint16_t(inputs ? 60 : 52), inputs ? &kInputs : &kPlain};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (inputs) {
      e.mark(4);
      if (e.ok()) {
        // DI0..DI3 are bits 0..3 of the second character, DI4 bit 0 of the first.
        const uint32_t low = rmodblk::get_hex(e, 4, 1, 1), high = rmodblk::get_hex(e, 4, 0, 1);
        for (int i = 0; i < 4; ++i) instance[kO4Di + i] = (low >> i) & 1;
        instance[kO4Di + 4] = high & 1;
      }
    }
    if (e.config_done()) {
      const bool refresh = rmodblk::refresh_due(instance, kO4Refresh);
      for (int c = 0; c < 4; ++c)
        write_value(e, c, 1, 7, instance, kO4Last + 4 * c, values[c], refresh,
                    rmod_format_output_code, e.range_code(c));
      rmodblk::refresh_step(instance, kO4Refresh);
    }
  } else if (rmodblk::enable_fell(e, enable)) {
    instance[kOk] = 0;
    for (int i = 0; i < 5; ++i) instance[kO4Di + i] = 0;
  }
  e.set_enable_prev(enable);
  return 1;
}

int rmod_analog_out_small(bool enable, int32_t port, int32_t address, uint8_t* instance,
                          int32_t kind, const float* values) {
  const bool two = kind == 4513;
  const RmodEntryLayout layout{kind, 1, uint16_t(two ? 28 : 16), two ? &kTwo : &kOne};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (e.config_done()) {
      const bool refresh = rmodblk::refresh_due(instance, kSmallRefresh);
      // The one-channel module's command has no channel digit.
      for (int c = 0; c < (two ? 2 : 1); ++c)
        write_value(e, c, two ? 1 : 0, 6, instance, kSmallLast + 4 * c, values[c], refresh,
                    rmod_format_output_unsigned, e.range_code(c));
      rmodblk::refresh_step(instance, kSmallRefresh);
    }
  } else if (rmodblk::enable_fell(e, enable)) {
    instance[kOk] = 0;
  }
  e.set_enable_prev(enable);
  return 1;
}

int rmod_bridge_single(bool enable, int32_t port, int32_t address, uint8_t* instance,
                       int32_t kind, float excitation, const bool* digital_outputs) {
  return bridge(enable, port, address, instance, kind, 1, excitation, digital_outputs);
}

int rmod_bridge_dual(bool enable, int32_t port, int32_t address, uint8_t* instance,
                     int32_t kind, float excitation, const bool* digital_outputs) {
  return bridge(enable, port, address, instance, kind, 2, excitation, digital_outputs);
}

int rmod_analog_in_single(bool enable, int32_t port, int32_t address, int32_t unit,
                          uint8_t* instance, int32_t kind, const bool* digital_outputs) {
  // Only kind 4519 has the digital commands: a 4462 module takes its analog reading alone.
  const bool digital = kind == 4519;
  const RmodEntryLayout layout{kind, uint8_t(digital ? 1 : 0), uint16_t(digital ? 36 : 12),
                           digital ? &kInWithDigital : &kInOnly};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  const Mixed m{1, kInReading, unit, digital ? 1 : 0, kInDi, digital ? 1 : 0, 2, kInDoLast,
                kInRefresh};
  return mixed_cycle(e, instance, enable, m, digital_outputs, [](bool) {});
}

namespace {

// ---- the blocks ----------------------------------------------------------------------------

void init_out4(uint8_t* inst) {
  for (int c = 0; c < 4; ++c) put<float>(inst, kO4Last + 4 * c, kUnwritten);
}
void init_small(uint8_t* inst) {
  put<float>(inst, kSmallLast, kUnwritten);
  put<float>(inst, kSmallLast + 4, kUnwritten);
}
void init_bridge(uint8_t* inst) {
  put<float>(inst, kBrExcLast, kUnwrittenSmall);
  for (int i = 0; i < 4; ++i) inst[kBrDoLast + i] = kUnwrittenBit;
}
void init_in(uint8_t* inst) { inst[kInDoLast] = inst[kInDoLast + 1] = kUnwrittenBit; }

// EN, PORT, ADDR, AO0..AO3, OK, and for kind 43951 DI0..DI4.
uint32_t out4(int command, Q7Database* db, void* data, const uint16_t* args,
              const uint16_t* instr, int32_t kind) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, data, 28, init_out4);
  const bool inputs = kind == 43951;
  if (!rmodblk::runnable(data, args, instr, 8 + (inputs ? 5 : 0))) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const float values[4] = {c.r(3), c.r(4), c.r(5), c.r(6)};
  const int used = rmod_analog_out4(c.b(0), c.d(1), c.d(2), inst, kind, values);
  c.set_b(7, used && inst[kOk]);
  if (inputs)
    for (int i = 0; i < 5; ++i) c.set_b(8 + i, used && inst[kO4Di + i]);
  return 0;
}

// EN, PORT, ADDR, AO0 (and AO1), OK.
uint32_t small(int command, Q7Database* db, void* data, const uint16_t* args,
               const uint16_t* instr, int32_t kind) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, data, 16, init_small);
  const int n = kind == 4513 ? 2 : 1;
  if (!rmodblk::runnable(data, args, instr, 4 + n)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const float values[2] = {c.r(3), n == 2 ? c.r(4) : 0.0f};
  const int used = rmod_analog_out_small(c.b(0), c.d(1), c.d(2), inst, kind, values);
  c.set_b(3 + n, used && inst[kOk]);
  return 0;
}

// EN, PORT, ADDR, EXC, DO0..DO3, OK, AI0 (and AI1), DI0.
uint32_t bridge_block(int command, Q7Database* db, void* data, const uint16_t* args,
                      const uint16_t* instr, int32_t kind, int channels) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, data, 28, init_bridge);
  if (!rmodblk::runnable(data, args, instr, 10 + channels)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const bool dout[4] = {c.b(4), c.b(5), c.b(6), c.b(7)};
  const int used = channels == 1
                       ? rmod_bridge_single(c.b(0), c.d(1), c.d(2), inst, kind, c.r(3), dout)
                       : rmod_bridge_dual(c.b(0), c.d(1), c.d(2), inst, kind, c.r(3), dout);
  c.set_b(8, used && inst[kOk]);
  for (int i = 0; i < channels; ++i)
    c.set_r(9 + i, used ? get<float>(inst, kBrReadings + 4 * i) : 0.0f);
  c.set_b(9 + channels, used && inst[kBrDi]);
  return 0;
}

// D_4519, D_4641: EN, PORT, ADDR, DO0, DO1, OK, AI0, DI0; D_4519_V2: EN, PORT, ADDR, OK, AI0;
// D_4462: EN, PORT, ADDR, UNIT, DO0, DO1, OK, AI0, DI0.
uint32_t in_single(int command, Q7Database* db, void* data, const uint16_t* args,
                   const uint16_t* instr, int32_t kind) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, data, 16, init_in);
  const int unit = kind == 4462 ? 1 : 0;
  const int douts = kind == 45191 ? 0 : 2;
  const bool has_di = kind != 45191;
  if (!rmodblk::runnable(data, args, instr, 5 + unit + douts + (has_di ? 1 : 0))) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const bool dout[2] = {douts && c.b(3 + unit), douts && c.b(4 + unit)};
  const int at = 3 + unit + douts;  // OK
  const int used =
      rmod_analog_in_single(c.b(0), c.d(1), c.d(2), unit ? c.d(3) : 0, inst, kind, dout);
  c.set_b(at, used && inst[kOk]);
  c.set_r(at + 1, used ? get<float>(inst, kInReading) : 0.0f);
  if (has_di) c.set_b(at + 2, used && inst[kInDi]);
  return 0;
}

}  // namespace

namespace fbh {
FB_HANDLER(d_4395) { return out4(command, db, instance_data, args, instr, 4395); }
FB_HANDLER(d_94395) { return out4(command, db, instance_data, args, instr, 4395); }
FB_HANDLER(d_4395s) { return out4(command, db, instance_data, args, instr, 43951); }
FB_HANDLER(d_4246) { return small(command, db, instance_data, args, instr, 4246); }
FB_HANDLER(d_4513) { return small(command, db, instance_data, args, instr, 4513); }
FB_HANDLER(d_4354n) { return bridge_block(command, db, instance_data, args, instr, 43541, 1); }
FB_HANDLER(d_4354) { return bridge_block(command, db, instance_data, args, instr, 4354, 2); }
FB_HANDLER(d_4519) { return in_single(command, db, instance_data, args, instr, 4519); }
FB_HANDLER(d_4641) { return in_single(command, db, instance_data, args, instr, 4519); }
FB_HANDLER(d_4519_v2) { return in_single(command, db, instance_data, args, instr, 45191); }
FB_HANDLER(d_4462) { return in_single(command, db, instance_data, args, instr, 4462); }
}  // namespace fbh

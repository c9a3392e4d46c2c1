// The analog remote-module blocks of the first group: analog-input modules (one #AA reading of
// every channel), the 4- and 8-channel analog-output modules (one decimal command per
// channel, with an open-wire reading on some), analog inputs with digital outputs, the
// multi-function module and the bridge-input module. Readings are scaled by the range code
// each channel reported when the module's configuration was read; outputs go out when they
// change, and all of them again every 1000 cycles.
#include <array>

#include "fblib/fb_args.h"
#include "fblib/fb_rmod.h"
#include "fblib/rmod_analog.h"
#include "fblib/rmod_block.h"
#include "fblib/rmod_convert.h"

namespace rmodana {

using rmodblk::get;
using rmodblk::put;

// Channel c's four hex digits start at 4 * c in the reply to command k, so channel 2 is read from
// positions 8..11. The scaled float goes to offset at + 4 * c of the instance data. first_code is
// the index of channel 0's range code; the callers below wait for config_done(), because the range
// code decides the scaling.
void read_channels(const RmodEntry& e, int k, int channels, int first_code, int32_t unit,
                   uint8_t* instance, int at) {
  for (int c = 0; c < channels; ++c) {
    const char* digits = rmodblk::room_at(e, k, 4 * c, 4);
    // A missing reply position counts as raw 0, which is still scaled: the channel then shows what
    // its range code makes of 0.
    const int16_t raw = digits ? rmod_parse_hex16(digits) : 0;
    put<float>(instance, at + 4 * c, rmod_scale_input(raw, e.range_code(first_code + c), unit));
  }
}

void clear_reals(uint8_t* instance, int at, int n) {
  for (int c = 0; c < n; ++c) put<float>(instance, at + 4 * c, 0.0f);
}

// The value of the last hex digit in the reply to command k. The length test keeps an empty reply
// from being read at position -1; with nothing to read the result is 0.
uint32_t last_digit(const RmodEntry& e, int k) {
  int n = 0;
  return e.room(k, &n) && n > 0 ? rmodblk::get_hex(e, k, n - 1, 1) : 0;
}

// Both outputs travel in one command, so a change of either sends the pair. Position 3 is the last
// digit of "DO00": output 0 adds 1 and output 1 adds 2, so off/on gives "DO02". The states in
// `last` are updated before the command is marked, which keeps the next cycle from sending them
// again.
void write_do_pair(RmodEntry& e, int k, uint8_t* last, const bool* outputs, bool refresh) {
  if (!refresh && last[0] == uint8_t(outputs[0]) && last[1] == uint8_t(outputs[1])) return;
  last[0] = outputs[0];
  last[1] = outputs[1];
  rmodblk::put_hex(e, k, 3, 1, uint32_t(outputs[0]) + 2u * uint32_t(outputs[1]));
  e.mark(k);
}

// Overwrites n characters at position `at` of command k's text with the formatted value and marks
// the command for sending. The comparison uses the float last written, not its text, so a change
// too small to show in the text may still send the command. `code` is handed to `format`
// unchanged.
void write_value(RmodEntry& e, int k, int at, int n, uint8_t* instance, int last_at,
                 float value, bool refresh, void (*format)(float, uint8_t, char*), uint8_t code) {
  if (!refresh && rmodblk::same(get<float>(instance, last_at), value)) return;
  put<float>(instance, last_at, value);
  // Room for seven characters and the end mark, as "+00.000" needs; `format` must not write more.
  char text[8];
  format(value, code, text);
  rmodblk::put_text(e, k, at, text, n);
  e.mark(k);
}

// Adds one command per channel, such as "3+00.000" for channel 3. On an empty template, command c
// therefore belongs to channel c, which is what the output code relies on. The limit of 16 keeps
// the channel to one hex digit.
void add_output_commands(RmodTemplate& t, int channels) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int c = 0; c < channels && c < 16; ++c) {
    const char text[] = {kHex[c], '+', '0', '0', '.', '0', '0', '0', 0};
    t.command('#', text, '>', 2);
  }
}

}  // namespace rmodana

namespace {

using namespace rmodana;
using rmodblk::get;
using rmodblk::kOk;
using rmodblk::put;

// The largest channel count of the input family; in_template's table is sized by it, so a block
// with more channels needs it raised.
constexpr int kMaxInputs = 20;

// ---- analog-input family ---------------------------------------------------------------------

constexpr int kInReadings = 4;

// The templates for 1..20 channels are built together on the first call and then kept, because the
// entry layout holds a pointer to one. The reply length is four digits per channel plus 2, so 34
// for 8 channels. The caller must have checked the range; element 0 stays an empty template.
const RmodTemplate& in_template(int channels) {
  static const auto all = [] {
    std::array<RmodTemplate, kMaxInputs + 1> t;
    for (int n = 1; n <= kMaxInputs; ++n) t[n] = RmodTemplate().command('#', "", '>', 4 * n + 2);
    return t;
  }();
  return all[channels];
}

// ---- analog-output family --------------------------------------------------------------------

constexpr int kOutValues = 4;
// The instance data holds the last written floats from offset 4, then one open-wire byte per
// channel, then the refresh field. With 8 channels these start at 4, 36 and 44, with 4 channels at
// 4, 20 and 24.
int out_open_wire(int channels) { return kOutValues + 4 * channels; }
int out_refresh(int channels) { return kOutValues + 5 * channels; }

// The open-wire query must come after the channel commands: its index is then equal to `channels`,
// the index rmod_analog_out_channels uses for it.
RmodTemplate out_template(int channels, bool open_wire) {
  RmodTemplate t;
  add_output_commands(t, channels);
  if (open_wire) t.command('$', "B", '!', 6);
  return t;
}

// These kinds have the extra "B" query, a larger entry and one more output argument per channel. A
// new open-wire block must have its kind listed here.
bool open_wire_kind(int32_t kind) { return kind == 9445211 || kind == 9439511; }

// ---- analog inputs with digital outputs ---------------------------------------------------

constexpr int kDoutReadings = 4;
// The eight readings fill offsets 4..35, so the last written output states take 36..43 and the
// refresh field starts at 44.
constexpr int kDoutLast = 36;
constexpr int kDoutRefresh = 44;
// The order fixes the indices used in rmod_analog_in_dout: 0 reads the inputs, 1 writes the
// outputs.
const RmodTemplate kDoutTemplate =
    RmodTemplate().command('#', "", '>', 34).command('@', "DO00", '!', 4);

// ---- multi-function module -----------------------------------------------------------------

constexpr int kMfAoLast = 4;
// Two floats occupy 4..11 and two output bytes 12..13; the readings start at 16 and their six
// floats end at 39, just before the digital inputs.
constexpr int kMfDoLast = 12;
constexpr int kMfReadings = 16;
constexpr int kMfDi = 40;
// The instance has 44 bytes, which leaves two for the refresh field at 42.
constexpr int kMfRefresh = 42;
// The analog outputs are commands 3 and 4, as rmod_multifunction expects. In their texts the first
// character is the channel and the next four are the value.
const RmodTemplate kMfTemplate = RmodTemplate()
                                     .command('#', "", '>', 26)
                                     .command('@', "DI", '!', 8)
                                     .command('@', "DO00", '!', 4)
                                     .command('#', "00000", '>', 2)
                                     .command('#', "10000", '>', 2);

// ---- bridge-input module (its instance: kBr*) -----------------------------------------------

const RmodTemplate kBrTemplate = RmodTemplate()
                                     .command('#', "", '>', 10)
                                     .command('@', "DI", '!', 9)
                                     .command('@', "DO00", '!', 4)
                                     .command('$', "7+00.000", '!', 4);

}  // namespace

// Returns 0 when the channel count or the entry is unusable, else 1, even while the module does
// not answer; success of the communication is shown by the kOk byte. While enabled without a good
// reply, the readings keep their last values.
int rmod_analog_in(bool enable, int32_t port, int32_t address, int channels, int32_t unit,
                   uint8_t* instance, int32_t kind) {
  // Checked before the layout is built, because the count indexes the template table.
  if (channels < 1 || channels > kMaxInputs) return 0;
  const RmodEntryLayout layout{kind, 0, uint16_t(4 * channels + 8), &in_template(channels)};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (e.ok() && e.config_done())
      read_channels(e, 0, channels, 0, unit, instance, kInReadings);
  } else if (rmodblk::enable_fell(e, enable)) {
    // When the block is switched off, OK and the readings are cleared, so that no old measurement
    // remains visible.
    instance[kOk] = 0;
    clear_reals(instance, kInReadings, channels);
  }
  // Stored after the branches, because enable_fell must still see the state of the previous call.
  e.set_enable_prev(enable);
  return 1;
}

// Writes each channel whose value changed, and on open-wire kinds also asks for the wire state in
// every enabled call. `values` must hold `channels` floats. The return value is 0 for an unusable
// call and 1 otherwise, as in rmod_analog_in.
int rmod_analog_out_channels(bool enable, int32_t port, int32_t address, uint8_t* instance,
                             int channels, int32_t kind, const float* values) {
  if (channels != 4 && channels != 8) return 0;
  const bool open_wire = open_wire_kind(kind);
  // Static, because the layout passes a pointer to the template rather than the template itself.
  static const RmodTemplate k4 = out_template(4, false), k4w = out_template(4, true),
                            k8 = out_template(8, false), k8w = out_template(8, true);
  const RmodTemplate* tpl = channels == 4 ? (open_wire ? &k4w : &k4) : (open_wire ? &k8w : &k8);
  const RmodEntryLayout layout{kind, 1, uint16_t(12 * channels + (open_wire ? 12 : 4)), tpl};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (open_wire) {
      // Unlike the outputs, the query is marked in every enabled call, so the wire flags follow
      // the module without any output change.
      e.mark(channels);
      if (e.ok()) {
        int n = 0;
        // The last two characters form a byte in which bit c stands for channel c: "05" sets the
        // flags of channels 0 and 2. A missing reply clears all the flags.
        const uint32_t bits = e.room(channels, &n) ? rmodblk::get_hex(e, channels, n - 2, 2) : 0;
        for (int c = 0; c < channels; ++c) instance[out_open_wire(channels) + c] = (bits >> c) & 1;
      }
    }
    // No value goes out before the configuration has been read, since the range code selects the
    // number format.
    if (e.config_done()) {
      // Asked once before the loop, so that a refresh covers all channels in the same cycle.
      const bool refresh = rmodblk::refresh_due(instance, out_refresh(channels));
      for (int c = 0; c < channels; ++c)
        write_value(e, c, 1, 7, instance, kOutValues + 4 * c, values[c], refresh,
                         rmod_format_output, e.range_code(c));
      rmodblk::refresh_step(instance, out_refresh(channels));
    }
  } else if (rmodblk::enable_fell(e, enable)) {
    // Only OK is cleared here; the last written values and the open-wire flags stay in the
    // instance data.
    instance[kOk] = 0;
  }
  e.set_enable_prev(enable);
  return 1;
}

int rmod_analog_in_dout(bool enable, int32_t port, int32_t address, int inputs, int outputs,
                        int32_t unit, int32_t kind, uint8_t* instance, const bool* values) {
  // The reply length and the instance offsets are laid out for exactly 8 inputs, and the two hex
  // digits of the command carry at most 8 outputs.
  if (inputs != 8 || outputs < 0 || outputs > 8) return 0;
  const RmodEntryLayout layout{kind, 0, uint16_t(4 * inputs + 20), &kDoutTemplate};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (e.ok() && e.config_done())
      read_channels(e, 0, inputs, 0, unit, instance, kDoutReadings);
    if (e.config_done()) {
      // One command carries all outputs, so a single change, or a due refresh, sends the complete
      // pattern.
      bool changed = rmodblk::refresh_due(instance, kDoutRefresh);
      for (int i = 0; i < outputs; ++i) changed |= instance[kDoutLast + i] != uint8_t(values[i]);
      if (changed) {
        // Output i becomes bit i: with outputs 0 and 5 on, the bits are 0x21 and the command reads
        // "DO21". Bits beyond `outputs` stay 0.
        uint32_t bits = 0;
        for (int i = 0; i < outputs; ++i) {
          instance[kDoutLast + i] = values[i];
          bits |= uint32_t(values[i]) << i;
        }
        // The low digit carries outputs 0..3, the high digit 4..7.
        rmodblk::put_hex(e, 1, 2, 2, bits);
        e.mark(1);
      }
      rmodblk::refresh_step(instance, kDoutRefresh);
    }
  } else if (rmodblk::enable_fell(e, enable)) {
    instance[kOk] = 0;
    clear_reals(instance, kDoutReadings, inputs);
  }
  e.set_enable_prev(enable);
  return 1;
}

// The shared cycle of the mixed modules is run by mixed_cycle, which hands its refresh decision to
// the lambda; the lambda adds what is special here, the two analog outputs. Their range codes
// follow those of the six inputs, hence 6 + c.
int rmod_multifunction(bool enable, int32_t port, int32_t address, uint8_t* instance,
                       const float* analog_outputs, const bool* digital_outputs) {
  const RmodEntryLayout layout{94164, 1, 72, &kMfTemplate};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  const Mixed m{6, kMfReadings, 0, 2, kMfDi, 1, 2, kMfDoLast, kMfRefresh};
  return mixed_cycle(e, instance, enable, m, digital_outputs, [&](bool refresh) {
    for (int c = 0; c < 2; ++c)
      write_value(e, 3 + c, 1, 4, instance, kMfAoLast + 4 * c, analog_outputs[c], refresh,
                  rmod_format_output_hex, e.range_code(6 + c));
  });
}

// Works like rmod_multifunction, with the excitation as its one analog output. It is command 3,
// where the seven characters after the leading 7 are replaced, and it is formatted with the fixed
// code '2' instead of a code reported by the module.
int rmod_bridge_input(bool enable, int32_t port, int32_t address, uint8_t* instance,
                      float excitation, const bool* digital_outputs) {
  const RmodEntryLayout layout{94354, 1, 52, &kBrTemplate};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  const Mixed m{2, kBrReadings, 0, 2, kBrDi, 1, 2, kBrDoLast, kBrRefresh};
  return mixed_cycle(e, instance, enable, m, digital_outputs, [&](bool refresh) {
    write_value(e, 3, 1, 7, instance, kBrExcLast, excitation, refresh, rmod_format_output_code,
                '2');
  });
}

namespace {

// ---- the blocks ----------------------------------------------------------------------------

// The instance data of the output families after init: every output written at once.
void init_out4(uint8_t* inst) {
  for (int c = 0; c < 4; ++c) put<float>(inst, kOutValues + 4 * c, kUnwritten);
}
void init_out8(uint8_t* inst) {
  for (int c = 0; c < 8; ++c) put<float>(inst, kOutValues + 4 * c, kUnwritten);
}
// The marker must differ from both 0 and 1, or an output already in that state would not count as
// changed on the first write.
void init_dout(uint8_t* inst) {
  for (int i = 0; i < 8; ++i) inst[kDoutLast + i] = kUnwrittenBit;
}
void init_mf(uint8_t* inst) {
  put<float>(inst, kMfAoLast, kUnwrittenSmall);
  put<float>(inst, kMfAoLast + 4, kUnwrittenSmall);
  inst[kMfDoLast] = inst[kMfDoLast + 1] = kUnwrittenBit;
}
void init_br(uint8_t* inst) {
  put<float>(inst, kBrExcLast, kUnwrittenSmall);
  inst[kBrDoLast] = inst[kBrDoLast + 1] = kUnwrittenBit;
}

using Call = rmodblk::Args;

// The arguments are EN, PORT, ADDR, the unit if there is one, OK, then the readings. The optional
// unit moves everything after it by one: 8 channels with a unit make 13 arguments, with OK at 4
// and the readings at 5..12. An unusable call gives OK false and readings of 0.
uint32_t analog_in(int command, Q7Database* db, void* data, const uint16_t* args,
                   const uint16_t* instr, int32_t kind, int channels, bool has_unit,
                   uint32_t size) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, data, size);
  const int u = has_unit ? 1 : 0;
  if (!rmodblk::runnable(data, args, instr, 4 + u + channels)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const int used = rmod_analog_in(c.b(0), c.d(1), c.d(2), channels, has_unit ? c.d(3) : 0, inst,
                                  kind);
  c.set_b(3 + u, used && inst[kOk]);
  for (int i = 0; i < channels; ++i)
    c.set_r(4 + u + i, used ? get<float>(inst, kInReadings + 4 * i) : 0.0f);
  return 0;
}

// The arguments are EN, PORT, ADDR, the values, OK, then the wire flags on open-wire kinds. With 8
// channels and flags that is 20: values at 3..10, OK at 11, flags at 12..19.
uint32_t analog_out(int command, Q7Database* db, void* data, const uint16_t* args,
                    const uint16_t* instr, int32_t kind, int channels) {
  // The refresh field starts at 44 or 24, so both sizes leave four bytes for it.
  const uint32_t size = channels == 8 ? 48 : 28;
  if (command != Q7FB_RUN)
    return rmodblk::answer_cleared(command, data, size, channels == 8 ? init_out8 : init_out4);
  const bool open_wire = open_wire_kind(kind);
  if (!rmodblk::runnable(data, args, instr, 4 + channels + (open_wire ? channels : 0))) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  float values[8];
  for (int i = 0; i < channels; ++i) values[i] = c.r(3 + i);
  const int used = rmod_analog_out_channels(c.b(0), c.d(1), c.d(2), inst, channels, kind, values);
  c.set_b(3 + channels, used && inst[kOk]);
  if (open_wire)
    for (int i = 0; i < channels; ++i)
      c.set_b(4 + channels + i, used && inst[out_open_wire(channels) + i]);
  return 0;
}

// The arguments are EN, PORT, ADDR, the unit, the digital outputs, OK, then eight readings. With 6
// outputs that makes 19: outputs at 4..9, OK at 10 and readings at 11..18.
uint32_t analog_in_dout(int command, Q7Database* db, void* data, const uint16_t* args,
                        const uint16_t* instr, int32_t kind, int outputs) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, data, 48, init_dout);
  if (!rmodblk::runnable(data, args, instr, 5 + outputs + 8)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  bool values[8] = {};
  for (int i = 0; i < outputs; ++i) values[i] = c.b(4 + i);
  const int used = rmod_analog_in_dout(c.b(0), c.d(1), c.d(2), 8, outputs, c.d(3), kind, inst,
                                       values);
  c.set_b(4 + outputs, used && inst[kOk]);
  for (int i = 0; i < 8; ++i)
    c.set_r(5 + outputs + i, used ? get<float>(inst, kDoutReadings + 4 * i) : 0.0f);
  return 0;
}

}  // namespace

// Blocks of one kind are one block under several names.
#define RMOD_AIN(fn, kind, channels, unit, size)                                              \
  FB_HANDLER(fn) {                                                                            \
    return analog_in(command, db, instance_data, args, instr, kind, channels, unit, size);    \
  }
// No size is passed, because analog_out derives it from the channel count.
#define RMOD_AOUT(fn, kind, channels)                                                         \
  FB_HANDLER(fn) { return analog_out(command, db, instance_data, args, instr, kind, channels); }

namespace fbh {
// The size must cover the four leading bytes and one float per channel, at least 4 + 4 * channels:
// 36 for 8 channels, 84 for 20. The flag says whether the block has a unit argument, so a wrong
// one shifts OK and all readings.
RMOD_AIN(d_4362, 4362, 8, false, 36)
RMOD_AIN(d_94362, 4362, 8, false, 36)
RMOD_AIN(d_4235, 4235, 1, true, 12)
RMOD_AIN(d_4619, 4619, 3, true, 16)
RMOD_AIN(d_4293, 4293, 6, false, 28)
RMOD_AIN(d_4362k_10, 436210, 10, false, 44)
RMOD_AIN(d_94362k_10, 436210, 10, false, 44)
RMOD_AIN(d_4362k_20, 436220, 20, false, 84)
RMOD_AIN(d_94362k_20, 436220, 20, false, 84)
RMOD_AIN(d_4539s, 4539, 8, true, 36)
RMOD_AIN(d_94539, 4539, 8, true, 36)
RMOD_AIN(d_4415k, 44152, 10, true, 44)
RMOD_AIN(d_94415k, 44152, 10, true, 44)
RMOD_AIN(d_94539k, 44152, 10, true, 44)
RMOD_AIN(d_4415, 94415, 8, true, 36)
RMOD_AIN(d_94415, 94415, 8, true, 36)
RMOD_AIN(d_94235, 94235, 4, true, 20)
RMOD_AIN(d_94293, 94293, 7, true, 32)
RMOD_AIN(d_94362a_08, 9436208, 8, false, 36)
RMOD_AIN(d_94362a_16, 9436216, 16, false, 68)

RMOD_AOUT(d_94452t, 9445210, 8)
RMOD_AOUT(d_94452f, 9445210, 8)
RMOD_AOUT(d_94452t_opw, 9445211, 8)
RMOD_AOUT(d_94452f_opw, 9445211, 8)
RMOD_AOUT(d_94452m, 9445220, 8)
RMOD_AOUT(d_94452m_20v, 9445221, 8)
RMOD_AOUT(d_94395t, 9439510, 4)
RMOD_AOUT(d_94395f, 9439510, 4)
RMOD_AOUT(d_94395t_opw, 9439511, 4)
RMOD_AOUT(d_94395f_opw, 9439511, 4)

FB_HANDLER(d_4326) { return analog_in_dout(command, db, instance_data, args, instr, 4326, 6); }
// Two more outputs than the block above, so OK and the readings sit two arguments later.
FB_HANDLER(d_94326) { return analog_in_dout(command, db, instance_data, args, instr, 94326, 8); }

// EN, PORT, ADDR, AO0, AO1, DO0, DO1, OK, AI0..AI5, DI0, DI1.
FB_HANDLER(d_94164n) {
  // Clearing alone would make outputs of 0 look already written; init_mf puts the unwritten
  // markers in place.
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, instance_data, 44, init_mf);
  if (!rmodblk::runnable(instance_data, args, instr, 16)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(instance_data);
  const Call c{db, args};
  const float ao[2] = {c.r(3), c.r(4)};
  const bool dout[2] = {c.b(5), c.b(6)};
  const int used = rmod_multifunction(c.b(0), c.d(1), c.d(2), inst, ao, dout);
  c.set_b(7, used && inst[kOk]);
  for (int i = 0; i < 6; ++i) c.set_r(8 + i, used ? get<float>(inst, kMfReadings + 4 * i) : 0.0f);
  c.set_b(14, used && inst[kMfDi]);
  c.set_b(15, used && inst[kMfDi + 1]);
  return 0;
}

// EN, PORT, ADDR, EXC, DO0, DO1, OK, AI0, AI1, DI0, DI1.
FB_HANDLER(d_94354) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, instance_data, 28, init_br);
  if (!rmodblk::runnable(instance_data, args, instr, 11)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(instance_data);
  const Call c{db, args};
  const bool dout[2] = {c.b(4), c.b(5)};
  const int used = rmod_bridge_input(c.b(0), c.d(1), c.d(2), inst, c.r(3), dout);
  c.set_b(6, used && inst[kOk]);
  c.set_r(7, used ? get<float>(inst, kBrReadings) : 0.0f);
  c.set_r(8, used ? get<float>(inst, kBrReadings + 4) : 0.0f);
  c.set_b(9, used && inst[kBrDi]);
  c.set_b(10, used && inst[kBrDi + 1]);
  return 0;
}
}  // namespace fbh

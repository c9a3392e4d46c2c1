// The digital remote-module blocks: one block per module, for output modules, input/output
// modules and input modules. Each registers one poll-table entry and then, every cycle,
// writes its output channels into the entry's command as hexadecimal digits and takes its
// input channels from the reply. The poll engine does all the talking.
#include <cstring>

#include "fblib/fb_args.h"
#include "fblib/fb_rmod.h"
#include "fblib/rmod_block.h"

namespace {

using rmodblk::kOk;
constexpr int kInputs = 2;  // instance bytes from 2 on: one per input channel

enum class Routine : uint8_t { Out, InOut, In };

struct Member {
  int32_t kind;
  Routine routine;
  uint8_t inputs;
  uint8_t outputs;
};

uint32_t mask_of(int channels) { return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1; }

// ---- templates: the module's commands, as first written ----------------------------------

RmodTemplate out_template(const char* digits) {
  return RmodTemplate().command('@', digits, '>', 2);
}
const RmodTemplate kOut2 = out_template("00");
const RmodTemplate kOut4 = out_template("0000");
const RmodTemplate kOut8 = out_template("00000000");
// Input/output modules: read the inputs, then write the outputs.
const RmodTemplate kInOut1 = RmodTemplate().command('@', "", '>', 6).command('@', "0", '>', 2);
const RmodTemplate kInOut2 = RmodTemplate().command('@', "", '>', 6).command('@', "00", '>', 2);
const RmodTemplate kInOut4 =
    RmodTemplate().command('@', "", '>', 10).command('@', "0000", '>', 2);
const RmodTemplate kIn4 = RmodTemplate().command('@', "", '>', 6);
const RmodTemplate kIn8 = RmodTemplate().command('@', "", '>', 10);

// Output digits of the output routine: two for up to 8 channels, four up to 16, else eight.
int out_digits(int channels) { return channels <= 8 ? 2 : channels <= 16 ? 4 : 8; }

void clear_inputs(uint8_t* instance, int inputs) {
  instance[kOk] = 0;
  std::memset(instance + kInputs, 0, size_t(inputs));
}

void take_inputs(uint8_t* instance, int inputs, uint32_t bits) {
  for (int i = 0; i < inputs; ++i) instance[kInputs + i] = (bits >> i) & 1;
}

}  // namespace

// Output modules: one command, @AA and the outputs.
int rmod_digital_out(bool enable, int32_t port, int32_t address, uint8_t* instance, int channels,
                     int32_t kind, uint32_t values) {
  if (channels < 0 || channels > 32) return 0;
  const int digits = out_digits(channels);
  const RmodEntryLayout layout{kind, 1, uint16_t(digits == 2 ? 8 : digits == 4 ? 12 : 16),
                           digits == 2 ? &kOut2 : digits == 4 ? &kOut4 : &kOut8};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  e.mark(0);
  if (enable) {
    rmodblk::follow_ok(instance, e);
    rmodblk::put_hex(e, 0, 0, digits, values & mask_of(channels));
  } else if (rmodblk::enable_fell(e, enable)) {
    instance[kOk] = 0;
  }
  e.set_enable_prev(enable);
  return 1;
}

// Input/output modules: @AA reads the inputs (and outputs), @AA and the outputs writes them.
int rmod_digital_inout(bool enable, int32_t port, int32_t address, uint8_t* instance,
                       int inputs, int outputs, int32_t kind, uint32_t values) {
  if (inputs < 0 || inputs > 16 || outputs < 0 || outputs > 16) return 0;
  const bool wide = inputs > 8;
  const int digits = wide ? 4 : outputs <= 4 ? 1 : 2;
  const RmodEntryLayout layout{kind, 1, uint16_t(wide ? 24 : 16),
                           wide ? &kInOut4 : digits == 1 ? &kInOut1 : &kInOut2};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  e.mark(0);
  e.mark(1);
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (e.ok()) {
      // The inputs are the last digits of the reply: one of four for up to 4 inputs, two of
      // four for up to 8, four of eight above.
      const uint32_t bits = wide           ? rmodblk::get_hex(e, 0, 4, 4)
                            : inputs <= 4 ? rmodblk::get_hex(e, 0, 3, 1)
                                          : rmodblk::get_hex(e, 0, 2, 2);
      take_inputs(instance, inputs, bits);
    }
    rmodblk::put_hex(e, 1, 0, digits, values & mask_of(outputs));
  } else if (rmodblk::enable_fell(e, enable)) {
    clear_inputs(instance, inputs);
  }
  e.set_enable_prev(enable);
  return 1;
}

// Input modules: @AA reads the inputs.
int rmod_digital_in(bool enable, int32_t port, int32_t address, uint8_t* instance, int inputs,
                    int32_t kind) {
  if (inputs < 0 || inputs > 32) return 0;
  const bool wide = inputs > 16;
  const RmodEntryLayout layout{kind, 0, uint16_t(wide ? 16 : 12), wide ? &kIn8 : &kIn4};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  e.mark(0);
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (e.ok()) {
      // The inputs are the first digits of the reply: one per four inputs, all eight above 16.
      const int digits = wide ? 8 : (inputs + 3) / 4;
      take_inputs(instance, inputs, rmodblk::get_hex(e, 0, 0, digits));
    }
  } else if (rmodblk::enable_fell(e, enable)) {
    clear_inputs(instance, inputs);
  }
  e.set_enable_prev(enable);
  return 1;
}

namespace {

// Command 0: the inputs gathered, the family routine called, its results copied out.
uint32_t run_block(const Member& m, int command, Q7Database* db, void* instance_data,
                   const uint16_t* args, const uint16_t* instr) {
  const uint32_t size = m.routine == Routine::Out ? 2 : m.routine == Routine::InOut ? 18 : 34;
  // Instance init clears OK and the input values too: a cold start must not show the
  // inputs of the run before until the module answers.
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, instance_data, size);
  const int outputs = m.routine == Routine::In ? 0 : m.outputs;
  const int inputs = m.routine == Routine::Out ? 0 : m.inputs;
  if (!rmodblk::runnable(instance_data, args, instr, 4 + outputs + inputs)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(instance_data);
  const bool enable = fb::get_bool(db, fb::word(args, 0));
  const int32_t port = fb::get_dint(db, fb::word(args, 1));
  const int32_t address = fb::get_dint(db, fb::word(args, 2));
  uint32_t values = 0;
  for (int k = 0; k < outputs; ++k)
    if (fb::get_bool(db, fb::word(args, 3 + k))) values |= 1u << k;
  int used = 0;
  switch (m.routine) {
    case Routine::Out:
      used = rmod_digital_out(enable, port, address, inst, outputs, m.kind, values);
      break;
    case Routine::InOut:
      used = rmod_digital_inout(enable, port, address, inst, inputs, outputs, m.kind, values);
      break;
    case Routine::In: used = rmod_digital_in(enable, port, address, inst, inputs, m.kind); break;
  }
  fb::set_bool(db, fb::word(args, 3 + outputs), used && inst[kOk]);
  for (int i = 0; i < inputs; ++i)
    fb::set_bool(db, fb::word(args, 4 + outputs + i), used && inst[kInputs + i]);
  return 0;
}

}  // namespace

// Blocks of one kind are one block under several names.
#define RMOD_DIGITAL(fn, kind, routine, inputs, outputs)                                     \
  FB_HANDLER(fn) {                                                                           \
    static constexpr Member m{kind, Routine::routine, inputs, outputs};                     \
    return run_block(m, command, db, instance_data, args, instr);                            \
  }

namespace fbh {
RMOD_DIGITAL(d_4314, 4314, Out, 0, 13)
RMOD_DIGITAL(d_4645, 4645, Out, 0, 16)
RMOD_DIGITAL(d_4953, 4953, Out, 0, 16)
RMOD_DIGITAL(d_94251, 4953, Out, 0, 16)
RMOD_DIGITAL(d_94329, 4953, Out, 0, 16)
RMOD_DIGITAL(d_94914, 4953, Out, 0, 16)
RMOD_DIGITAL(d_4524, 4524, Out, 0, 7)
RMOD_DIGITAL(d_4136, 4136, Out, 0, 7)
RMOD_DIGITAL(d_4914, 4914, Out, 0, 12)
RMOD_DIGITAL(d_94526, 94526, Out, 0, 32)
RMOD_DIGITAL(d_94965, 94261, Out, 0, 8)
RMOD_DIGITAL(d_94261, 94261, Out, 0, 8)
RMOD_DIGITAL(d_94524, 94261, Out, 0, 8)
RMOD_DIGITAL(d_94325, 94261, Out, 0, 8)
RMOD_DIGITAL(d_94634, 94261, Out, 0, 8)
RMOD_DIGITAL(d_4192, 4192, InOut, 4, 8)
RMOD_DIGITAL(d_4654, 4654, InOut, 7, 8)
RMOD_DIGITAL(d_4592, 4592, InOut, 8, 8)
RMOD_DIGITAL(d_94345, 4592, InOut, 8, 8)
RMOD_DIGITAL(d_94592, 4592, InOut, 8, 8)
RMOD_DIGITAL(d_4635, 4635, InOut, 4, 4)
RMOD_DIGITAL(d_4152, 4152, InOut, 8, 3)
RMOD_DIGITAL(d_4261, 4261, InOut, 4, 5)
RMOD_DIGITAL(d_94314, 94314, InOut, 16, 16)
RMOD_DIGITAL(d_94152, 94152, InOut, 4, 4)
RMOD_DIGITAL(d_4526, 4526, In, 14, 0)
RMOD_DIGITAL(d_4125, 4125, In, 16, 0)
RMOD_DIGITAL(d_4216, 4125, In, 16, 0)
RMOD_DIGITAL(d_94231, 4125, In, 16, 0)
RMOD_DIGITAL(d_94125, 4125, In, 16, 0)
RMOD_DIGITAL(d_94216, 4125, In, 16, 0)
RMOD_DIGITAL(d_4439, 4439, In, 8, 0)
RMOD_DIGITAL(d_94439, 4439, In, 8, 0)
RMOD_DIGITAL(d_4541, 4541, In, 8, 0)
RMOD_DIGITAL(d_4256, 4541, In, 8, 0)
RMOD_DIGITAL(d_94541, 4541, In, 8, 0)
RMOD_DIGITAL(d_94256, 4541, In, 8, 0)
RMOD_DIGITAL(d_94143, 94143, In, 32, 0)
}  // namespace fbh

// COUNTER_GET, COUNTER_RESET, COUNTER_START, COUNTER_STATE and COUNTER_STOP: one interface to
// the 64-bit counts of the counter boards (6361, 6183), the slot serial-bus counter modules
// (94596, 94361 with PORT 0) and the remote counter modules (4215, 4229, and 94596, 94361 on a
// COM port). A call that names no usable counter leaves OK (STATE) FALSE and changes nothing.
#include "fblib/fb_counter.h"

#include <cstring>

#include "fblib/fb_args.h"
#include "fblib/rmod_counter.h"
#include "platform/io/counter_boards.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_counters.h"
#include "platform/io/sbus/sbus_engine.h"

namespace {

enum class Source { Board, SlotModule, Remote };

// The counter that (PORT, POS, MODULE, CHANNEL) names.
struct Counter {
  Source source = Source::Board;
  bool eight = false;  // the 8-channel board
  SbusModule* module = nullptr;
  int32_t port = 0, pos = 0, kind = 0, channel = 0;
};

// The slot module must be of the product MODULE names: the 2-channel module counting, or the
// 8-channel module with 8 or 4 counters.
bool slot_module_is(const SbusModule* m, int32_t module) {
  if (!m) return false;
  if (module == 94596) return m->kind == SBUS_KIND_94596_COUNT;
  return m->kind == SBUS_KIND_94361_COUNT8 || m->kind == SBUS_KIND_94361_COUNT4;
}

// Finds the counter from the four inputs at args[first..first + 3]; false when the pair
// (PORT, MODULE) is none of the table's or the source refuses the slot, address or channel.
bool counter_of(Q7Database* db, const uint16_t* args, int first, Counter* c) {
  c->port = fb::get_dint(db, fb::word(args, first));
  c->pos = fb::get_dint(db, fb::word(args, first + 1));
  c->kind = fb::get_dint(db, fb::word(args, first + 2));
  c->channel = fb::get_dint(db, fb::word(args, first + 3));
  switch (c->kind) {
    case 6361:
    case 6183:
      if (c->port != 0) return false;
      c->source = Source::Board;
      c->eight = c->kind == 6361;
      return slot_cnt_board_usable(c->pos, c->eight, c->channel);
    case 94596:
    case 94361:
      if (c->port == 0) {
        if (c->pos < 0 || c->pos > 7) return false;
        c->source = Source::SlotModule;
        c->module = sbus_get_module(c->pos);
        // A slot without a module, or with another module, answers not OK.
        return slot_module_is(c->module, c->kind) && sbus_cnt_usable(c->module, c->channel);
      }
      [[fallthrough]];
    case 4215:
    case 4229:
      c->source = Source::Remote;
      return rmod_cnt_usable(c->port, c->pos, c->kind, c->channel);
    default: return false;
  }
}

bool get_type(int t) {
  return t == Q7T_DINT || t == Q7T_LINT || t == Q7T_UDINT || t == Q7T_ULINT;
}

bool preset_type(int t) {
  return get_type(t) || t == Q7T_SINT || t == Q7T_INT || t == Q7T_USINT || t == Q7T_UINT;
}

// The preset by its type, extended to 64 bits by the type's own sign: an unsigned preset
// counts from its value, a signed one may be negative.
bool read_preset(Q7Database* db, int t, uint16_t var, uint64_t* out) {
  uint32_t width = 0;
  const uint8_t* p = fb::numeric(db, t, var, &width);
  if (!p) return false;
  switch (t) {
    case Q7T_SINT: { int8_t v; std::memcpy(&v, p, 1); *out = uint64_t(int64_t(v)); return true; }
    case Q7T_USINT: *out = *p; return true;
    case Q7T_INT: { int16_t v; std::memcpy(&v, p, 2); *out = uint64_t(int64_t(v)); return true; }
    case Q7T_UINT: { uint16_t v; std::memcpy(&v, p, 2); *out = v; return true; }
    case Q7T_DINT: { int32_t v; std::memcpy(&v, p, 4); *out = uint64_t(int64_t(v)); return true; }
    case Q7T_UDINT: { uint32_t v; std::memcpy(&v, p, 4); *out = v; return true; }
    default: std::memcpy(out, p, 8); return true;
  }
}

enum class Op { Start, Stop, State };

// COUNTER_START, COUNTER_STOP and COUNTER_STATE: (PORT, POS, MODULE, CHANNEL, result).
uint32_t control(Q7Database* db, const uint16_t* args, Op op) {
  const uint16_t result = fb::word(args, 4);
  fb::set_bool(db, result, false);
  Counter c;
  if (!counter_of(db, args, 0, &c)) return 0;
  bool r = false;
  switch (c.source) {
    case Source::Board:
      if (op == Op::Start) r = slot_cnt_board_start(c.pos, c.eight, c.channel);
      else if (op == Op::Stop) r = slot_cnt_board_stop(c.pos, c.eight, c.channel);
      else slot_cnt_board_value(c.pos, c.eight, c.channel, nullptr, &r);
      break;
    case Source::SlotModule:
      r = (op == Op::Start  ? sbus_cnt_start(c.module, c.channel)
           : op == Op::Stop ? sbus_cnt_stop(c.module, c.channel)
                            : sbus_cnt_is_running(c.module, c.channel)) != 0;
      break;
    case Source::Remote:
      if (op == Op::Start) r = rmod_cnt_start(c.port, c.pos, c.kind, c.channel);
      else if (op == Op::Stop) r = rmod_cnt_stop(c.port, c.pos, c.kind, c.channel);
      else rmod_cnt_value(c.port, c.pos, c.kind, c.channel, nullptr, &r);
      break;
  }
  fb::set_bool(db, result, r);
  return 0;
}

}  // namespace

namespace fbh {

// COUNTER_GET (type code, PORT, POS, MODULE, CHANNEL, VALUE, OK): VALUE the low 32 bits of the
// count for DINT and UDINT, all 64 for LINT and ULINT.
FB_HANDLER(counter_get) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const uint16_t ok = fb::word(args, 6);
  fb::set_bool(db, ok, false);
  const int t = fb::word(args, 0);
  uint32_t width = 0;
  uint8_t* value = get_type(t) ? fb::numeric(db, t, fb::word(args, 5), &width) : nullptr;
  Counter c;
  if (!value || !counter_of(db, args, 1, &c)) return 0;
  uint64_t count = 0;
  switch (c.source) {
    case Source::Board:
      slot_cnt_board_catch_up(c.pos, c.eight, c.channel);
      slot_cnt_board_value(c.pos, c.eight, c.channel, &count, nullptr);
      break;
    case Source::SlotModule: count = sbus_cnt_get(c.module, c.channel); break;
    case Source::Remote: rmod_cnt_value(c.port, c.pos, c.kind, c.channel, &count, nullptr); break;
  }
  if (width == 4) {
    const uint32_t low = uint32_t(count);
    std::memcpy(value, &low, 4);
  } else {
    std::memcpy(value, &count, 8);
  }
  fb::set_bool(db, ok, true);
  return 0;
}

// COUNTER_RESET (type code, PORT, POS, MODULE, CHANNEL, VALUE, OK): the count := VALUE.
FB_HANDLER(counter_reset) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const uint16_t ok = fb::word(args, 6);
  fb::set_bool(db, ok, false);
  const int t = fb::word(args, 0);
  uint64_t preset = 0;
  Counter c;
  if (!preset_type(t) || !read_preset(db, t, fb::word(args, 5), &preset) ||
      !counter_of(db, args, 1, &c))
    return 0;
  bool done = false;
  switch (c.source) {
    case Source::Board: done = slot_cnt_board_preset(c.pos, c.eight, c.channel, preset); break;
    case Source::SlotModule:
      done = sbus_cnt_set(c.module, c.channel, uint32_t(preset), uint32_t(preset >> 32)) != 0;
      break;
    case Source::Remote: done = rmod_cnt_preset(c.port, c.pos, c.kind, c.channel, preset); break;
  }
  fb::set_bool(db, ok, done);
  return 0;
}

// COUNTER_START (PORT, POS, MODULE, CHANNEL, OK). A slot module answers FALSE when the channel
// counts already; the other sources answer TRUE either way.
FB_HANDLER(counter_start) {
  return command == Q7FB_RUN ? control(db, args, Op::Start) : fb_function_answer(command);
}

// COUNTER_STATE (PORT, POS, MODULE, CHANNEL, STATE): TRUE while the channel counts.
FB_HANDLER(counter_state) {
  return command == Q7FB_RUN ? control(db, args, Op::State) : fb_function_answer(command);
}

// COUNTER_STOP (PORT, POS, MODULE, CHANNEL, OK): the count brought up to date, then counting
// ends; TRUE also when the channel was not counting.
FB_HANDLER(counter_stop) {
  return command == Q7FB_RUN ? control(db, args, Op::Stop) : fb_function_answer(command);
}

}  // namespace fbh

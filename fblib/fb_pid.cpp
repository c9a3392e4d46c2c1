// PID controllers (PID on the cycle tick, PID_SIMPLE on the millisecond tick) and the
// counters that count rising edges (CTUR, CTDR, CTUDR).
#include <cmath>
#include <cstring>

#include "core/os/q7_clock.h"
#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"
#include "host/ce_base.h"

namespace {

struct PidState {
  uint32_t stamp;  // cycle tick of the last sample
  float held;      // held deviation
  float integral;
  uint8_t saturated;
};
static_assert(sizeof(PidState) <= 16);

struct PidSimpleState {
  uint32_t accumulated;  // ms since the last computation
  float integral;
  float previous_integral;
  float previous_error;
  uint32_t stamp;        // millisecond tick of the last period
  float last_pv;
  uint32_t spare;
};
static_assert(sizeof(PidSimpleState) == 28);

struct EdgeCounter {
  int32_t count;
  uint8_t inputs[4];  // the inputs of the previous call
};
static_assert(sizeof(EdgeCounter) == 8);

uint32_t cycle_tick(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st ? st->cycle_tick : 0;
}

// Answers of a block with instance data of `size` bytes to the commands other than 0.
uint32_t block_answer(int command, uint32_t size) {
  if (command == Q7FB_INSTANCE_SIZE) return size;
  return command == Q7FB_CHECK_ARGS ? 1 : 0;
}

// Rising edge of input `k` (argument word `arg`), remembered for the next call.
bool rises(Q7Database* db, const uint16_t* args, EdgeCounter* c, int k, int arg) {
  bool now = fb::get_bool(db, fb::word(args, arg));
  bool rose = now && !c->inputs[k];
  c->inputs[k] = now ? 1 : 0;
  return rose;
}

}  // namespace

namespace fbh {

// PID (auto, pv, setpoint, manual, gain, integral time, derivative factor, period, low,
// high, integral enable, integral hold, integral set, integral set value, deadband, bias;
// output, deviation, P, I, D, at high, at low).
FB_HANDLER(pid) {
  auto* s = static_cast<PidState*>(instance_data);
  if (command == Q7FB_INSTANCE_INIT || command == Q7FB_HOT_RESTART) {
    if (s && db) s->stamp = cycle_tick(db);
    return 0;
  }
  if (command != Q7FB_RUN) return block_answer(command, 16);
  if (!s) return 0;
  auto in = [&](int k) { return fb::word(args, k); };
  uint32_t now = cycle_tick(db);
  uint32_t b = Q7Os_TimeDiff(now, s->stamp);
  if (b == 0 || b < fb::get_time(db, in(7))) return 0;
  s->stamp = now;
  float dt = float(b) * 0.001f;
  bool automatic = fb::get_bool(db, in(0));
  float gain = fb::get_real(db, in(4));
  float ti = fb::get_real(db, in(5));
  float deadband = fb::get_real(db, in(14));
  float d = s->held;
  float e = fb::get_real(db, in(2)) - fb::get_real(db, in(1));
  float held = (deadband < 0 || e <= d - deadband || e >= d + deadband) ? e : d;
  float dpart = gain * fb::get_real(db, in(6)) * (e - d);
  float ppart = gain * held;
  float integral = s->integral;
  if (fb::get_bool(db, in(12)))
    integral = fb::get_real(db, in(13));
  else if (!fb::get_bool(db, in(11)) && !s->saturated && automatic && ti != 0)
    integral = integral + ppart * dt / ti;
  float ipart = fb::get_bool(db, in(10)) ? integral : 0.0f;
  float m = automatic ? ipart + dpart + ppart : fb::get_real(db, in(3));
  float o = fb::get_real(db, in(15)) + m;
  // An input that is not a number (a failed sensor) would pass the limits and stay in the
  // integral for good: such a sample holds the last output and the controller's memory.
  if (std::isnan(o) || !std::isfinite(held) || !std::isfinite(integral)) return 0;
  s->held = held;
  s->integral = integral;
  fb::set_real(db, in(17), held);
  float low = fb::get_real(db, in(8));
  float high = fb::get_real(db, in(9));
  bool at_high = false, at_low = false;
  float out;
  if (o < low) {
    out = low;
    at_low = true;
  } else {
    at_high = o > high;
    out = at_high ? high : o;
  }
  s->saturated = (at_low || at_high) ? 1 : 0;
  fb::set_real(db, in(16), out);
  fb::set_real(db, in(18), ppart);
  fb::set_real(db, in(19), ipart);
  fb::set_real(db, in(20), dpart);
  fb::set_bool(db, in(21), at_high);
  fb::set_bool(db, in(22), at_low);
  return 0;
}

// PID_SIMPLE (auto, pv, setpoint, manual, gain, integral time, derivative time, period,
// low, high; output).
FB_HANDLER(pid_simple) {
  auto* s = static_cast<PidSimpleState*>(instance_data);
  if (command == Q7FB_INSTANCE_INIT) {
    if (s) {
      s->accumulated = 0;
      s->integral = s->previous_integral = s->previous_error = 0;
      s->stamp = GetTickCount();
    }
    return 0;
  }
  if (command == Q7FB_HOT_RESTART) {
    if (s) s->stamp = GetTickCount();
    return 0;
  }
  if (command != Q7FB_RUN) return block_answer(command, 28);
  if (!s) return 0;
  auto in = [&](int k) { return fb::word(args, k); };
  uint32_t now = GetTickCount();
  uint32_t diff = now - s->stamp;
  uint32_t period = fb::get_time(db, in(7));
  if (diff < period) return 0;
  s->stamp = now;
  s->accumulated += diff;
  float pv = fb::get_real(db, in(1));
  if (pv == s->last_pv && uint64_t(s->accumulated) < 3 * uint64_t(period)) return 0;
  // The memory as it was: a computation that gives no number is not taken.
  const PidSimpleState before = *s;
  float dt = float(s->accumulated) * 0.001f;
  s->last_pv = pv;
  s->accumulated = 0;
  float gain = fb::get_real(db, in(4));
  float ti = fb::get_real(db, in(5));
  float manual = fb::get_real(db, in(3));
  float out;
  if (fb::get_bool(db, in(0))) {
    float e = fb::get_real(db, in(2)) - pv;
    float f = dt != 0 ? (e - s->previous_error) / dt : 0.0f;  // a zero period: no derivative
    s->previous_error = e;
    float g;
    if (ti != 0) {
      s->previous_integral = s->integral;
      s->integral = s->integral + e * dt;
      g = s->integral / ti + fb::get_real(db, in(6)) * f;
    } else {
      s->integral = s->previous_integral = 0;
      g = fb::get_real(db, in(6)) * f;
    }
    out = (g + e) * gain;
  } else {
    s->previous_error = manual - pv;
    out = manual;
    s->integral = gain != 0 ? ti * manual / gain : 0.0f;
    s->previous_integral = s->integral;
  }
  float high = fb::get_real(db, in(9));
  float low = fb::get_real(db, in(8));
  if (out > high) {
    out = high;
    s->integral = s->previous_integral;
  } else if (out < low) {
    out = low;
    s->integral = s->previous_integral;
  }
  // An input that is not a number (a failed sensor) would pass the limits and stay in the
  // integral for good: such a computation holds the last output and the memory, and the
  // time since the last one taken still counts.
  if (std::isnan(out) || !std::isfinite(s->integral) || !std::isfinite(s->previous_error)) {
    *s = before;
    return 0;
  }
  fb::set_real(db, in(10), out);
  return 0;
}

// CTUR (CU, RESET, PV; Q, CV).
FB_HANDLER(ctur) {
  auto* c = static_cast<EdgeCounter*>(instance_data);
  if (command != Q7FB_RUN) return block_answer(command, 8);
  if (!c) return 0;
  bool cu = rises(db, args, c, 0, 0);
  bool reset = rises(db, args, c, 1, 1);
  int32_t pv = fb::get_dint(db, fb::word(args, 2));
  if (reset)
    c->count = 0;
  else if (cu && c->count < pv)
    ++c->count;
  fb::set_bool(db, fb::word(args, 3), c->count >= pv);
  fb::set_dint(db, fb::word(args, 4), c->count);
  return 0;
}

// CTDR (CD, LOAD, PV; Q, CV).
FB_HANDLER(ctdr) {
  auto* c = static_cast<EdgeCounter*>(instance_data);
  if (command != Q7FB_RUN) return block_answer(command, 8);
  if (!c) return 0;
  bool cd = rises(db, args, c, 0, 0);
  bool load = rises(db, args, c, 1, 1);
  int32_t pv = fb::get_dint(db, fb::word(args, 2));
  if (load)
    c->count = pv;
  else if (cd && c->count > 0)
    --c->count;
  fb::set_bool(db, fb::word(args, 3), c->count <= 0);
  fb::set_dint(db, fb::word(args, 4), c->count);
  return 0;
}

// CTUDR (CU, CD, RESET, LOAD, PV; QU, QD, CV).
FB_HANDLER(ctudr) {
  auto* c = static_cast<EdgeCounter*>(instance_data);
  if (command != Q7FB_RUN) return block_answer(command, 8);
  if (!c) return 0;
  bool cu = rises(db, args, c, 0, 0);
  bool cd = rises(db, args, c, 1, 1);
  bool reset = rises(db, args, c, 2, 2);
  bool load = rises(db, args, c, 3, 3);
  int32_t pv = fb::get_dint(db, fb::word(args, 4));
  if (reset)
    c->count = 0;
  else if (load)
    c->count = pv;
  else if (cu && c->count < pv)
    ++c->count;
  else if (cd && !cu && c->count > 0)
    --c->count;
  fb::set_bool(db, fb::word(args, 5), c->count >= pv);
  fb::set_bool(db, fb::word(args, 6), c->count <= 0);
  fb::set_dint(db, fb::word(args, 7), c->count);
  return 0;
}

}  // namespace fbh

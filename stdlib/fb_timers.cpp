// Timers and pulse generators on the cycle tick, and the ramp limiter.
#include "stdlib/fb_common.h"

using fb::Call;
using fb::ClassDesc;

namespace {

// TON, TOF, TP, BLINK, TOFR, TPR, PLS; BLINKA keeps its accumulated time in `elapsed`.
struct TimerRec {
  uint32_t elapsed;
  uint32_t stamp;
  uint8_t started;
  uint8_t q;
  uint8_t spare[2];
};
static_assert(sizeof(TimerRec) == 12);

// Adds the time since the stamp and moves the stamp; the sum never wraps past 2^32 - 1.
void accumulate(Call& c, TimerRec& t) {
  t.elapsed = fb::add_capped(t.elapsed, c.since(t.stamp));
  t.stamp = c.tick();
}
void start(Call& c, TimerRec& t) {
  if (!t.started) {
    t.started = 1;
    t.stamp = c.tick();
  }
}

void ton(Call& c) {
  TimerRec& t = c.rec<TimerRec>();
  if (c.in_bool(0)) {
    start(c, t);
    if (!t.q) {
      accumulate(c, t);
      uint32_t pt = c.in_time(1);
      if (t.elapsed >= pt) {
        t.elapsed = pt;
        t.q = 1;
      }
    }
  } else {
    t = TimerRec{};
  }
  c.out_bool(2, t.q);
  c.out_time(3, t.elapsed);
}

void tof_step(Call& c, TimerRec& t, uint32_t q_arg) {
  if (c.in_bool(0)) {
    t.elapsed = 0;
    t.started = 1;
    t.q = 1;
  } else {
    // The fall of IN starts the timing.
    if (t.started) {
      t.started = 0;
      t.stamp = c.tick();
    }
    if (t.q) {
      accumulate(c, t);
      uint32_t pt = c.in_time(1);
      if (t.elapsed >= pt) {
        t.elapsed = pt;
        t.q = 0;
      }
    }
  }
  c.out_bool(q_arg, t.q);
  c.out_time(q_arg + 1, t.elapsed);
}

// A new pulse needs IN to fall first; ET stays at PT while IN remains TRUE after it.
void tp_step(Call& c, TimerRec& t, uint32_t q_arg) {
  bool in = c.in_bool(0);
  if (in && !t.started) {
    t.q = 1;
    t.stamp = c.tick();
    t.started = 1;
  }
  if (t.q) {
    accumulate(c, t);
    uint32_t pt = c.in_time(1);
    if (t.elapsed >= pt) {
      t.elapsed = pt;
      t.q = 0;
    }
  }
  if (!t.q && !in) {
    t.elapsed = 0;
    t.started = 0;
  }
  c.out_bool(q_arg, t.q);
  c.out_time(q_arg + 1, t.elapsed);
}

void tof(Call& c) { tof_step(c, c.rec<TimerRec>(), 2); }
void tp(Call& c) { tp_step(c, c.rec<TimerRec>(), 2); }
// TOFR and TPR: a reset clears the timer; otherwise exactly TOF or TP.
template <void (*Step)(Call&, TimerRec&, uint32_t)> void with_reset(Call& c) {
  TimerRec& t = c.rec<TimerRec>();
  if (c.in_bool(2)) {
    t = TimerRec{};
    c.out_bool(3, false);
    c.out_time(4, 0);
  } else {
    Step(c, t, 3);
  }
}
void tofr(Call& c) { with_reset<tof_step>(c); }
void tpr(Call& c) { with_reset<tp_step>(c); }

void blink(Call& c) {
  TimerRec& t = c.rec<TimerRec>();
  if (c.in_bool(0)) {
    start(c, t);
    accumulate(c, t);
    if (t.elapsed >= c.in_time(1) / 2) {
      t.elapsed = 0;
      t.q = !t.q;
    }
  } else {
    t = TimerRec{};
  }
  c.out_bool(2, t.q);
}

// The first TRUE comes one time-off period after run rises.
void blinka(Call& c) {
  TimerRec& t = c.rec<TimerRec>();
  if (c.in_bool(0)) {
    start(c, t);
    accumulate(c, t);
    if (!t.q && t.elapsed >= c.in_time(1)) {
      t.q = 1;
      t.elapsed = 0;
    } else if (t.q && t.elapsed >= c.in_time(2)) {
      t.q = 0;
      t.elapsed = 0;
    }
  } else {
    t = TimerRec{};
  }
  c.out_bool(3, t.q);
}

// The pulse lasts exactly one call, in which no time is counted.
void pls(Call& c) {
  TimerRec& t = c.rec<TimerRec>();
  if (!c.in_bool(0)) {
    t = TimerRec{};
  } else if (t.q) {
    t.q = 0;
  } else {
    start(c, t);
    accumulate(c, t);
    if (t.elapsed >= c.in_time(1)) {
      t.q = 1;
      t.elapsed = 0;
    }
  }
  c.out_bool(2, t.q);
}

// The time between a stop and the hot restart is not counted.
void timer_hot(Call& c) { c.rec<TimerRec>().stamp = c.tick(); }

// ---- ramp limiter --------------------------------------------------------------------------

struct RampRec {
  uint32_t stamp;  // 0 = not yet run
  float out;
  float rise;
  float fall;
  float unit;
};
static_assert(sizeof(RampRec) == 20);

void ramp(Call& c) {
  RampRec& r = c.rec<RampRec>();
  uint32_t delta = c.since(r.stamp);
  float in = c.in_real(0);
  // The rates and the unit are latched at the first call and reloaded only by a reset.
  if (c.in_bool(4) || r.stamp == 0) {
    r.out = in;
    r.rise = c.in_real(1);
    r.fall = c.in_real(2);
    r.unit = float(c.in_time(3));
  } else if (in > r.out && delta > 0 && r.rise > 0) {
    float v = r.out + r.rise * float(delta) / r.unit;
    r.out = v > in ? in : v;
  } else if (in < r.out && delta > 0 && r.fall > 0) {
    float v = r.out - r.fall * float(delta) / r.unit;
    r.out = v < in ? in : v;
  }
  r.stamp = c.stamp_now();
  c.out_real(5, r.out);
}
// A ramp that has run re-bases its stamp, so the stop is not ramped over; one that has not
// keeps stamp 0 and starts at its input.
void ramp_hot(Call& c) {
  RampRec& r = c.rec<RampRec>();
  if (r.stamp != 0) r.stamp = c.stamp_now();
}

constexpr ClassDesc kTon{9, 12, 0, 4, ton, nullptr, timer_hot};
constexpr ClassDesc kTof{10, 12, 0, 4, tof, nullptr, timer_hot};
constexpr ClassDesc kTp{11, 12, 0, 4, tp, nullptr, timer_hot};
constexpr ClassDesc kBlink{19, 12, 0, 3, blink, nullptr, timer_hot};
constexpr ClassDesc kTofr{23, 12, 0, 5, tofr, nullptr, timer_hot};
constexpr ClassDesc kTpr{24, 12, 0, 5, tpr, nullptr, timer_hot};
constexpr ClassDesc kPls{25, 12, 0, 3, pls, nullptr, timer_hot};
constexpr ClassDesc kBlinka{28, 12, 0, 4, blinka, nullptr, timer_hot};
constexpr ClassDesc kRamp{27, 20, 0, 6, ramp, nullptr, ramp_hot};

constexpr fb::Entry kBlocks[] = {
    fb::entry<&kTon>(), fb::entry<&kTof>(), fb::entry<&kTp>(),     fb::entry<&kBlink>(),
    fb::entry<&kTofr>(), fb::entry<&kTpr>(), fb::entry<&kPls>(),   fb::entry<&kBlinka>(),
    fb::entry<&kRamp>(),
};

}  // namespace

Q7FbHandler Q7Fb_TimerHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

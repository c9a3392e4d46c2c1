// Microsecond timers on the performance counter.
#include "fblib/tmr_us.h"

#include <cstring>

#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"
#include "host/ce_base.h"

namespace {

constexpr int kTimers = 6;
constexpr uint64_t kCounterMask = (uint64_t(1) << 36) - 1;  // the low 4 bits of the high word kept

struct Timer {
  uint64_t start;  // counter value (36 bits) up to which the time is counted
  uint64_t ticks;  // counted so far; the microseconds follow from them, so no rounding adds up
  uint32_t running;
};

Timer g_timers[kTimers];
uint64_t g_frequency = 0;  // counter ticks per second, read at the first TMR_START
uint64_t g_scale = 0;      // ticks per 100 microseconds

uint64_t counter_now() {
  uint64_t c = 0;
  QueryPerformanceCounter(&c);
  return c & kCounterMask;
}

Timer* timer_of(Q7Database* db, const uint16_t* args) {
  int32_t k = fb::get_dint(db, fb::word(args, 0));
  return k >= 0 && k < kTimers ? &g_timers[k] : nullptr;
}

// A running timer counts the ticks since its start; a counter that wrapped since is taken
// modulo its 36 bits.
void bring_up_to_date(Timer* t) {
  if (!t->running) return;
  uint64_t now = counter_now();
  t->ticks += (now - t->start) & kCounterMask;
  t->start = now;
}

uint32_t microseconds(const Timer* t) {
  if (g_scale) return uint32_t(t->ticks * 100 / g_scale);
  // A counter slower than 10 kHz has no whole tick per 100 microseconds.
  return g_frequency ? uint32_t(t->ticks * 1000000 / g_frequency) : 0;
}

}  // namespace

void tmr_reset_all() {
  std::memset(g_timers, 0, sizeof g_timers);
  g_frequency = g_scale = 0;  // read again at the run's first TMR_START
}

namespace fbh {

// TMR_START (timer index).
FB_HANDLER(tmr_start) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  if (g_frequency == 0) {
    uint64_t f = 0;
    if (QueryPerformanceFrequency(&f) && f) {
      g_frequency = f;
      g_scale = f / 10000;
    }
  }
  Timer* t = timer_of(db, args);
  if (!t || t->running) return 0;
  t->running = 1;
  t->start = counter_now();
  return 0;
}

// TMR_GET (timer index, output).
FB_HANDLER(tmr_get) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  Timer* t = timer_of(db, args);
  if (!t) return 0;
  bring_up_to_date(t);
  fb::set_dint(db, fb::word(args, 1), int32_t(microseconds(t)));
  return 0;
}

// TMR_RESET (timer index, output): counting starts again from now.
FB_HANDLER(tmr_reset) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  Timer* t = timer_of(db, args);
  if (!t) return 0;
  bring_up_to_date(t);
  t->ticks = 0;
  fb::set_dint(db, fb::word(args, 1), 0);
  return 0;
}

// TMR_STOP (timer index, output).
FB_HANDLER(tmr_stop) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  Timer* t = timer_of(db, args);
  if (!t) return 0;
  bring_up_to_date(t);
  t->running = 0;
  fb::set_dint(db, fb::word(args, 1), int32_t(microseconds(t)));
  return 0;
}

}  // namespace fbh

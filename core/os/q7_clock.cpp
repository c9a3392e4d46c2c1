// The clock snapshot (a sequence lock over two atomic words) and the date and time readers.
#include "core/os/q7_clock.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/ce_base.h"

namespace {

// Words 0-3 (year, month, weekday, day) and 4-7 (hour, minute, second, ms).
std::atomic<uint64_t> g_words[2]{{0}, {0}};
std::atomic<uint32_t> g_sequence{0};  // odd while the writer is inside

uint64_t pack4(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return uint64_t(a) | uint64_t(b) << 16 | uint64_t(c) << 32 | uint64_t(d) << 48;
}

}  // namespace

// A sequence lock without fences: each word is stored with release and loaded with acquire,
// so a reader that sees any word of a newer snapshot also sees its odd sequence number.
void Q7Os_PublishClock(const ClockSnapshot& s) {
  uint32_t seq = g_sequence.load(std::memory_order_relaxed);
  g_sequence.store(seq + 1, std::memory_order_relaxed);
  g_words[0].store(pack4(s.year, s.month, s.weekday, s.day), std::memory_order_release);
  g_words[1].store(pack4(s.hour, s.minute, s.second, s.ms), std::memory_order_release);
  g_sequence.store(seq + 2, std::memory_order_release);
}

ClockSnapshot Q7Os_ReadClock() {
  uint64_t a, b;
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t before = g_sequence.load(std::memory_order_acquire);
    a = g_words[0].load(std::memory_order_acquire);
    b = g_words[1].load(std::memory_order_acquire);
    uint32_t after = g_sequence.load(std::memory_order_relaxed);
    if (before == after && (before & 1u) == 0) break;
    // The writer (the worker) was preempted inside its two stores. A reader of higher
    // priority (the cycle thread) that only spun would keep it from finishing on a busy or
    // single core with real-time priorities: after a short spin the reader sleeps.
    if (attempt >= 64) Sleep(1);
  }
  return ClockSnapshot{uint16_t(a), uint16_t(a >> 16), uint16_t(a >> 32), uint16_t(a >> 48),
                       uint16_t(b), uint16_t(b >> 16), uint16_t(b >> 32), uint16_t(b >> 48)};
}

uint32_t Q7Os_PackDate(const ClockSnapshot& s) {
  return uint32_t(s.year) << 16 | uint32_t(s.month & 0xFF) << 8 | uint32_t(s.day & 0xFF);
}

uint32_t Q7Os_TimeOfDay(const ClockSnapshot& s) {
  return uint32_t(s.hour) * 3600000u + uint32_t(s.minute) * 60000u + uint32_t(s.second) * 1000u +
         uint32_t(s.ms);
}

uint32_t Q7Os_GetDate() { return Q7Os_PackDate(Q7Os_ReadClock()); }

uint32_t Q7Os_GetTimeOfDay() { return Q7Os_TimeOfDay(Q7Os_ReadClock()); }

void Q7Os_GetDateTime(uint32_t* date, uint32_t* time, uint32_t* third) {
  ClockSnapshot s = Q7Os_ReadClock();
  if (date) *date = Q7Os_PackDate(s);
  if (time) *time = Q7Os_TimeOfDay(s);
  if (third) *third = 0;
}

uint8_t Q7Os_FormatClock(uint32_t kind, char* buffer) {
  if (!buffer) return 0;
  static const char* const kDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};
  ClockSnapshot s = Q7Os_ReadClock();
  int n;
  if (kind == 1) {
    n = snprintf(buffer, Q7OS_CLOCK_TEXT, "%02u:%02u:%02u", unsigned(s.hour), unsigned(s.minute),
                 unsigned(s.second));
  } else if (kind == 2) {
    const char* name = s.weekday >= 1 && s.weekday <= 6 ? kDays[s.weekday] : kDays[0];
    n = snprintf(buffer, Q7OS_CLOCK_TEXT, "%s", name);
  } else {
    n = snprintf(buffer, Q7OS_CLOCK_TEXT, "%04u/%02u/%02u", unsigned(s.year), unsigned(s.month),
                 unsigned(s.day));
  }
  if (n < 0) n = 0;
  if (n >= int(Q7OS_CLOCK_TEXT)) n = Q7OS_CLOCK_TEXT - 1;
  return uint8_t(n);
}

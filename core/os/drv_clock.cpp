// Clock snapshot refresh and its minute-change copy.
#include "core/os/drv_clock.h"

#include "core/os/q7_clock.h"
#include "host/ce_base.h"

// Publishes the local time for other areas and raises a flag when the minute has moved on since
// the previous refresh.
std::atomic<uint8_t> drv_minute_changed{0};

namespace {
DrvClockCopy s_copy;  // written by the worker only
}

// Seconds and weekday are left out, so refreshes within one minute do not count.
bool drv_minute_differs(const DrvClockCopy& copy, const ClockSnapshot& now) {
  return copy.year != now.year || copy.month != now.month || copy.day != now.day ||
         copy.hour != now.hour || copy.minute != now.minute;
}

void drv_take_clock_snapshot() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  ClockSnapshot s{t.wYear, t.wMonth, t.wDayOfWeek, t.wDay,
                  t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
  Q7Os_PublishClock(s);
  // Compared before the copy is overwritten. The copy starts zeroed, so the first refresh sets the
  // flag.
  if (drv_minute_differs(s_copy, s)) drv_minute_changed = 1;
  s_copy = {s.year, s.month, s.day, s.weekday, s.hour, s.minute, s.second};
}

// The schedule file as the driver reads it: the input is installed as
// "schedule_in_pac.txt" (seeds are good 562-line files, so any byte of any line is reached),
// loaded through the working copy as the first cycle and the evaluator load it, and then
// evaluated once with the channels it gave. A good file must put its channels in force, a
// bad one must clear them; neither may read or write outside a line, a field or a table.
//
// The clock of the evaluation comes from the title (line 1, not interpreted): its first
// bytes, when there are six, pick the day (year 2013..2040, month, day, weekday) and the time
// of day; otherwise Monday 14 December 2026 08:00.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/os/q7_clock.h"
#include "fuzz/q7_fuzz_root.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "platform/sched.h"

namespace {

bool Install(const uint8_t* data, size_t size) {
  FILE* f = host_fopen(kSchedInstalledFile, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

ClockSnapshot ClockFromTitle(const uint8_t* data, size_t size) {
  ClockSnapshot c{2026, 12, 1, 14, 8, 0, 0, 0};
  size_t n = 0;
  while (n < size && n < 6 && data[n] != '\r') ++n;
  if (n < 6) return c;
  c.year = uint16_t(2013 + data[0] % 28);
  c.month = uint16_t(1 + data[1] % 12);
  c.day = uint16_t(1 + data[2] % 31);
  c.weekday = uint16_t(data[3] % 8);  // 7 counts as Sunday
  c.hour = uint16_t(data[4] % 24);
  c.minute = uint16_t(data[5] % 60);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (q7fuzz::MakeRoot("q7_schedfile_fuzz").empty()) return false;
    CreateDirectory("\\System_Disk", nullptr);
    CreateDirectory("\\System_Disk\\Trelvane", nullptr);
    if (host_fleet_open() != 0) return false;
    host_hold_tick(true);
    return true;
  }();
  if (!ready) std::abort();
  static uint32_t tick = 1000000;
  host_set_tick(tick += 1000);
  if (!Install(data, size)) std::abort();
  sched_load_file();
  Q7Os_PublishClock(ClockFromTitle(data, size));
  sched_set_configured(true);  // the pass evaluates at once
  sched_run();
  sched_set_configured(false);
  return 0;
}

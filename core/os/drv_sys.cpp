// Tick, sleep, key chord and the error reporter.
#include "core/os/drv_sys.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "host/ce_base.h"

namespace {
std::atomic<DrvErrorRoute> s_error_route{nullptr};
}  // namespace

uint32_t drv_get_tick() { return GetTickCount(); }

void drv_sleep(uint32_t ms) { Sleep(ms); }

bool drv_exit_keys_down() {
  // Tested in this order, stopping at the first key that is up.
  return (GetAsyncKeyState(0x11) & 0x8000) && (GetAsyncKeyState(0x10) & 0x8000) &&
         (GetAsyncKeyState(0x79) & 0x8000);
}

void drv_set_error_route(DrvErrorRoute route) { s_error_route = route; }

int drv_report_error(const char* format, ...) {
  DrvErrorRoute route = s_error_route.load();
  if (route == nullptr) return 0;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return route(text);
}

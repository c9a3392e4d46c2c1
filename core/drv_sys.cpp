// Tick, sleep, key chord, the cycle mutex and the error reporter.
#include "core/drv_sys.h"

#include <cstdarg>
#include <cstdio>

#include "comm/q7_evs.h"
#include "core/drv_main.h"
#include "host/ce_base.h"

uint32_t drv_get_tick() { return GetTickCount(); }

void drv_sleep(uint32_t ms) { Sleep(ms); }

bool drv_exit_keys_down() {
  // Tested in this order, stopping at the first key that is up.
  return (GetAsyncKeyState(0x11) & 0x8000) && (GetAsyncKeyState(0x10) & 0x8000) &&
         (GetAsyncKeyState(0x79) & 0x8000);
}

void drv_create_cycle_mutex() { drv_state.cycle_mutex = CreateMutex(nullptr, FALSE, "Q7VMCycle"); }

void drv_close_cycle_mutex() {
  if (drv_state.cycle_mutex != nullptr) CloseHandle(drv_state.cycle_mutex);
  drv_state.cycle_mutex = nullptr;
}

bool drv_lock_cycle() {
  if (drv_state.cycle_mutex == nullptr) return false;
  return WaitForSingleObject(drv_state.cycle_mutex, 3000) == WAIT_OBJECT_0;
}

void drv_unlock_cycle() {
  if (drv_state.cycle_mutex != nullptr) ReleaseMutex(drv_state.cycle_mutex);
}

int drv_report_error(const char* format, ...) {
  // Counted while it may touch the server, so that the kernel's exit frees it only after
  // every report that saw it has finished.
  drv_state.evs_users.fetch_add(1);
  int rc = 0;
  if (Q7EvsServer* evs = drv_state.evs.load()) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    rc = Q7Evs_PostError(evs, text);
  }
  drv_state.evs_users.fetch_sub(1);
  return rc;
}

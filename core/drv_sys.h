// Small services of the driver that every area uses: the millisecond tick, sleeping, the
// cycle mutex "Q7VMCycle", the shutdown key chord and the error reporter.
#pragma once

#include <cstdint>

// Milliseconds since boot, wrapping at 32 bits. Differences are taken unsigned.
uint32_t drv_get_tick();
void drv_sleep(uint32_t ms);

// True when Ctrl, Shift and F10 are all down (on Linux: after SIGINT or SIGTERM).
bool drv_exit_keys_down();

// The cycle mutex: held by the cycle thread for a whole cycle and by the worker while it
// serves a workstation or Modbus request or applies an on-line change.
void drv_create_cycle_mutex();
void drv_close_cycle_mutex();
// Waits at most 3000 ms; true only when the mutex is owned afterwards.
bool drv_lock_cycle();
void drv_unlock_cycle();

// Posts an error text to the event server's error queue; returns 0 and drops the text while
// there is no event server. The format must be a literal of the driver's own: outside text
// goes in as an argument of "%s", never as the format.
int drv_report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Small services of the driver that every area uses: the millisecond tick, sleeping, the
// shutdown key chord and the error reporter. The cycle mutex "Q7VMCycle" is the driver's
// (core/drv_services.h).
#pragma once

#include <cstdint>

// Milliseconds since boot, wrapping at 32 bits. Differences are taken unsigned.
uint32_t drv_get_tick();
void drv_sleep(uint32_t ms);

// True when Ctrl, Shift and F10 are all down (on Linux: after SIGINT or SIGTERM).
bool drv_exit_keys_down();

// Posts an error text to the event server's error queue; returns 0 and drops the text while
// there is no event server. The format must be a literal of the driver's own: outside text
// goes in as an argument of "%s", never as the format.
int drv_report_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where drv_report_error hands its formatted text: the driver installs the route to its event
// server at start (this layer knows no event server). Without a route texts are dropped and
// drv_report_error answers 0; the route's answer is drv_report_error's.
using DrvErrorRoute = int (*)(const char* text);
void drv_set_error_route(DrvErrorRoute route);

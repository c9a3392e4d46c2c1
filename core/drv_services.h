// The driver's wrappers of the cycle mutex "Q7VMCycle" (its handle is in DriverState) and
// the error report's route to the event server.
#pragma once

#include "core/os/drv_sys.h"

// The cycle mutex: held by the cycle thread for a whole cycle and by the worker while it
// serves a workstation or Modbus request or applies an on-line change.
void drv_create_cycle_mutex();
void drv_close_cycle_mutex();
// Waits at most 3000 ms; true only when the mutex is owned afterwards.
bool drv_lock_cycle();
void drv_unlock_cycle();

// Posts the text with Q7Evs_PostError while an event server exists, else drops it and
// answers 0. The route of drv_report_error from the kernel's start on (the table of routes,
// shell/main/start_routes.cpp).
int drv_post_error(const char* text);
// Installs drv_post_error as that route (drv_set_error_route).
void drv_route_errors();

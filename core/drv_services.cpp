// The cycle mutex wrappers and the error report's route to the event server.
#include "core/drv_services.h"

#include "comm/q7_evs.h"
#include "core/drv_main.h"
#include "host/ce_base.h"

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

int drv_post_error(const char* text) {
  // Counted while it may touch the server, so that the kernel's exit frees it only after
  // every report that saw it has finished.
  drv_state.evs_users.fetch_add(1);
  int rc = 0;
  if (Q7EvsServer* evs = drv_state.evs.load()) rc = Q7Evs_PostError(evs, text);
  drv_state.evs_users.fetch_sub(1);
  return rc;
}

void drv_route_errors() { drv_set_error_route(drv_post_error); }

// The PLC cycle thread.
#include "core/drv_cycle_thread.h"

#include <cstdio>

#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/os/drv_cycle_flags.h"
#include "core/os/q7_clock.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_interp.h"
#include "fblib/retain.h"
#include "fblib/tmr_us.h"
#include "platform/hmi_str.h"
#include "redundancy/q7_red.h"

uint32_t drv_cycle_sleep_ms(uint16_t* turn, uint32_t busy_slots, uint32_t previous_ms) {
  if (++*turn >= 100) {
    *turn = 0;
    return 1;
  }
  return uint32_t((9ull * busy_slots + 40ull * previous_ms) / 100 + 1);
}

// Statistics of the previous turn, in microseconds at millisecond resolution.
static uint32_t period_us(uint32_t ms) {
  uint64_t us = uint64_t(ms) * 1000;
  return us > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(us);
}

void drv_cycle_loop() {
  drv_first_cycle = 1;
  if (drv_state.red_flag)
    Q7Red_PrepareExchange(drv_state.red_server, drv_db_size, drv_state.database.load());
  uint16_t turn = 0;
  bool have_previous = false;
  uint32_t previous_t0 = 0, previous_end = 0;
  while (drv_state.cycle_state == DRV_CYCLE_RUNNING) {
    if (drv_state.database.load() == nullptr) {
      drv_sleep(100);
      continue;
    }
    uint32_t t0 = drv_get_tick();
    if (!drv_lock_cycle()) continue;  // skipped: no statistics, no sleep
    // A stop or a failed on-line change may have been asked while this turn waited: the
    // database is then no longer this thread's to touch.
    Q7Database* db = drv_state.database.load();
    if (drv_state.cycle_state != DRV_CYCLE_RUNNING || db == nullptr) {
      drv_unlock_cycle();
      continue;
    }
    uint32_t p = 0;
    if (have_previous) {
      p = Q7Os_TimeDiff(previous_end, previous_t0);
      Q7VM_CycleStats(db, period_us(p));
    }
    if (drv_state.red_flag) Q7Red_TakeSnapshot(drv_state.red_server, db);
    const Q7AppStatus* st = Q7DB_GetStatus(db);
    if (drv_first_cycle || (st && (st->options & Q7OPT_AFTER_CHANGE))) {
      retain_reset();
      tmr_reset_all();
    }
    Q7VM_Cycle(db, drv_get_tick(), drv_state.evs.load());
    retain_cycle(db);
    hmi_sync_strings(db);
    if (drv_state.red_flag) {
      Q7Red_CheckSendTimeout(drv_state.red_server);
      Q7Red_EndCycle(drv_state.red_server);
    }
    drv_first_cycle = 0;
    drv_relink_cycle = 0;
    drv_unlock_cycle();

    uint32_t sleep = drv_cycle_sleep_ms(&turn, drv_state.busy_slots.load(), p);
    if (drv_state.cycle_state == DRV_CYCLE_RUNNING) drv_sleep(sleep);
    previous_end = drv_get_tick();
    previous_t0 = t0;
    have_previous = true;
  }
  // A thread stopped before it finished a cycle has had no first cycle: the flag must not
  // outlive it (the stop's last I/O exchange would take it for one and drop "\q7.hot").
  drv_first_cycle = 0;
  Q7Red_ReleaseExchange(drv_state.red_server);
  drv_state.cycle_state = DRV_CYCLE_NONE;
}

DWORD drv_cycle_thread_proc(void*) {
  drv_cycle_loop();
  return 0;
}

int drv_create_cycle_thread() {
  HANDLE thread = CreateThread(nullptr, 0, drv_cycle_thread_proc, nullptr, 0, nullptr);
  if (thread == nullptr) return 1;
  CeSetThreadPriority(thread, 113);
  CeSetThreadQuantum(thread, 100);
  drv_state.cycle_thread = thread;
  return 0;
}

int drv_start_cycle() {
  drv_state.cycle_state = DRV_CYCLE_RUNNING;
  if (drv_create_cycle_thread() != 0) {
    drv_state.cycle_state = DRV_CYCLE_NONE;
    return 1;
  }
  return 0;
}

// How long a stop waits for the cycle in progress before it stops a program that runs on.
constexpr uint32_t kStopGraceMs = 2000;

void drv_stop_cycle() {
  HANDLE thread = drv_state.cycle_thread;
  if (thread == nullptr) return;
  // Only a loop still running is asked to stop: one that left on an earlier request has
  // already written NONE, and a STOP written over that would never be answered.
  uint16_t running = DRV_CYCLE_RUNNING;
  drv_state.cycle_state.compare_exchange_strong(running, DRV_CYCLE_STOP);
  // A cycle ends well within the grace. A program that runs on without ending its pass (a
  // jump back to itself) is then asked to stop: its next jump back or call ends its run.
  bool asked = false;
  for (uint32_t waited = 0; drv_state.cycle_state != DRV_CYCLE_NONE; waited += 10) {
    if (!asked && waited >= kStopGraceMs) {
      fprintf(stderr, "trelvane: the application's cycle has not ended %u ms after the stop; "
                      "its running program is stopped\n", unsigned(kStopGraceMs));
      Q7VM_SetStopRequest(true);
      asked = true;
    }
    drv_sleep(10);
  }
  if (asked) Q7VM_SetStopRequest(false);
  // The thread has left its loop; wait for its return so nothing of it outlives the stop.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  drv_state.cycle_thread = nullptr;
}

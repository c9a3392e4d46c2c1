// One PLC cycle, its program body, the cycle statistics and the guarded forwards to the
// I/O driver, Modbus and the external variables. Above the VM kernel, beside the glue,
// because the cycle calls those subsystems.
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/q7_evs.h"
#include "comm/q7_ext.h"
#include "comm/q7_pub.h"
#include "core/os/drv_cycle_flags.h"
#include "core/os/q7_clock.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_heap.h"
#include "core/vm/q7_interp.h"
#include "core/vm/q7_interp_vars.h"
#include "core/vm/q7_trace.h"
#include "fblib/fb_com.h"
#include "fblib/sendfile_worker.h"
#include "platform/io/slot_exchange.h"

namespace {

bool stopped(const Q7AppStatus* st) { return st->flags & Q7ST_STOPPED; }
bool missing(const Q7AppStatus* st) { return st->flags & Q7ST_MISSING; }
// Option "no I/O while stepping" and the debugger stepping.
bool stepping_without_io(const Q7AppStatus* st) {
  return (st->options & Q7OPT_NO_IO_STEP) && (st->flags & Q7ST_STEP);
}

// Stopping: the low four bits become "stopped", the rest stays.
void set_stopped(Q7AppStatus* st) {
  st->flags = uint16_t((st->flags & ~Q7ST_RUNSTATE_MASK) | Q7ST_STOPPED);
}

Q7MbConfig* mb_config(Q7Database* db) {
  return reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db, Q7TB_MODBUS));
}

// A stored tick of 0 means "no cycle yet", so a tick that happens to be 0 is kept as 1.
uint32_t stored_tick(uint32_t tick) { return tick ? tick : 1; }

// 1 when an error 30 is already waiting in the queue.
bool overrun_queued(Q7Database* db, const Q7AppStatus* st) {
  const auto* q = reinterpret_cast<const Q7ErrorEntry*>(Q7DB_TableData(db, Q7TB_ERRORS));
  if (!q) return false;
  uint32_t n = st->error_count;
  if (n > Q7DB_ERRORQ_ENTRIES) n = Q7DB_ERRORQ_ENTRIES;
  for (uint32_t i = 0; i < n; ++i)
    if (q[i].code == Q7E_OVERRUN) return true;
  return false;
}

}  // namespace

// ---- statistics ----------------------------------------------------------------------------

uint32_t Q7VM_CycleStats(Q7Database* db, uint32_t us) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return 0;
  st->last_period_us = us;
  if (us > st->longest_period_us) st->longest_period_us = us;
  uint32_t period = st->period_us;
  if (period == 0) return 0;
  if (us > period) {
    ++st->overruns;
    // Every overrun is counted, but one waiting error 30 is enough: a slow application
    // must not push every other error out of the queue.
    if (!overrun_queued(db, st)) Q7DB_PushError(db, Q7E_OVERRUN, 0, 0);
  }
  return period - us % period;
}

// ---- guarded forwards ----------------------------------------------------------------------

int Q7VM_DoIoExchange(Q7Database* db) {
  const Q7CodeImage* image = Q7DB_GetImage(db);
  const uint8_t* chain = image ? Q7Code_GetIoConfig(image) : nullptr;
  // The first cycle of a run resets what the blocks above the I/O driver keep for a run, as
  // the I/O driver resets its own in this exchange: the COM-port blocks' ports and the
  // file-sending worker.
  if (drv_first_cycle != 0) {
    comblk_reset_ports();
    sendfile_start();
  }
  int rc = slot_io_exchange(chain, db, Q7DB_TableData(db, Q7TB_IOAREA));
  Q7Fb_RunBackground(db);
  return rc;
}

int Q7VM_ExchangeIo(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || stopped(st)) return 1;
  if (stepping_without_io(st)) return 0;
  if (missing(st)) return 1;
  return Q7VM_DoIoExchange(db);
}

// Also without a configuration: every start resets the Modbus switches.
int Q7VM_OpenMbClient(Q7Database* db) { return Q7Mb_OpenMaster(mb_config(db)); }

void Q7VM_CloseMbClient(Q7Database* db) {
  if (Q7MbConfig* config = mb_config(db)) Q7Mb_CloseMaster(config);
}

void Q7VM_PollMbClient(Q7Database* db, uint32_t tick) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7MbConfig* config = mb_config(db);
  if (!st || !config || stopped(st)) return;
  Q7Mb_PollMaster(config, tick);
}

void Q7VM_ExchangeMbData(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7MbConfig* config = mb_config(db);
  if (!st || !config || stopped(st) || stepping_without_io(st) || missing(st)) return;
  Q7Mb_ExchangeVars(config, db);
}

void Q7VM_TakeMbWrites(Q7Database* db, const Q7CodeImage* image) {
  uint32_t length = 0;
  const uint8_t* section = Q7Mb_Section(image, &length);
  Q7Mb_TakeSlaveWrites(mb_config(db), Q7DB_TableBytes(db, Q7TB_MODBUS), section, length, db);
}

uint16_t Q7VM_ServeMbRequest(Q7Database* db, const uint8_t* frame, uint16_t length,
                             uint8_t* answer, int tcp) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7MbConfig* config = mb_config(db);
  if (!st || !config || stopped(st)) return 0;
  return Q7Mb_ServeRequest(config, frame, length, answer, tcp);
}

int Q7VM_OpenExtLinks(Q7Database* db) { return Q7Ext_OpenAll(db); }

void Q7VM_CloseExtLinks(Q7Database* db) { Q7Ext_CloseAll(db); }

void Q7VM_PollExtLinks(Q7Database* db, uint32_t tick) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || stopped(st) || missing(st)) return;
  Q7Ext_Cycle(db, tick);
}

// ---- cycle body ----------------------------------------------------------------------------

int Q7VM_RunCycleBody(Q7Database* db, uint32_t tick) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || stopped(st)) return 1;
  if (missing(st)) {
    set_stopped(st);
    return 1;
  }
  bool first = st->cycle_tick == 0;
  if (!first) {
    uint32_t ms = st->run_ms + Q7Os_TimeDiff(tick, st->cycle_tick);
    st->run_seconds += ms / 1000;
    st->run_ms = ms % 1000;
  }
  st->cycle_tick = stored_tick(tick);
  Q7VM_AdvanceTimers(db);

  int number = 0;
  if (first && Q7VM_FindTaskList(db, "@@B", &number) == 0) Q7VM_RunTaskList(db, number, 0);

  if (Q7VM_TaskListCount(db) > 0) {
    Q7VM_RunTaskList(db, 0, 1);
    Q7VM_RunImmediate(db);
  } else {
    Q7VM_RunAllPrograms(db);
  }
  if (Q7Heap* heap = Q7Heap_Get(db)) Q7Heap_Compact(heap, 32);
  return 0;
}

int Q7VM_RunTaskListOnce(Q7Database* db, uint32_t n, uint32_t tick, int advance_timers) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || n >= Q7VM_TaskListCount(db) || stopped(st)) return 1;
  if (missing(st)) {
    set_stopped(st);
    return 1;
  }
  if (tick != 0) st->cycle_tick = tick;
  if (advance_timers) Q7VM_AdvanceTimers(db);
  Q7VM_RunTaskList(db, int(n), 0);
  return 0;
}

void Q7VM_Cycle(Q7Database* db, uint32_t tick, Q7EvsServer* evs) {
  if (!db || !Q7DB_GetStatus(db)) return;
  Q7VM_PollExtLinks(db, tick);
  Q7VM_ExchangeIo(db);
  Q7VM_PollMbClient(db, tick);
  Q7VM_ExchangeMbData(db);
  Q7VM_RunCycleBody(db, tick);
  Q7Trace_Sample(db);
  if (evs) {
    Q7Pub_Cycle(db, evs);
    Q7Evs_Poll(evs, tick);
  }
}

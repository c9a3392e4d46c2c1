// The application's lifecycle in the kernel: cold start, warm start, on-line change, the
// compatibility check and relink they share, and the stop. Above the VM kernel, beside the
// glue, because each step calls the subsystems (I/O driver, Modbus, external and public
// variables, event server, the blocks' run resources).
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/q7_evs_app.h"
#include "comm/q7_ext.h"
#include "comm/q7_pub.h"
#include "core/os/drv_sys.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_init.h"
#include "core/vm/q7_exec_debug.h"
#include "core/vm/q7_handles.h"
#include "core/vm/q7_heap.h"
#include "core/vm/q7_interp.h"
#include "core/vm/q7_interp_ctrl.h"
#include "core/vm/q7_olc.h"
#include "fblib/fb_com.h"
#include "fblib/sendfile_worker.h"
#include "platform/io/io_records.h"
#include "platform/io/slot_io.h"

namespace {

constexpr int kVarTables[Q7CG_COUNT] = {Q7TB_VAR8, Q7TB_VAR16, Q7TB_VAR32,
                                        Q7TB_VAR64, Q7TB_TIME, Q7TB_STRINGS};

const uint8_t* io_chain(const Q7CodeImage* image) {
  slot_io_set_next_image(image);  // the I/O driver reads the chain within this image
  return image ? Q7Code_GetIoConfig(image) : nullptr;
}

uint8_t* io_area(Q7Database* db) { return Q7DB_TableData(db, Q7TB_IOAREA); }

// The call stack must hold the new code's depth, and so must the depth the status record
// gives every program's slice.
bool call_stack_too_small(const Q7CodeImage* image, Q7Database* db, const Q7AppStatus* st) {
  const uint16_t depth = Q7Code_GetCallDepth(image);
  return Q7DB_GetTable(db, Q7TB_CALLSTACK)->capacity < depth || st->call_depth < depth;
}

// Checks 5 to 7, shared by the compatibility check and the relink: first stamp, debugger,
// second stamp.
int stamps_and_debugger(const Q7CodeImage* image, Q7Database* db) {
  const Q7KernelBlock* kb = Q7DB_GetKernel(db);
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  uint32_t stamp1 = Q7Code_GetCodeStamp1(image);
  if (stamp1 == 0 || stamp1 != kb->code_stamp1) return Q7E_CODE_STAMP1;
  if (Q7VM_IsDebugging(db))
    return (st->flags & (Q7ST_BREAKPOINTS | Q7ST_STEP)) ? Q7E_DEBUGGING : Q7E_PAUSED;
  if (Q7Code_GetCodeStamp2(image) != kb->code_stamp2) return Q7E_CODE_STAMP2;
  return 0;
}

// Check mode of the table comparison, then handles and timers (shared as above).
int tables_handles_timers(const Q7CodeImage* image, Q7Database* db) {
  uint16_t code = 0;
  if (!Q7VM_CheckTables(image, db, 0, &code)) return code ? int(code) : int(Q7E_GENERIC);
  if (Q7Hdl_AnyInUse(db)) return Q7E_HANDLES_OPEN;
  if (uint64_t(Q7DB_GetTable(db, Q7TB_TIMERS)->capacity) < Q7Code_GetTimerCapacity(image))
    return Q7E_TIMER_TABLE;
  return 0;
}

// Steps 3 to 6 of the cold start, also the end of the warm start and the on-line change.
void open_services(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs) {
  if (Q7VM_OpenMbClient(db) != 0) drv_report_error("Cannot open MODBUS client connection");
  if (Q7VM_OpenExtLinks(db) != 0)
    drv_report_error("Cannot open connections to external variables");
  if (evs && Q7Pub_Start(image, db, evs) != 0)
    drv_report_error("Cannot produce all public variables");
}

void set_kernel_image(const Q7CodeImage* image, Q7Database* db) {
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  Q7DB_AttachImage(db, image);
  kb->stf_dispatch = Q7KB_StfDispatchNumber();
  kb->further_block = Q7Code_GetFurtherBlockOffset(image);
  kb->check_value = Q7Code_GetCheckValue(image);
  // The application's string-table selection is looked up again in the new code; a table
  // the new code no longer has falls back to table 1, as a build selects it.
  uint32_t selected = kb->string_tables;
  const uint8_t* table = selected ? Q7Code_GetStringTable(image, selected) : nullptr;
  if (!table) {
    table = Q7Code_GetStringTable(image, 1);
    selected = table ? 1 : 0;
  }
  kb->string_tables = selected;
  kb->string_table = table ? uint32_t(table - image->bytes) : 0;
}

// A start that failed half way: the blocks and the I/O driver get their exit and close, the
// handles and the heap are released, so that freeing the database leaves nothing behind.
// The application is marked stopped first, so "@@E" and the last I/O exchange do not run.
void abandon(Q7Database* db) {
  if (Q7AppStatus* st = Q7DB_GetStatus(db))
    st->flags = uint16_t((st->flags & ~Q7ST_RUNSTATE_MASK) | Q7ST_STOPPED);
  Q7VM_End(db);
}

int relink(const Q7CodeImage* image, Q7Database* db, uint32_t tick, bool* restarted);

}  // namespace

// ---- compatibility check -------------------------------------------------------------------

int Q7VM_CheckCompatibility(const Q7CodeImage* image, Q7Database* db) {
  if (!db) return Q7E_NEW_IMAGE;
  if (!image || Q7Code_Check(image) != 0) {
    Q7DB_PushError(db, Q7E_NEW_IMAGE, 0, 0);  // queued like every refusal of the check
    return Q7E_NEW_IMAGE;
  }
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  int rc = 0;
  if (!st || !kb || kb->magic != Q7KB_MAGIC) {
    rc = Q7E_NO_KERNEL_BLOCK;
  } else if (Q7Code_GetCodeStamp(image) != st->code_stamp) {
    rc = Q7E_CODE_STAMP;
  } else {
    char name[16];
    Q7Code_GetAppName(image, name);
    if (strncmp(name, st->name, sizeof st->name) != 0) rc = Q7E_APP_NAME;
  }
  if (rc == 0) rc = stamps_and_debugger(image, db);
  if (rc == 0) rc = tables_handles_timers(image, db);
  if (rc == 0 && slot_io_check_restart(io_chain(image), db, io_area(db)) != 0)
    rc = Q7E_IO_CONFIG;
  if (rc == 0 && Q7DB_TableBytes(db, Q7TB_RAW) < Q7Code_GetRawSize(image)) rc = Q7E_RAW_AREA;
  if (rc == 0 && Q7Code_GetTaskCount(image) > Q7DB_TASK_COUNT) rc = Q7E_TASKS_INVALID;
  if (rc == 0 && call_stack_too_small(image, db, st)) rc = Q7E_CALL_STACK;
  uint32_t mb_length = 0;
  const uint8_t* mb_section = Q7Mb_Section(image, &mb_length);
  if (rc == 0 && Q7Mb_CheckConfigSize(mb_section, mb_length, Q7DB_TableBytes(db, Q7TB_MODBUS)) != 0)
    rc = Q7E_MODBUS_CONFIG;
  if (rc == 0 && Q7Ext_CheckCapacity(image, db) != 0) rc = Q7E_EXT_CONFIG;
  if (rc != 0) Q7DB_PushError(db, uint16_t(rc), 0, 0);
  return rc;
}

// ---- relink --------------------------------------------------------------------------------

int Q7VM_Relink(const Q7CodeImage* image, Q7Database* db, uint32_t tick) {
  bool restarted = false;
  return relink(image, db, tick, &restarted);
}

namespace {

// The relink; *restarted tells whether it got as far as restarting the blocks (from then on
// a failure must give them their exit commands).
int relink(const Q7CodeImage* image, Q7Database* db, uint32_t tick, bool* restarted) {
  if (!image || !db || Q7Code_Check(image) != 0) return Q7E_GENERIC;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  if (!st || !kb) return Q7E_NO_KERNEL_BLOCK;

  // 1. Debugger state cleared; the cycle tick restarts from now.
  st->paused_program = 0;
  st->debug_pos1 = 0;
  st->debug_pos2 = 0;
  std::memset(st->breakpoints, 0, sizeof st->breakpoints);
  st->cycle_tick = tick;
  st->flags = uint16_t(st->flags & ~Q7ST_BREAKPOINTS);
  const uint32_t old_instances = Q7Fb_InstanceCount(db);
  // The variables initialised before this relink keep their values.
  uint32_t old_first[Q7CG_COUNT];
  for (int g = 0; g < Q7CG_COUNT; ++g) old_first[g] = Q7DB_GetTable(db, kVarTables[g])->first_uninit;

  // 2. Kernel block, code stamp, application information.
  if (kb->magic != Q7KB_MAGIC) return Q7E_NO_KERNEL_BLOCK;
  if (Q7Code_GetCodeStamp(image) != st->code_stamp) {
    Q7DB_PushError(db, Q7E_CODE_STAMP, 0, 0);
    return Q7E_CODE_STAMP;
  }
  st->period_us = Q7Code_GetPeriod(image);
  st->version = Q7Code_GetVersion(image);
  st->build_stamp = Q7Code_GetBuildStamp(image);
  st->code_id = Q7Code_GetCodeId(image);
  st->code_crc = Q7Code_GetCodeCrc(image);
  char name[16];
  Q7Code_GetAppName(image, name);
  if (strncmp(name, st->name, sizeof st->name) != 0) return Q7E_GENERIC;

  // 3. The checks that the layout still fits.
  int rc = stamps_and_debugger(image, db);
  if (rc == 0) rc = tables_handles_timers(image, db);
  if (rc) return rc;

  // 4-5. The new code in place: kernel block, programs.
  set_kernel_image(image, db);
  rc = Q7DB_LoadPrograms(image, db);
  if (rc) return rc;
  Q7VM_ResetProgramStates(db);

  // 6. A warm start finds the fixed heap at a new place; an on-line change keeps it.
  if (!(st->options & Q7OPT_AFTER_CHANGE) && Q7Heap_Setup(image, db, 1) != 0) return Q7E_HEAP;

  // 7. Call stack and strings.
  if (call_stack_too_small(image, db, st)) return Q7E_CALL_STACK;
  rc = Q7Code_LayoutStrings(image, db);
  if (rc) return rc;

  // 8-9. Blocks (command 8 to the instances that were there, 6 to the new ones), functions,
  // active SFC steps.
  *restarted = true;
  rc = Q7Fb_StartWarm(image, db, old_instances);
  if (rc) return rc;
  Q7VM_RestampActiveSteps(db);

  // 10-11. Tables moved forward to the new code; only the new variables get initial values.
  uint16_t code = 0;
  if (!Q7VM_CheckTables(image, db, 1, &code)) return code ? int(code) : int(Q7E_GENERIC);
  for (int g = 0; g < Q7CG_COUNT; ++g) {
    uint32_t first = old_first[g] ? old_first[g] : 1;
    rc = Q7Code_LoadInitialValues(image, db, Q7CodeGroup(g), first);
    if (rc) return rc;
  }

  // 12. I/O driver.
  rc = slot_io_restart(io_chain(image), db, io_area(db));
  if (rc) return rc;

  // 13. Raw data: only the records behind what the running application already holds.
  rc = Q7Code_ApplyRawData(image, db, kb->raw_kept);
  if (rc) return rc;
  kb->raw_kept = Q7Code_GetRawKept(image);

  // 14. Task lists, Modbus, public and external variables.
  rc = Q7DB_LoadTaskLists(image, db);
  if (rc) return rc;
  if (auto* mb = reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db, Q7TB_MODBUS))) {
    uint32_t length = 0;
    const uint8_t* section = Q7Mb_Section(image, &length);
    rc = Q7Mb_FillConfig(section, length, mb, Q7DB_TableBytes(db, Q7TB_MODBUS));
    if (rc) return rc;
    Q7Mb_BindVars(mb, db);
    Q7Mb_FillSlaveMaps(mb, db);  // a request before the next cycle reads the variables
  }
  Q7DB_GetTable(db, Q7TB_PUBLIC)->used = 0;
  rc = Q7Ext_Rebuild(image, db);
  if (rc) return rc;
  Q7Ext_BindVars(db);
  return 0;
}

}  // namespace

// ---- starts --------------------------------------------------------------------------------

int Q7VM_StartCold(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs, uint8_t paused,
                   const char* name) {
  if (!image || !db) return Q7E_GENERIC;
  int rc = Q7DB_BuildWithIo(image, db);
  if (rc) {
    abandon(db);
    return rc;
  }
  if (paused) Q7VM_SetPaused(db, 1);
  open_services(image, db, evs);
  if (evs) Q7Evs_PostAppStarted(evs, name ? name : "");
  return 0;
}

int Q7VM_StartWarm(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs,
                   const char* name, uint32_t tick) {
  int rc = Q7VM_CheckCompatibility(image, db);
  if (rc) return rc;
  // A master's write still marked in the saved maps reaches its variable before table 30 is
  // built anew.
  Q7VM_TakeMbWrites(db, image);
  // Before the blocks are restarted the reloaded database still names the handlers of the
  // run that saved it: only from then on are there exit commands to give.
  bool restarted = false;
  rc = relink(image, db, tick, &restarted);
  if (rc) {
    if (restarted) abandon(db);
    return rc;
  }
  open_services(image, db, evs);
  if (evs) Q7Evs_PostAppStarted(evs, name ? name : "");
  return 0;
}

int Q7VM_OnlineChange(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs,
                      const char* name, uint32_t tick) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!image || !st) return Q7E_GENERIC;
  Q7VM_CloseMbClient(db);
  Q7VM_CloseExtLinks(db);
  st->options |= Q7OPT_AFTER_CHANGE;
  int rc = Q7VM_Relink(image, db, tick);
  if (rc) return rc;
  st->options |= Q7OPT_AFTER_CHANGE;
  open_services(image, db, evs);
  if (evs) Q7Evs_PostAppChanged(evs, name ? name : "");
  return 0;
}

// ---- stop ----------------------------------------------------------------------------------

void Q7VM_End(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  int number = 0;
  if (Q7VM_FindTaskList(db, "@@E", &number) == 0 &&
      Q7VM_RunTaskListOnce(db, uint32_t(number), st->cycle_tick, 0) == 0)
    Q7VM_ExchangeIo(db);
  Q7Fb_Stop(db);  // the pre-exit hook, then the exit commands to instances and classes
  // The blocks' run resources go before the I/O driver's: a transfer of file sending is asked
  // to end, the COM-port blocks' ports are closed.
  sendfile_abort();
  comblk_close_ports();
  slot_io_close(io_chain(Q7DB_GetImage(db)), db, io_area(db));
  Q7Hdl_ReleaseAll(db);
  Q7Heap_Release(db);
}

void Q7VM_SettleIo(Q7Database* db) {
  if (db) slot_io_settle(io_chain(Q7DB_GetImage(db)), db, io_area(db));
}

void Q7VM_Stop(Q7Database* db, Q7EvsServer* evs, const Q7CodeImage* image) {
  if (!db) return;
  if (evs) {
    char name[16] = "";
    if (image) Q7Code_GetAppName(image, name);
    Q7Evs_PostAppStopped(evs, name);
    Q7Pub_Stop(db, evs);
  }
  Q7VM_CloseMbClient(db);
  Q7VM_CloseExtLinks(db);
  Q7VM_End(db);
}

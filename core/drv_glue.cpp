// The kernel glue: downloads into the application files, cold and hot start, stop and
// on-line change. Every entry runs on the worker thread.
//
// Every path that frees the database first ends the cycle thread, then lets the application
// close what it opened (exit commands, I/O, handles, heap), and only then frees.
#include <cstring>

#include "comm/q7_cs.h"
#include "core/drv_cycle_thread.h"
#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "redundancy/q7_red.h"

uint32_t drv_db_size = 0;

namespace {

const char* name_of(const Q7StartRequest* request) {
  return request && request->name ? request->name : "";
}

// The application cannot go on: it is stopped without "\q7.hot" and everything is freed.
void discard_application() {
  Q7Database* db = drv_state.database.load();
  if (db) {
    if (Q7AppStatus* st = Q7DB_GetStatus(db))
      st->flags = uint16_t((st->flags & ~Q7ST_RUNSTATE_MASK) | Q7ST_STOPPED);
    Q7VM_Stop(db, drv_state.evs.load(), drv_state.code_image);
  }
  drv_free_db();
  drv_free_code();
}

// A standby of a redundant pair is served the code that runs now.
void app_started() {
  Q7Red_FillCodeCache(drv_state.red_server, &drv_state.mem);
  Q7Red_SetAppRunning(drv_state.red_server, 1);
}

}  // namespace

int drv_load_code() {
  drv_free_code();
  if (Q7Mem_LoadCode(&drv_state.mem) != 0) return 0;
  const Q7CodeImage* image = Q7Mem_LockCode(&drv_state.mem);
  if (image == nullptr) {
    Q7Mem_FreeCode(&drv_state.mem);
    return 0;
  }
  drv_state.code_image = image;
  return 1;
}

int drv_free_code() {
  bool had = drv_state.mem.code.flags != 0;
  Q7Red_InvalidateCodeCache(drv_state.red_server);
  if (drv_state.mem.code.flags & Q7MEM_LOCKED) Q7Mem_UnlockCode(&drv_state.mem);
  Q7Mem_FreeCode(&drv_state.mem);
  drv_state.code_image = nullptr;
  return had ? 1 : 0;
}

int drv_free_db() {
  bool had = drv_state.mem.data.flags != 0;
  drv_state.database = nullptr;
  if (drv_state.mem.data.flags & Q7MEM_LOCKED) Q7Mem_UnlockData(&drv_state.mem);
  Q7Mem_FreeData(&drv_state.mem);
  return had ? 1 : 0;
}

int drv_download(int kind, const Q7DownloadParams* parameters) {
  if (parameters == nullptr) return 1;
  if (parameters->target == Q7CS_DL_TARGET_CHANGE)
    return Q7Mem_DownloadChange(&drv_state.mem, kind, parameters);
  if (parameters->target != Q7CS_DL_TARGET_CODE) return 1;
  int rc = Q7Mem_DownloadCode(&drv_state.mem, kind, parameters);
  if (rc != 0 || kind != Q7CS_KIND_DL_CLOSE) return rc;
  // A code download is accepted only while no application is loaded: the finished code
  // meets an empty driver and starts at once.
  Q7StartRequest request{0, 0, parameters->name ? parameters->name : ""};
  return drv_start_app(&request);
}

int drv_start_app(const Q7StartRequest* request) {
  if (drv_state.database.load() != nullptr || !drv_load_code()) return 1;
  const Q7CodeImage* image = drv_state.code_image;
  Q7DbTable descriptors[Q7TB_COUNT];
  int rc = Q7DB_ComputeLayout(image, descriptors);
  if (rc != 0) {
    drv_free_code();
    return rc;
  }
  uint32_t size = Q7DB_ComputeSize(descriptors);
  Q7Database* db = nullptr;
  if (size != 0xFFFFFFFFu && Q7Mem_AllocData(&drv_state.mem, size) == 0)
    db = Q7Mem_LockData(&drv_state.mem);
  if (db == nullptr) {
    drv_free_db();
    drv_free_code();
    return 1;
  }
  std::memcpy(db->tables, descriptors, sizeof descriptors);
  Q7DB_LinkTables(db);
  rc = Q7VM_StartCold(image, db, drv_state.evs.load(), request ? request->option1 : 0,
                      name_of(request));
  if (rc != 0) {
    // The start has closed what the build opened.
    drv_free_db();
    drv_free_code();
    return rc;
  }
  drv_db_size = size;
  drv_state.database = db;
  if (drv_start_cycle() != 0) {
    discard_application();
    return 1;
  }
  app_started();
  return 0;
}

int drv_hot_start_app(const Q7StartRequest* request) {
  if (drv_state.database.load() != nullptr || !drv_load_code()) return 1;
  Q7Database* db = nullptr;
  int loaded = Q7Mem_LoadData(&drv_state.mem);
  if (loaded == 0) db = Q7Mem_LockData(&drv_state.mem);
  if (db == nullptr) {
    drv_free_db();
    drv_free_code();
    return loaded == Q7E_NO_KERNEL_BLOCK ? loaded : 1;
  }
  Q7DB_LinkTables(db);
  int rc = Q7VM_StartWarm(drv_state.code_image, db, drv_state.evs.load(), name_of(request),
                          drv_get_tick());
  if (rc != 0) {
    drv_free_db();
    drv_free_code();
    return rc;
  }
  drv_state.database = db;
  if (drv_start_cycle() != 0) {
    discard_application();
    return 1;
  }
  app_started();
  return 0;
}

int drv_stop_app(int) {
  Q7Database* db = drv_state.database.load();
  if (db == nullptr) return 1;
  drv_stop_cycle();
  Q7Red_SetAppRunning(drv_state.red_server, 0);
  // The hot image is the state at the end of the last cycle, before the stop's own work, with
  // the board counters read up to the stop (a hot start in a new process finds their pulses).
  Q7VM_SettleIo(db);
  // A slave-map write a master got its answer for is in its variable in the saved image.
  Q7VM_TakeMbWrites(db, drv_state.code_image);
  Q7Mem_SaveData(&drv_state.mem);
  Q7VM_Stop(db, drv_state.evs.load(), drv_state.code_image);
  Q7Mem_SaveCodeIfChanged(&drv_state.mem);
  drv_free_db();
  drv_free_code();
  return 0;
}

int drv_online_change(const Q7StartRequest* request) {
  Q7Database* db = drv_state.database.load();
  if (db == nullptr) return 1;
  Q7MemSet* mem = &drv_state.mem;
  int rc = Q7Mem_LoadChange(mem);
  if (rc != 0) return rc;
  const Q7CodeImage* next = Q7Mem_LockChange(mem);
  if (next == nullptr) {
    Q7Mem_FreeChange(mem);
    return 1;
  }
  if (!drv_lock_cycle()) {
    Q7Mem_UnlockChange(mem);
    Q7Mem_FreeChange(mem);
    return 1;
  }
  rc = Q7VM_CheckCompatibility(next, db);
  Q7Mem_UnlockChange(mem);
  if (rc != 0) {
    // Refused: the running application goes on untouched.
    Q7Mem_FreeChange(mem);
    drv_unlock_cycle();
    return rc;
  }
  // The slave-map writes the masters got their answer for go into their variables while the
  // running code, which the maps were built from, is still here: the change builds them anew.
  Q7VM_TakeMbWrites(db, drv_state.code_image);
  Q7Mem_UnlockCode(mem);
  if (Q7Mem_CommitChange(mem) != 0) {
    drv_state.code_image = Q7Mem_LockCode(mem);
    Q7Mem_FreeChange(mem);
    drv_unlock_cycle();
    return 1;
  }
  drv_state.code_image = Q7Mem_LockCode(mem);
  rc = drv_state.code_image == nullptr
           ? 1
           : Q7VM_OnlineChange(drv_state.code_image, db, drv_state.evs.load(), name_of(request),
                               drv_get_tick());
  if (rc == 0) {
    drv_unlock_cycle();
    Q7Mem_SaveCodeIfChanged(mem);
    return 0;
  }
  // The old code is gone and the new one did not take: the cycle thread must not run
  // another cycle on this database. Asked to stop while the mutex is still held, it leaves
  // its loop as soon as it gets the mutex.
  drv_state.cycle_state = DRV_CYCLE_STOP;
  drv_unlock_cycle();
  drv_stop_cycle();
  discard_application();
  return rc;
}

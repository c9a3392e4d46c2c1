// The kernel's lifecycle entries that the driver's glue calls: cold start, warm (hot) start
// from a reloaded database, on-line change to a new code image, stop and the relink. They tie
// together every part that keeps per-application state in the database: the I/O driver,
// Modbus, external and public variables, the event server, the block registry, the heap, the
// executor and the BOOL recorder. They sit above the VM kernel (core/vm), which calls none of
// those subsystems. One PLC cycle and the forwards to Modbus and the external variables:
// q7_vm_cycle.h.
//
// Threads: the on-line change runs on the worker under "Q7VMCycle"; cold start, warm start
// and stop run on the worker while no cycle thread exists. Every result is 0 for success or
// an error code (Q7ErrorCode).
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;
struct Q7EvsServer;

// ---- lifecycle -----------------------------------------------------------------------------

// `db` is laid out, linked and zeroed. 1 for a null image or database, else the build's
// error; `paused` non-zero builds the application without letting it run.
int Q7VM_StartCold(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs, uint8_t paused,
                   const char* name);
// `db` is a reloaded and relinked "\q7.hot"; `image` the code it runs on from now.
int Q7VM_StartWarm(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs,
                   const char* name, uint32_t tick);
// With the cycle mutex held, after Q7VM_CheckCompatibility passed on `image`.
int Q7VM_OnlineChange(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs,
                      const char* name, uint32_t tick);
// Stopped event, public variables, Modbus and links closed, then Q7VM_End. `image` gives
// the application information (may be null).
void Q7VM_Stop(Q7Database* db, Q7EvsServer* evs, const Q7CodeImage* image);
// "@@E" once with one more I/O exchange, the exit commands, the I/O driver closed, every
// handle released, the heap freed.
void Q7VM_End(Q7Database* db);
// At a stop, before the database is saved: the I/O driver brings what it keeps in the
// database up to date (the board counters, read now).
void Q7VM_SettleIo(Q7Database* db);

// Does `image` fit the running database? Every refusal but the first (43, invalid image) is
// also queued.
int Q7VM_CheckCompatibility(const Q7CodeImage* image, Q7Database* db);
// Puts `image` on top of `db` keeping every variable's value (warm start and on-line change;
// option 0x0010 set marks an on-line change).
int Q7VM_Relink(const Q7CodeImage* image, Q7Database* db, uint32_t tick);

// The kernel's lifecycle entries that the driver's glue calls: cold start, warm (hot) start
// from a reloaded database, on-line change to a new code image, stop, one PLC cycle, the
// cycle statistics, and the forwards to Modbus and the external variables. They tie together
// every part that keeps per-application state in the database: the I/O driver, Modbus,
// external and public variables, the event server, the block registry, the heap, the
// executor and the BOOL recorder. They sit above the VM kernel (core/vm), which calls none
// of those subsystems.
//
// Threads: Q7VM_Cycle runs on the cycle thread under "Q7VMCycle"; the on-line change and the
// requests run on the worker under the mutex; cold start, warm start and stop run on the
// worker while no cycle thread exists. Every result is 0 for success or an error code
// (Q7ErrorCode).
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

// ---- cycle ---------------------------------------------------------------------------------

// One PLC cycle: links, I/O, Modbus, programs, recorder, public variables, event server.
void Q7VM_Cycle(Q7Database* db, uint32_t tick, Q7EvsServer* evs);
// Records a measured period (microseconds): last, longest, overruns and error 30. Answers
// the time left to the next period boundary (0 without a configured period).
uint32_t Q7VM_CycleStats(Q7Database* db, uint32_t us);
// The programs of one cycle: 1 when stopped or a block is missing, else 0.
int Q7VM_RunCycleBody(Q7Database* db, uint32_t tick);
// Task list n once, without the cyclic bookkeeping (tick 0 keeps the cycle tick).
int Q7VM_RunTaskListOnce(Q7Database* db, uint32_t n, uint32_t tick, int advance_timers);
// The I/O exchange with its guards (1 when stopped or missing a block, 0 when skipped while
// stepping), and the exchange itself with the background calls.
int Q7VM_ExchangeIo(Q7Database* db);
int Q7VM_DoIoExchange(Q7Database* db);

// ---- Modbus and external variables (table 30, tables 33 and 34) ----------------------------

int Q7VM_OpenMbClient(Q7Database* db);
void Q7VM_CloseMbClient(Q7Database* db);
void Q7VM_PollMbClient(Q7Database* db, uint32_t tick);   // skipped when stopped
void Q7VM_ExchangeMbData(Q7Database* db);                // skipped when stopped, stepping
                                                         // without I/O or missing a block
// Before table 30 is built anew or the database saved: the slave-map writes the masters got
// their answer for go into the variables (the table's records read from `image`).
void Q7VM_TakeMbWrites(Q7Database* db, const Q7CodeImage* image);
// Answer to a slave frame (nothing, 0, while the application is stopped).
uint16_t Q7VM_ServeMbRequest(Q7Database* db, const uint8_t* frame, uint16_t length,
                             uint8_t* answer, int tcp);
int Q7VM_OpenExtLinks(Q7Database* db);
void Q7VM_CloseExtLinks(Q7Database* db);
void Q7VM_PollExtLinks(Q7Database* db, uint32_t tick);   // skipped when stopped or missing

// One PLC cycle of the kernel, its program body, the cycle statistics and the guarded
// forwards to the I/O driver, Modbus and the external variables. Above the VM kernel
// (core/vm), beside the lifecycle (q7_vm_life.h), because the cycle calls those subsystems.
//
// Threads: Q7VM_Cycle runs on the cycle thread under "Q7VMCycle"; the requests run on the
// worker under the mutex. Every result is 0 for success or an error code (Q7ErrorCode).
#pragma once

#include <cstdint>

struct Q7CodeImage;
struct Q7Database;
struct Q7EvsServer;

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

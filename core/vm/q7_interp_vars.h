// The routines behind the interpreter's lock, running-TIME and raw-segment instructions;
// the cycle body advances the running TIME values through them too.
#pragma once

#include <cstdint>

struct Q7Database;

// Locks (table 5). `bit` is the type's lock bit (0x01 8-bit ... 0x20 STRING).
void Q7VM_LockVar(Q7Database* db, uint16_t index, uint8_t bit);
void Q7VM_UnlockVar(Q7Database* db, uint16_t index, uint8_t bit);
void Q7VM_UnlockAll(Q7Database* db);

// Running TIME values. `value` points at a TIME element or a TIME in the raw segment;
// a pointer outside the database is ignored.
void Q7VM_TimerStart(Q7Database* db, uint32_t* value);
void Q7VM_TimerStop(Q7Database* db, uint32_t* value);
// Once per cycle after the cycle tick was stamped: moves every running TIME forward.
void Q7VM_AdvanceTimers(Q7Database* db);

// Raw segment (table 35). `type` is a Q7TypeCode (1, 2, 4, 5, 11, 12; others do nothing);
// `offsetVar` is the index of the DINT variable holding the raw byte offset.
// Return 0 on success (or nothing to do), 1 when an index or offset is outside its table.
int Q7VM_RawLoad(Q7Database* db, uint16_t type, uint16_t index, uint16_t offsetVar);
int Q7VM_RawStore(Q7Database* db, uint16_t type, uint16_t index, uint16_t offsetVar);
int Q7VM_RawCopy(Q7Database* db, uint16_t dstVar, uint16_t srcVar, uint16_t countVar);

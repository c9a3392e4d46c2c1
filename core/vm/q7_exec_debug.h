// The debugger's kernel parts beside the program executor: the initial program status words,
// the 16 breakpoint slots, the saving and restoring of a waiting program's call stack, and
// the test whether debugging is active.
//
// Everything runs on the PLC cycle thread under the cycle mutex (or while no cycle runs).
#pragma once

#include <cstdint>

#include "core/vm/q7_interp.h"

struct Q7Database;
struct Q7AppStatus;

// One breakpoint slot (16 of them in the status record, 8 bytes each).
struct Q7Breakpoint {
  uint16_t program;   // Q7BP_BY_MARKER: match the step point's marker word instead
  uint16_t position;  // byte offset of a step point in that program's code, or the marker
  uint16_t kind;      // Q7BreakpointKind; other non-zero values behave as Q7BP_BREAK
  uint16_t spare;
};
static_assert(sizeof(Q7Breakpoint) == 8);

enum Q7BreakpointKind : uint16_t {
  Q7BP_FREE = 0,
  Q7BP_BREAK = 1,
  Q7BP_ONE_SHOT = 2,
  Q7BP_TRACE = 3
};
constexpr uint16_t Q7BP_BY_MARKER = 0xFFFF;
constexpr int Q7BP_SLOTS = 16;

// The 16 slots inside the status record (null for a null status).
Q7Breakpoint* Q7VM_GetBreakpoints(Q7AppStatus* status);

// Program kinds of the program table.
enum : uint16_t {
  Q7KIND_PROGRAM = 0,      // ordinary program
  Q7KIND_SFC = 1,          // SFC program started with the application
  Q7KIND_STARTED_KEEP = 2, // started by others; keeps its status across a restart
  Q7KIND_STARTED = 3       // started by others; reset to not active at a restart
};

// Cold start: kind 1 -> 0x10, kinds 2 and 3 -> 0, every other kind -> 0x01.
void Q7VM_InitProgramStates(Q7Database* db);
// Warm start and on-line change: kind 0 and kinds above 3 -> 0x01, kinds 1 and 2 keep their
// status, kind 3 -> 0.
void Q7VM_ResetProgramStates(Q7Database* db);

// Sets or clears one slot; program 0 with kind 0 clears all.
void Q7VM_SetBreakpoint(Q7Database* db, uint16_t program, uint16_t position, uint16_t kind);
// 1 when the program must pause at the step point at `position` with `marker`; trace
// points queue error 68 and never pause.
int Q7VM_CheckBreakpoint(Q7Database* db, uint16_t program, uint16_t position, uint16_t marker);

// A wait inside called programs: the active chain (entries 0..depth) is copied into the
// slice of its owner (the program of entry 0). `program` is not used.
void Q7VM_SaveCallStack(Q7Database* db, uint16_t program);
// Before a run of `program`: when no call is active and the program saved a chain, the
// chain is copied back and the call depth set to it.
void Q7VM_RestoreCallStack(Q7Database* db, uint16_t program);
// 1 when breakpoints are set, step mode is on, or a program holds a saved position.
int Q7VM_IsDebugging(Q7Database* db);

// Read-back of the active call chain: copies entries 0..depth (at most `max`) into `out`
// and returns how many there are (0 when no call is active). Entry 0 is the outermost level.
uint32_t Q7VM_ReadCallStack(Q7Database* db, Q7CallFrame* out, uint32_t max);
// Read-back of program n's saved chain (its slice), as above; 0 when it saved none.
uint32_t Q7VM_ReadSavedCallStack(Q7Database* db, uint16_t program, Q7CallFrame* out,
                                 uint32_t max);

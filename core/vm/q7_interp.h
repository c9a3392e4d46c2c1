// The interpreter: runs a program's VM code instruction by instruction against the database.
//
// Entry for the program executor: Q7VM_RunProgram. The routines behind the lock, timer and
// raw segment instructions (q7_interp_vars.h) and the SFC helpers (q7_interp_ctrl.h) are
// public too, because the cycle body and the lifecycle call them.
//
// Program code comes from outside: every operand index, jump target, table number and raw
// offset is checked before use; a bad one queues error 8 with the instruction's value and
// stops the application (the immediate code is not stopped for an unknown instruction).
#pragma once

#include <cstdint>

#include "core/vm/q7_opcodes.h"

struct Q7Database;
struct Q7AppStatus;

// One level of the call stack (table 29): the program running at that level and the byte
// offset at which it continues after the program it called returns.
struct Q7CallFrame {
  uint16_t program;
  uint16_t resume;
};
static_assert(sizeof(Q7CallFrame) == 4);

// An SFC step (table 20, 12 bytes).
struct Q7SfcStep {
  uint32_t activationTime;  // ms since the step became active
  uint32_t stamp;           // cycle tick of the last update
  uint16_t state;           // Q7SfcStepState
  uint16_t mark;            // written by OP_STEP_MARK; the runtime does not read it
};
static_assert(sizeof(Q7SfcStep) == 12);

enum Q7SfcStepState : uint16_t {
  Q7SFC_INACTIVE = 0,
  Q7SFC_ACTIVE = 1,
  Q7SFC_TO_ACTIVATE = 2,    // activation actions run at the next evaluation
  Q7SFC_TO_DEACTIVATE = 3,  // deactivation actions run at the next evaluation
};

// An SFC transition (table 21, 4 bytes).
struct Q7SfcTransition {
  int16_t value;      // non-zero: enabled and its condition is TRUE
  int16_t breakFlag;  // non-zero: the application pauses when the transition fires
};
static_assert(sizeof(Q7SfcTransition) == 4);

// A running TIME value (table 11, 8 bytes). The value is kept as a byte offset from the
// database base (0 = empty entry), so the table survives a reload of "\q7.hot".
struct Q7ActiveTimer {
  uint32_t value;  // database offset of the running TIME value
  uint32_t stamp;  // cycle tick of its last update
};
static_assert(sizeof(Q7ActiveTimer) == 8);

// Program status word values (Q7ProgramRecord).
enum : uint16_t {
  Q7PRG_ACTIVE = 0x01,
  Q7PRG_SUSPENDED = 0x02,
  Q7PRG_SFC_STARTED = 0x10,
  Q7PRG_SFC_STOPPING = 0x20,
};

// Runs one pass of program `program` (1..N), or of the immediate code (program 0, `code` =
// the immediate buffer, `codeSize` = its length in bytes including the closing OP_RET).
// `codeSize` is the byte size of `code`; no instruction reads or jumps beyond it.
// Returns 1 when the pass is over (returned, SFC end, wait, skipped by the cycle divider,
// transition break) and 0 when the application was stopped by an error or the program
// paused at a step point.
int Q7VM_RunProgram(Q7Database* db, Q7AppStatus* status, const uint16_t* code,
                    uint32_t codeSize, uint16_t program);

// A stop of the application asked from outside (the workstation's stop, the orderly end of
// the driver) that must reach a program which does not end its pass: while it is set, a
// program's next backward jump or program call ends the run with error 39 and stops the
// application. Forward code never looks at it.
void Q7VM_SetStopRequest(bool asked);

// Whether this thread's runs use verified code (the default) or run every program's code as
// given, with every check: for tests that compare the two, and for the benchmark.
void Q7VM_UseVerifiedCode(bool on);

// Program executor: each cycle the cycle body hands the application's programs to it. It
// decides which programs run, in which order and where each resumes, calls the interpreter
// for each, runs the immediate code the workstation queued, counts the cycles and clears the
// one-shot flags. The debugger's kernel parts: q7_exec_debug.h.
//
// Everything runs on the PLC cycle thread under the cycle mutex (or while no cycle runs).
#pragma once

#include <cstdint>

struct Q7Database;

// The cycle's programs without task lists (programs 1..N), then the immediate code.
// Returns 0.
int Q7VM_RunAllPrograms(Q7Database* db);
// Runs task list `entry` (0 = the cyclic list, run with cyclic = 1; "@@B" and "@@E" are run
// with cyclic = 0). Returns 0; 1 when there is no such entry.
int Q7VM_RunTaskList(Q7Database* db, int entry, int cyclic);
// The immediate code alone. Returns 0.
int Q7VM_RunImmediate(Q7Database* db);
// Number of task lists loaded (0 = the application runs every program in number order).
uint32_t Q7VM_TaskListCount(Q7Database* db);

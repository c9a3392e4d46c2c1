// The SFC helper routines of the interpreter's program-control and SFC instructions; the
// lifecycle restamps the active steps through them after a warm start or on-line change.
#pragma once

#include <cstdint>

struct Q7Database;

void Q7VM_SetStepMark(Q7Database* db, uint16_t step, uint16_t value);
void Q7VM_SetTransitionBreak(Q7Database* db, uint16_t transition, int16_t value);
// After a warm start or on-line change: running TIME values stop, active steps restamped.
void Q7VM_RestampActiveSteps(Q7Database* db);

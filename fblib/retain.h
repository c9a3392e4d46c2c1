// Retain storage: the driver's entries for the retained variables in battery-backed memory.
// STAND-IN: no variable is retained yet.
#pragma once

struct Q7Database;

// First cycle of every run and first cycle after an on-line change, before the programs.
void retain_reset();
// After every cycle: writes the changed pages back.
void retain_cycle(Q7Database* db);

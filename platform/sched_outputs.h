// The schedule's outputs at public addresses 5001..5030: channel c's BOOL at 5001 + 3(c - 1),
// DINT at 5002 + 3(c - 1) and REAL at 5003 + 3(c - 1).
//
// The evaluator never touches the application's memory itself: a pass leaves each channel's
// values here, and the PLC cycle's I/O exchange writes them into the variables
// (sched_apply_outputs). So application variables are only ever written on the cycle
// thread, and a stop never finds a pass writing into a database it frees.
#pragma once

#include <cstdint>

struct Q7Database;

constexpr int SCHED_OUTPUT_CHANNELS = 10;
constexpr uint16_t SCHED_FIRST_ADDRESS = 5001;
constexpr uint16_t SCHED_LAST_ADDRESS = 5030;

// Hands a channel's (1..10) three values to its outputs; other channels do nothing.
void sched_write_outputs(int channel, uint8_t out_bool, int32_t out_dint, float out_real);

// From the public-variable list at the first cycle of a run and after an on-line change:
// forget the old outputs, then offer every public variable; one at 5001..5030 of the
// address's type (BOOL, DINT, REAL) becomes that channel's output.
void sched_forget_outputs();
void sched_bind_output(uint16_t address, uint8_t type, uint16_t index, uint32_t raw_offset);
// At a stop: the outputs and the values not yet written are forgotten.
void sched_drop_outputs();
// On the cycle thread: writes the values the passes left since the last call into the bound
// variables of `db` (checked against it; locked variables are left alone).
void sched_apply_outputs(Q7Database* db);

// Standard functions called by number from program code (OP_CALL_STF).
#pragma once

#include <cstdint>

struct Q7Database;

// A standard function: `args` points at argument word 0 (the result variable's index).
// The low 8 bits of the answer are not 0 when the function succeeded.
using Q7StfHandler = uint32_t (*)(Q7Database* db, const uint16_t* args);

// Number of slots of the standard-function table.
constexpr uint16_t Q7STF_SLOTS = 222;

// Runs standard function N, where `fn` points at the word holding N; the count word and
// the argument words follow it. Returns the handler's answer; 0 on failure, in which case
// error 17 with argument N has been queued (except for HALT, number 135).
uint32_t Q7Stf_Dispatch(Q7Database* db, const uint16_t* fn);

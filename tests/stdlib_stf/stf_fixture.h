// Applications whose program calls standard functions by number, and a one-call evaluator
// for tables of cases.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "tests/vm_run/run_fixture.h"

// One call: "CALL_STF n, [args]"; StfCall adds the RET that ends a program.
std::string StfLine(int n, const std::string& args);
std::string StfCall(int n, const std::string& args);

// An input of a one-call case: its type code and bit pattern.
struct StfIn {
  uint8_t type;
  uint64_t bits;
};

// Runs "CALL_STF n, [R, I0, I1, ...]" for one cycle, with R of type `result` and the inputs
// declared in order with their values; answers R's bits. The application must still run and
// no error may be queued.
uint64_t StfEval(int n, uint8_t result, std::initializer_list<StfIn> inputs);

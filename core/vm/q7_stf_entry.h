// The kernel's entry to the standard functions. They are the standard library's
// (stdlib/q7_stf.h): the library installs its dispatcher here at start (Q7Stf_Install), so
// that the kernel includes and links none of it. The interpreter makes one indirect call per
// OP_CALL_STF through it. The dispatcher is kept with the interpreter's calls, in
// q7_interp_call.cpp.
#pragma once

#include <atomic>
#include <cstdint>

struct Q7Database;

// Runs standard function N, where `fn` points at the word holding N (Q7Stf_Dispatch's shape):
// the low 8 bits of the answer are 0 when it failed, error 17 having been queued.
using Q7StfDispatcher = uint32_t (*)(Q7Database* db, const uint16_t* fn);

// Null restores the default, which has no function: every call fails with error 17.
void Q7VM_SetStfDispatcher(Q7StfDispatcher dispatcher);

// The installed dispatcher, never null.
extern std::atomic<Q7StfDispatcher> q7vm_stf_dispatcher;
inline uint32_t Q7VM_CallStf(Q7Database* db, const uint16_t* fn) {
  return q7vm_stf_dispatcher.load(std::memory_order_relaxed)(db, fn);
}

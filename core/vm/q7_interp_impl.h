// Internal to the interpreter: the execution registers of one run, the handler type and the
// small helpers every instruction family uses. Not for use outside core/vm/q7_interp*.cpp.
// What is not inline (the error ends of a run, the code and verified-copy look-ups) is
// defined with the fetch loop in q7_interp.cpp.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/vm/q7_database.h"
#include "core/vm/q7_interp.h"

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_exec_debug.h"

// BOOL recorder entries used by OP_TRACE_SETUP and OP_TRACE_COMMAND.
#include "core/vm/q7_trace.h"

static_assert(std::endian::native == std::endian::little,
              "code words and table elements are read as little-endian");

// Registers of one Q7VM_RunProgram call, with the table bases and bounds taken once at the
// start of the run so that the instructions address elements directly.
struct Q7VerifiedProgram;

// A block instance as its last call from verified code found it: the call uses what it
// resolved while the instance entry, its class's sizes and the class count are unchanged.
struct Q7CallSlot {
  Q7FbInstance entry;
  uint32_t class_size, instance_size;
  uint16_t classes;
  uint16_t resolved;
  Q7FbCallee callee;
};

struct Q7Vm {
  Q7Database* db;
  Q7AppStatus* st;
  // code of the executing program: [base, end) in words
  const uint16_t* base;
  const uint16_t* end;
  uint16_t prog;              // executing program (0 = immediate code)
  uint16_t startProg;         // program in which the run began
  uint16_t* startedStatus;    // its status word (a scratch word for program 0)
  uint16_t scratchStatus;
  int32_t raw;                // raw address for the next literal store to index 0, -1 none
  const uint16_t* loopHead;
  uint32_t loopCount;
  int result;                 // result of the run once a handler ended it

  // code of the run's own start (the given address and size)
  const uint16_t* startBase;
  const uint16_t* startEnd;

  // typed tables: base and capacity (elements)
  uint8_t* v8;  uint32_t n8;
  uint8_t* v16; uint32_t n16;
  uint8_t* v32; uint32_t n32;
  uint8_t* v64; uint32_t n64;
  uint8_t* vt;  uint32_t nt;
  uint8_t* locks; uint32_t nlocks;
  uint32_t nstr;
  uint8_t* rawSeg; uint32_t nraw;   // bytes
  Q7ProgramRecord* progs; uint32_t nprogs;
  Q7CallFrame* cs; uint32_t ncs;
  uint16_t* depth;                  // used count of the call stack = call depth
  uint32_t maxDepth;                // levels allowed in the active chain
  Q7SfcStep* steps; uint32_t nsteps;
  Q7SfcTransition* trans; uint32_t ntrans;

  // Block instances 1..ncalls-1 as their last call found them (none in a nested run).
  struct Q7CallSlot* calls; uint32_t ncalls;
  const Q7FbInstance* insts;
  const Q7FbClass* classes; const Q7DbTable* classTable;

  // Verified code (see q7_interp_verify.h): `vp` is the executing program's verified copy
  // while the run executes verified code, null once it runs the code as given.
  const struct Q7VerifiedProgram* vp;
  const uint16_t* escape;     // verified position to continue from as given (vm.result -1)
};

// An instruction handler: `pc` points at the instruction's first operand word (the fixed
// words are known to lie inside the code). Returns where execution continues, or null when
// the run ends (vm.result holds its result).
using Q7OpFn = const uint16_t* (*)(Q7Vm& vm, const uint16_t* pc);

// Defines handler `name` twice from one body: `name` for code run as given, every operand
// checked, and `name##_v` for verified code (V true), which leaves out what the verifier has
// checked once: operand indexes of the shapes 1 2 4 8 T, lengths, jump targets.
#define Q7_OP(name)                                                                   \
  template <bool V> const uint16_t* name##_t(Q7Vm& vm, const uint16_t* pc);          \
  const uint16_t* name(Q7Vm& vm, const uint16_t* pc) { return name##_t<false>(vm, pc); } \
  const uint16_t* name##_v(Q7Vm& vm, const uint16_t* pc) { return name##_t<true>(vm, pc); } \
  template <bool V> const uint16_t* name##_t(Q7Vm& vm, const uint16_t* pc)

// ---- reading code and table elements (memcpy: no alignment or aliasing assumptions) -------
inline uint16_t q7w(const uint16_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t q7w32(const uint16_t* p) { return (uint32_t(q7w(p)) << 16) | q7w(p + 1); }

template <class T> inline T q7ld(const uint8_t* p) { T v; std::memcpy(&v, p, sizeof(T)); return v; }
template <class T> inline void q7st(uint8_t* p, T v) { std::memcpy(p, &v, sizeof(T)); }

// ---- ending a run ------------------------------------------------------------------------
// Value of an error raised by the instruction whose first operand word is `pc`.
inline uint32_t q7vm_errval(const Q7Vm& vm, const uint16_t* pc) {
  uint32_t b = uint32_t(pc - vm.base) * 2u;
  return (b << 16) | vm.prog;
}
// Stopping the application: run state := stopped, other bits kept.
inline void q7vm_stop_app(Q7Vm& vm) {
  vm.st->flags = uint16_t((vm.st->flags & ~Q7ST_RUNSTATE_MASK) | Q7ST_STOPPED);
}
// Queues `code` with the instruction's value, stops the application and ends the run with 0.
const uint16_t* q7vm_fail(Q7Vm& vm, const uint16_t* pc, uint16_t code, uint16_t argument);
// Error 8 for an operand that does not fit its table, a jump outside the code, an instruction
// running past the end of the code: the argument is the opcode; the immediate code is not
// stopped (as for an unknown instruction), any other program is.
const uint16_t* q7vm_bad(Q7Vm& vm, const uint16_t* pc);
// Ends the run with `result`.
inline const uint16_t* q7vm_end(Q7Vm& vm, int result) { vm.result = result; return nullptr; }

// ---- stop request --------------------------------------------------------------------------
// Set from another thread (Q7VM_SetStopRequest); read only where a program turns back.
// Hidden: a jump back reads it with one instruction, not through the symbol table.
extern std::atomic<bool> g_q7vm_stop_asked [[gnu::visibility("hidden")]];
inline bool q7vm_stop_asked() { return g_q7vm_stop_asked.load(std::memory_order_relaxed); }
// Ends the run of a program that was asked to stop at the instruction whose first operand
// word is `pc`: error 39 queued with its value, the application stopped, result 0.
const uint16_t* q7vm_stopped(Q7Vm& vm, const uint16_t* pc);

// ---- jumps -------------------------------------------------------------------------------
// Continues at byte offset `off` from the code base, or error 8 when it lies outside the code.
// In verified code every jump target is an instruction of the code (the verifier saw to it).
// A jump back to this instruction or before it is where a stop request ends the run.
template <bool V = false>
inline const uint16_t* q7vm_goto(Q7Vm& vm, const uint16_t* pc, int64_t off) {
  if (!V && (off < 0 || (off & 1) || off >= int64_t(vm.end - vm.base) * 2))
    return q7vm_bad(vm, pc);
  const uint16_t* to = vm.base + off / 2;
  if (to < pc && q7vm_stop_asked()) [[unlikely]]
    return q7vm_stopped(vm, pc);
  return to;
}
// Relative jump by R bytes from `from` (the word behind the offset word).
template <bool V = false>
inline const uint16_t* q7vm_jrel(Q7Vm& vm, const uint16_t* pc, const uint16_t* from, uint16_t r) {
  if (V) {
    if (int16_t(r) < 0 && q7vm_stop_asked()) [[unlikely]]
      return q7vm_stopped(vm, pc);
    return from + (int16_t(r) >> 1);  // an even offset, to an instruction of the code
  }
  return q7vm_goto<V>(vm, pc, int64_t(from - vm.base) * 2 + int16_t(r));
}
// Leaves verified code: the instruction whose opcode word is at `op` and the rest of the run
// execute as given, with every check, so that anything the verifier could not vouch for
// behaves exactly as without it.
inline const uint16_t* q7vm_escape(Q7Vm& vm, const uint16_t* op) {
  vm.escape = op;
  vm.result = -1;
  return nullptr;
}

// Code of program `p` (1..N, or the run's own start for 0): false when there is none.
bool q7vm_program_code(Q7Vm& vm, uint16_t p, const uint16_t** base, const uint16_t** end);
// The verified copy of program `p`'s code, null when it has none.
const Q7VerifiedProgram* q7vm_verified(Q7Vm& vm, uint16_t p);
// Word `p` of the executing program's code as given (verified code rewrites opcode words).
uint16_t q7vm_word(const Q7Vm& vm, const uint16_t* p);

// ---- locks -------------------------------------------------------------------------------
// True when `bit` is set in the lock byte of `index`; an index beyond the lock table has no
// lock (the caller has checked the index against its own table).
inline bool q7vm_locked(const Q7Vm& vm, uint32_t index, uint8_t bit) {
  return index < vm.nlocks && (vm.locks[index] & bit);
}

enum : uint8_t {
  Q7LK_8 = 0x01, Q7LK_16 = 0x02, Q7LK_32 = 0x04, Q7LK_64 = 0x08, Q7LK_TIME = 0x10,
  Q7LK_STRING = 0x20
};

// Length of a counted instruction: false when the count runs past the code.
inline bool q7vm_fits(const Q7Vm& vm, const uint16_t* p, uint32_t words) {
  return uint64_t(vm.end - p) >= words;
}

// SFC records by number, null when outside the tables.
inline Q7SfcStep* q7vm_step(Q7Vm& vm, uint16_t s) { return s < vm.nsteps ? &vm.steps[s] : nullptr; }
inline Q7SfcTransition* q7vm_trans(Q7Vm& vm, uint16_t t) {
  return t < vm.ntrans ? &vm.trans[t] : nullptr;
}
// Pausing at a firing transition: clear run and step mode, end the pass with 1.
inline const uint16_t* q7vm_transition_pause(Q7Vm& vm) {
  vm.st->flags = uint16_t(vm.st->flags & ~(Q7ST_RUNNING | Q7ST_STEP));
  return q7vm_end(vm, 1);
}

// Handlers of every listed instruction (defined in the family files).
#define Q7_DECLARE_HANDLER(num, name, handler, shape, comment) \
  const uint16_t* handler(Q7Vm& vm, const uint16_t* pc);             \
  const uint16_t* handler##_v(Q7Vm& vm, const uint16_t* pc);
Q7_OPCODE_LIST(Q7_DECLARE_HANDLER)
#undef Q7_DECLARE_HANDLER

// The fetch loop, the start of a run, the errors that end it, and the control-flow
// instructions (jumps, program calls and returns, waits, step points, cycle divider, range
// check, loop guard).
#include <array>

#include "core/vm/q7_interp_impl.h"

namespace {

// One dispatch entry: the handler and the words the instruction needs in front of the end of
// the code (its fixed words, plus the next opcode word when execution can fall through).
struct Q7OpEntry {
  Q7OpFn fn;
  uint32_t need;
};

const uint16_t* q7op_unknown(Q7Vm& vm, const uint16_t* pc);

// Instructions that never continue behind themselves: the last word of a program may be one.
constexpr bool q7op_no_fallthrough(uint16_t n) {
  return n == OP_JMP || n == OP_JMPA || n == OP_RET || n == OP_RET_ALT || n == OP_SFC_END;
}

// Dense table, indexed by the opcode (entry 0 and every number not listed: error 8).
constexpr std::array<Q7OpEntry, Q7_OPCODE_MAX + 1> kQ7Dispatch = [] {
  std::array<Q7OpEntry, Q7_OPCODE_MAX + 1> t{};
  for (auto& e : t) e = {q7op_unknown, 1};
#define Q7_FILL(num, name, handler, shape, comment) \
  t[num] = {handler, Q7OpFixedWords(shape) + (q7op_no_fallthrough(num) ? 0u : 1u)};
  Q7_OPCODE_LIST(Q7_FILL)
#undef Q7_FILL
  return t;
}();

const uint16_t* q7op_unknown(Q7Vm& vm, const uint16_t* pc) {
  uint16_t op = q7w(pc - 1);
  Q7DB_PushError(vm.db, Q7E_BAD_OPCODE, op, q7vm_errval(vm, pc));
  if (vm.prog != 0) q7vm_stop_app(vm);
  return q7vm_end(vm, 0);
}

int q7vm_loop(Q7Vm& vm, const uint16_t* pc) {
  for (;;) {
    uint32_t op = q7w(pc);
    if (op > Q7_OPCODE_MAX) op = 0;
    const Q7OpEntry& e = kQ7Dispatch[op];
    // The fetch position always lies inside the code; an instruction whose words (and the
    // word it falls through to) do not is refused before it reads any of them.
    if (uint64_t(vm.end - pc) < e.need) return (q7vm_bad(vm, pc + 1), vm.result);
    pc = e.fn(vm, pc + 1);
    if (!pc) return vm.result;
  }
}

template <class T>
T* q7vm_table(Q7Database* db, int id, uint32_t* count) {
  Q7DbTable* t = Q7DB_GetTable(db, id);
  uint8_t* p = Q7DB_TableData(db, id);
  if (!t || !p || t->capacity == 0) {
    *count = 0;
    return nullptr;
  }
  // Never trust the element count beyond the bytes the table really has.
  uint32_t bytes = Q7DB_TableBytes(db, id);
  uint32_t n = t->capacity;
  if (uint64_t(n) * sizeof(T) > bytes) n = uint32_t(bytes / sizeof(T));
  *count = n;
  return reinterpret_cast<T*>(p);
}

void q7vm_setup(Q7Vm& vm, Q7Database* db, Q7AppStatus* st) {
  vm.db = db;
  vm.st = st;
  vm.v8 = q7vm_table<uint8_t>(db, Q7TB_VAR8, &vm.n8);
  uint32_t n;
  vm.v16 = reinterpret_cast<uint8_t*>(q7vm_table<uint16_t>(db, Q7TB_VAR16, &n)); vm.n16 = n;
  vm.v32 = reinterpret_cast<uint8_t*>(q7vm_table<uint32_t>(db, Q7TB_VAR32, &n)); vm.n32 = n;
  vm.v64 = reinterpret_cast<uint8_t*>(q7vm_table<uint64_t>(db, Q7TB_VAR64, &n)); vm.n64 = n;
  vm.vt = reinterpret_cast<uint8_t*>(q7vm_table<uint32_t>(db, Q7TB_TIME, &n)); vm.nt = n;
  vm.locks = q7vm_table<uint8_t>(db, Q7TB_LOCKS, &vm.nlocks);
  q7vm_table<uint32_t>(db, Q7TB_STRINGS, &vm.nstr);
  vm.rawSeg = Q7DB_TableData(db, Q7TB_RAW);
  vm.nraw = vm.rawSeg ? Q7DB_TableBytes(db, Q7TB_RAW) : 0;
  vm.progs = q7vm_table<Q7ProgramRecord>(db, Q7TB_PROGRAMS, &vm.nprogs);
  vm.cs = q7vm_table<Q7CallFrame>(db, Q7TB_CALLSTACK, &vm.ncs);
  Q7DbTable* cst = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  vm.depth = &cst->used;
  // The active chain of depth d occupies entries 0..d; it must stay inside the first slice
  // (the per-program depth) and inside the table.
  vm.maxDepth = st->call_depth < vm.ncs ? st->call_depth : vm.ncs;
  vm.steps = q7vm_table<Q7SfcStep>(db, Q7TB_STEPS, &vm.nsteps);
  vm.trans = q7vm_table<Q7SfcTransition>(db, Q7TB_TRANS, &vm.ntrans);
  vm.raw = -1;
  vm.loopCount = 0;
  vm.result = 0;
  vm.scratchStatus = 0;
}

}  // namespace

const uint16_t* q7vm_fail(Q7Vm& vm, const uint16_t* pc, uint16_t code, uint16_t argument) {
  Q7DB_PushError(vm.db, code, argument, q7vm_errval(vm, pc));
  q7vm_stop_app(vm);
  return q7vm_end(vm, 0);
}

const uint16_t* q7vm_bad(Q7Vm& vm, const uint16_t* pc) {
  uint16_t op = pc > vm.base && pc <= vm.end ? q7w(pc - 1) : 0;
  Q7DB_PushError(vm.db, Q7E_BAD_OPCODE, op, q7vm_errval(vm, pc));
  if (vm.prog != 0) q7vm_stop_app(vm);
  return q7vm_end(vm, 0);
}

bool q7vm_program_code(Q7Vm& vm, uint16_t p, const uint16_t** base, const uint16_t** end) {
  if (p == 0) {
    if (vm.startProg != 0) return false;
    *base = vm.startBase;
    *end = vm.startEnd;
    return true;
  }
  if (p >= vm.nprogs) return false;
  const Q7ProgramRecord& r = vm.progs[p];
  uint32_t words = r.code_size / 2;
  if (words == 0) return false;
  const uint8_t* c = Q7DB_CodeAt(vm.db, r.code, words * 2);
  if (!c || (reinterpret_cast<uintptr_t>(c) & 1)) return false;
  *base = reinterpret_cast<const uint16_t*>(c);
  *end = *base + words;
  return true;
}

int Q7VM_RunProgram(Q7Database* db, Q7AppStatus* status, const uint16_t* code,
                    uint32_t codeSize, uint16_t program) {
  if (!db || !status) return 0;
  Q7Vm vm;
  q7vm_setup(vm, db, status);
  vm.startProg = program;
  vm.startBase = code;
  vm.startEnd = code ? code + codeSize / 2 : nullptr;
  vm.base = vm.startBase;
  vm.end = vm.startEnd;
  vm.prog = program;
  vm.startedStatus = &vm.scratchStatus;
  vm.loopHead = code;
  const uint16_t* pc = code;

  if (program != 0) {
    if (program >= vm.nprogs || !vm.cs) return (q7vm_bad(vm, code ? code + 1 : code), 0);
    Q7VM_RestoreCallStack(db, program);
    uint32_t depth = *vm.depth;
    if (depth != 0) {
      // Resume the innermost level of the chain that waited or paused.
      uint16_t inner = depth < vm.ncs ? vm.cs[depth].program : 0;
      if (depth >= vm.maxDepth || !q7vm_program_code(vm, inner, &vm.base, &vm.end)) {
        *vm.depth = 0;
        vm.base = vm.startBase;
        vm.end = vm.startEnd;
        return (q7vm_bad(vm, code ? code + 1 : code), 0);
      }
      vm.prog = inner;
    } else {
      vm.cs[0].program = program;
    }
    Q7ProgramRecord& r = vm.progs[vm.prog];
    vm.startedStatus = &r.status;
    uint32_t saved = r.saved_position;
    r.saved_position = 0;
    status->paused_program = 0;
    status->debug_pos1 = 0;
    if (!vm.base || saved >= uint64_t(vm.end - vm.base)) {
      if (!vm.base) vm.end = nullptr;
      return (q7vm_bad(vm, vm.base ? vm.base + saved + 1 : nullptr), 0);
    }
    pc = vm.base + saved;
  } else if (!code || vm.end <= vm.base) {
    return 0;
  }
  return q7vm_loop(vm, pc);
}

// ---- jumps ---------------------------------------------------------------------------------

const uint16_t* q7op_jmp(Q7Vm& vm, const uint16_t* pc) {
  return q7vm_jrel(vm, pc, pc + 1, q7w(pc));
}

namespace {
// BOOL operand, checked: -1 when the index is outside the table.
inline int q7vm_bool(Q7Vm& vm, uint16_t i) { return i < vm.n8 ? vm.v8[i] != 0 : -1; }
inline bool q7vm_dint(Q7Vm& vm, uint16_t i, int32_t* v) {
  if (i >= vm.n32) return false;
  *v = q7ld<int32_t>(vm.v32 + 4u * i);
  return true;
}
}  // namespace

const uint16_t* q7op_jmpt(Q7Vm& vm, const uint16_t* pc) {
  int b = q7vm_bool(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? q7vm_jrel(vm, pc, pc + 2, q7w(pc + 1)) : pc + 2;
}

const uint16_t* q7op_jmpf(Q7Vm& vm, const uint16_t* pc) {
  int b = q7vm_bool(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? pc + 2 : q7vm_jrel(vm, pc, pc + 2, q7w(pc + 1));
}

const uint16_t* q7op_jmpa(Q7Vm& vm, const uint16_t* pc) { return q7vm_goto(vm, pc, q7w(pc)); }

const uint16_t* q7op_jmpat(Q7Vm& vm, const uint16_t* pc) {
  int b = q7vm_bool(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? q7vm_goto(vm, pc, q7w(pc + 1)) : pc + 2;
}

const uint16_t* q7op_jmpaf(Q7Vm& vm, const uint16_t* pc) {
  int b = q7vm_bool(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? pc + 2 : q7vm_goto(vm, pc, q7w(pc + 1));
}

const uint16_t* q7op_jmpa_eq(Q7Vm& vm, const uint16_t* pc) {
  int32_t a, b;
  if (!q7vm_dint(vm, q7w(pc + 1), &a) || !q7vm_dint(vm, q7w(pc + 2), &b)) return q7vm_bad(vm, pc);
  return a == b ? q7vm_goto(vm, pc, q7w(pc)) : pc + 3;
}

const uint16_t* q7op_case(Q7Vm& vm, const uint16_t* pc) {
  int32_t v;
  if (!q7vm_dint(vm, q7w(pc), &v)) return q7vm_bad(vm, pc);
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  uint32_t k = uint16_t(uint32_t(v));
  if (k < n) return q7vm_goto(vm, pc, q7w(pc + 2 + k));
  return pc + 2 + n;
}

// ---- program calls -------------------------------------------------------------------------

const uint16_t* q7op_call_program(Q7Vm& vm, const uint16_t* pc) {
  // The immediate code has no call stack of its own.
  if (vm.startProg == 0) return q7vm_bad(vm, pc);
  uint16_t p = q7w(pc);
  uint32_t depth = *vm.depth;
  // The call writes entry depth + 1: refuse it when that entry would leave the active chain's
  // own slice.
  if (depth + 1 >= vm.maxDepth) return q7vm_fail(vm, pc, Q7E_CALL_DEPTH, p);
  const uint16_t *base, *end;
  uint64_t resume = uint64_t(pc + 1 - vm.base) * 2;
  if (!q7vm_program_code(vm, p, &base, &end) || resume > 0xFFFF) return q7vm_bad(vm, pc);
  vm.cs[depth] = {vm.prog, uint16_t(resume)};
  *vm.depth = uint16_t(depth + 1);
  vm.cs[depth + 1].program = p;
  vm.prog = p;
  vm.base = base;
  vm.end = end;
  return base;
}

const uint16_t* q7op_ret(Q7Vm& vm, const uint16_t* pc) {
  uint32_t depth = *vm.depth;
  if (vm.prog == 0 || depth == 0) return q7vm_end(vm, 1);
  if (depth >= vm.ncs) return q7vm_bad(vm, pc);
  Q7CallFrame f = vm.cs[depth - 1];
  const uint16_t *base, *end;
  if (!q7vm_program_code(vm, f.program, &base, &end)) return q7vm_bad(vm, pc);
  *vm.depth = uint16_t(depth - 1);
  vm.prog = f.program;
  vm.base = base;
  vm.end = end;
  return q7vm_goto(vm, base + 1, f.resume);
}

// ---- waits, step points, divider, range check, loop guard ----------------------------------

const uint16_t* q7op_wait_mark(Q7Vm& vm, const uint16_t* pc) {
  if (vm.prog != 0) vm.progs[vm.prog].saved_position = uint32_t(pc - 1 - vm.base);
  return pc;
}

const uint16_t* q7op_wait(Q7Vm& vm, const uint16_t* pc) {
  int b = q7vm_bool(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  if (b) {
    if (vm.prog != 0) vm.progs[vm.prog].saved_position = 0;
    return pc + 1;
  }
  if (vm.startProg != 0) {
    // The chain now waits in its owner's slice: no call is active any more, so that the
    // programs behind it and the debugger's read-back see an empty call stack.
    Q7VM_SaveCallStack(vm.db, vm.prog);
    *vm.depth = 0;
  }
  return q7vm_end(vm, 1);
}

const uint16_t* q7op_step_point(Q7Vm& vm, const uint16_t* pc) {
  // The immediate code has no position to pause at.
  if (vm.prog == 0) return pc + 1;
  // While neither step mode nor a breakpoint is set a step point costs one bit test.
  if (!(vm.st->flags & (Q7ST_STEP | Q7ST_BREAKPOINTS))) return pc + 1;
  uint16_t p = uint16_t(uint32_t(pc - 1 - vm.base) * 2);
  if (!(vm.st->flags & Q7ST_STEP) && !Q7VM_CheckBreakpoint(vm.db, vm.prog, p, q7w(pc)))
    return pc + 1;
  vm.st->flags = uint16_t((vm.st->flags & ~Q7ST_RUNNING) | Q7ST_STEP | Q7ST_ONE_CYCLE);
  // Resume behind this step point and every step point that directly follows it.
  const uint16_t* q = pc + 1;
  while (q7vm_fits(vm, q, 2) && q7w(q) == OP_STEP_POINT) q += 2;
  vm.progs[vm.prog].saved_position = uint32_t(q - vm.base);
  vm.st->paused_program = vm.prog;
  vm.st->debug_pos1 = p;
  return q7vm_end(vm, 0);
}

const uint16_t* q7op_cycle_divider(Q7Vm& vm, const uint16_t* pc) {
  uint16_t n = q7w(pc);
  if (n > 1 && *vm.depth == 0 && vm.prog != 0) {
    Q7ProgramRecord& r = vm.progs[vm.prog];
    uint16_t c = r.divider;
    r.divider = uint16_t((c + 1u) % n);
    if (c != q7w(pc + 1)) return q7vm_end(vm, 1);
  }
  return pc + 2;
}

const uint16_t* q7op_range_check(Q7Vm& vm, const uint16_t* pc) {
  uint16_t i = q7w(pc);
  int32_t v;
  if (!q7vm_dint(vm, i, &v)) return q7vm_bad(vm, pc);
  if (v < int32_t(q7w(pc + 1)) || v > int32_t(q7w(pc + 2)))
    return q7vm_fail(vm, pc, Q7E_RANGE_CHECK, i);
  return pc + 3;
}

const uint16_t* q7op_loop_start(Q7Vm& vm, const uint16_t* pc) {
  vm.loopHead = pc;
  vm.loopCount = 1000000;
  return pc;
}

const uint16_t* q7op_loop_back(Q7Vm& vm, const uint16_t* pc) {
  uint16_t i = q7w(pc);
  if (i >= vm.n32) return q7vm_bad(vm, pc);
  // Without a guard in this run (counter 0) the loop falls through at once instead of
  // counting down from a wrapped counter.
  if (vm.loopCount != 0 && --vm.loopCount != 0) {
    if (vm.loopHead < vm.base || vm.loopHead >= vm.end) return q7vm_bad(vm, pc);
    return vm.loopHead;
  }
  q7st<int32_t>(vm.v32 + 4u * i, 0);
  return pc + 1;
}

const uint16_t* q7op_nop(Q7Vm& vm, const uint16_t* pc) { return pc; }
const uint16_t* q7op_nop1(Q7Vm& vm, const uint16_t* pc) { return pc + 1; }

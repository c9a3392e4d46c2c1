// The fetch loop, the start of a run, the errors that end it, and the control-flow
// instructions (jumps, program calls and returns, waits, step points, cycle divider, range
// check, loop guard).
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/os/drv_sys.h"
#include "core/vm/q7_interp_impl.h"
#include "core/vm/q7_interp_verify.h"
// The data instructions, here so that the verified loop inlines them.
#include "core/vm/q7_interp_data.h"

namespace {

// One dispatch entry: the handler and the words the instruction needs in front of the end of
// the code (its fixed words, plus the next opcode word when execution can fall through).
struct Q7OpEntry {
  Q7OpFn fn;
  uint32_t need;
};

const uint16_t* q7op_unknown(Q7Vm& vm, const uint16_t* pc);


// Dense table, indexed by the opcode (entry 0 and every number not listed: error 8).
constexpr std::array<Q7OpEntry, Q7_OPCODE_MAX + 1> kQ7Dispatch = [] {
  std::array<Q7OpEntry, Q7_OPCODE_MAX + 1> t{};
  for (auto& e : t) e = {q7op_unknown, 1};
#define Q7_FILL(num, name, handler, shape, comment) \
  t[num] = {handler, Q7OpFixedWords(shape) + (Q7Op_NoFallthrough(num) ? 0u : 1u)};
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

int q7vm_loop(Q7Vm& vm, const uint16_t* pc);

// Runs verified code from `pc` (an instruction of vm.vp's copy, whose opcode words hold the
// instruction's row in the list plus one): each handler is inlined here and jumps straight
// to the next one's. Row 0, an instruction the verifier did not vouch for, hands the rest of
// the run to the checked loop at that very instruction.
[[gnu::flatten]] int q7vm_loop_verified(Q7Vm& vm, const uint16_t* pc) {
  static const void* const kLabels[] = {
      &&leave,
#define Q7_LABEL(num, name, handler, shape, comment) &&op_##num,
      Q7_OPCODE_LIST(Q7_LABEL)
#undef Q7_LABEL
  };
  static_assert(std::size(kLabels) == kQ7OpCount + 1);
#define Q7_NEXT goto* kLabels[*pc]
  Q7_NEXT;
#define Q7_CASE(num, name, handler, shape, comment) \
  op_##num:                                         \
  pc = handler##_v(vm, pc + 1);                      \
  if (!pc) goto ended;                               \
  Q7_NEXT;
  Q7_OPCODE_LIST(Q7_CASE)
#undef Q7_CASE
#undef Q7_NEXT
leave:
  q7vm_escape(vm, pc);
ended:
  if (vm.result != -1) return vm.result;
  const Q7VerifiedProgram* vp = vm.vp;
  pc = vp->given + (vm.escape - vp->code.data());
  vm.base = vp->given;
  vm.end = vp->given + vp->words;
  vm.vp = nullptr;
  return q7vm_loop(vm, pc);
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

// Block instances whose calls from verified code keep what they resolved.
constexpr uint32_t kQ7CallSlots = 4096;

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
  vm.steps = q7vm_table<Q7SfcStep>(db, Q7TB_STEPS, &vm.nsteps);
  vm.trans = q7vm_table<Q7SfcTransition>(db, Q7TB_TRANS, &vm.ntrans);
  vm.calls = nullptr;
  vm.ncalls = 0;
  const Q7DbTable* it = Q7DB_GetTable(db, Q7TB_FBINSTANCES);
  vm.insts = it && it->element_size == sizeof(Q7FbInstance)
                 ? q7vm_table<const Q7FbInstance>(db, Q7TB_FBINSTANCES, &n) : nullptr;
  vm.classTable = Q7DB_GetTable(db, Q7TB_FBCLASSES);
  uint32_t nc;
  vm.classes = vm.classTable && vm.classTable->element_size == sizeof(Q7FbClass)
                   ? q7vm_table<const Q7FbClass>(db, Q7TB_FBCLASSES, &nc) : nullptr;
  // Kept calls read both tables directly: only when they hold all their entries.
  if (vm.insts && vm.classes && nc == vm.classTable->capacity)
    vm.ncalls = n < kQ7CallSlots ? n : kQ7CallSlots;
  vm.vp = nullptr;
  vm.escape = nullptr;
}

// What a run needs of a database, resolved once per build or relink, for the thread that
// runs its programs: the table bases and capacities, the verified copies of the programs'
// code, the block calls. A database's descriptors change only through a layout and its link,
// and its code only through an image attached, both of which move the generation; a program
// record that names other code is verified again when it runs.
struct Q7RunCache {
  Q7Database* db = nullptr;
  uint32_t generation = 0;
  Q7Vm tables;
  struct Program {
    uint32_t code = 0, size = 0;  // the program record's fields it was made from
    bool made = false;
    Q7VerifiedProgram verified;
  };
  std::vector<Program> programs;
  std::vector<Q7CallSlot> calls;
  // The immediate code of the current run: it runs once, so it is verified as its run starts.
  Q7VerifiedProgram immediate;
};
// This thread's run state, trivially initialised so that every run reads it directly: the
// depth of nested runs, whether runs use verified code, and the cache once a run made it.
struct Q7RunState {
  int runs;
  bool unverified;
  Q7RunCache* cache;
};
constinit thread_local Q7RunState t_run{0, false, nullptr};
thread_local Q7RunCache t_cache_store;

Q7VerifyLimits q7vm_limits(const Q7Vm& vm) { return {vm.n8, vm.n16, vm.n32, vm.n64, vm.nt}; }

Q7RunCache& q7vm_cache(Q7Database* db, Q7AppStatus* st) {
  if (!t_run.cache) t_run.cache = &t_cache_store;
  Q7RunCache& c = *t_run.cache;
  uint32_t gen = Q7DB_Generation();
  if (c.db == db && c.generation == gen) return c;
  c.db = db;
  c.generation = gen;
  q7vm_setup(c.tables, db, st);
  c.programs.assign(c.tables.nprogs, {});
  c.calls.assign(c.tables.ncalls, {});
  c.tables.calls = c.calls.data();
  return c;
}

// The registers every run starts from.
inline void q7vm_begin(Q7Vm& vm, Q7AppStatus* status, const uint16_t* code, uint32_t codeSize,
                       uint16_t program) {
  vm.st = status;
  // The active chain of depth d occupies entries 0..d; it must stay inside the first slice
  // (the per-program depth) and inside the table.
  vm.maxDepth = status->call_depth < vm.ncs ? status->call_depth : vm.ncs;
  vm.raw = -1;
  vm.loopCount = 0;
  vm.result = 0;
  vm.scratchStatus = 0;
  vm.vp = nullptr;
  vm.escape = nullptr;
  vm.startProg = program;
  vm.startBase = code;
  vm.startEnd = code ? code + codeSize / 2 : nullptr;
  vm.base = vm.startBase;
  vm.end = vm.startEnd;
  vm.prog = program;
  vm.startedStatus = &vm.scratchStatus;
  vm.loopHead = code;
}

// Starts the most common run, an outermost run of a program from its start with no call
// chain to restore or resume, whose verified copy the cache already holds: the verified
// position to run from, or null when the run takes the general way. It decides exactly as the
// general way would for such a run (a verified copy exists only of code of at least one word,
// whose first word is an instruction's start).
inline const uint16_t* q7vm_quick_start(Q7Database* db, Q7AppStatus* status,
                                        const uint16_t* code, uint32_t codeSize,
                                        uint16_t program) {
  Q7RunCache* c = t_run.cache;
  if (!c || c->db != db || c->generation != Q7DB_Generation()) return nullptr;
  Q7Vm& vm = c->tables;
  if (program == 0 || program >= c->programs.size() || !vm.cs || *vm.depth != 0 ||
      codeSize < 2 || !code)
    return nullptr;
  Q7ProgramRecord& r = vm.progs[program];
  const Q7RunCache::Program& e = c->programs[program];
  if ((r.saved_position | r.saved_calls) != 0 || e.verified.given != code ||
      e.code != r.code || e.size != r.code_size)
    return nullptr;
  q7vm_begin(vm, status, code, codeSize, program);
  vm.cs[0].program = program;
  vm.startedStatus = &r.status;
  status->paused_program = 0;
  status->debug_pos1 = 0;
  vm.vp = &e.verified;
  vm.base = e.verified.code.data();
  vm.end = vm.base + e.verified.words;
  return vm.base;
}

}  // namespace

const Q7VerifiedProgram* q7vm_verified(Q7Vm& vm, uint16_t p) {
  if (!t_run.cache) return nullptr;
  Q7RunCache& c = *t_run.cache;
  if (p == 0 || c.db != vm.db || p >= c.programs.size()) return nullptr;
  Q7RunCache::Program& e = c.programs[p];
  const Q7ProgramRecord& r = vm.progs[p];
  if (!e.made || e.code != r.code || e.size != r.code_size) {
    const uint16_t *base, *end;
    e.made = true;
    e.code = r.code;
    e.size = r.code_size;
    if (!q7vm_program_code(vm, p, &base, &end)) {
      e.verified = {};
      return nullptr;
    }
    Q7VM_VerifyCode(base, uint32_t(end - base), q7vm_limits(vm), &e.verified);
  }
  return e.verified.given ? &e.verified : nullptr;
}

void Q7VM_UseVerifiedCode(bool on) { t_run.unverified = !on; }

uint16_t q7vm_word(const Q7Vm& vm, const uint16_t* p) {
  return vm.vp ? q7w(vm.vp->given + (p - vm.base)) : q7w(p);
}

std::atomic<bool> g_q7vm_stop_asked{false};

void Q7VM_SetStopRequest(bool asked) { g_q7vm_stop_asked.store(asked); }

[[gnu::cold, gnu::noinline]] const uint16_t* q7vm_stopped(Q7Vm& vm, const uint16_t* pc) {
  const uint32_t value = q7vm_errval(vm, pc);
  drv_report_error("The application was stopped while program %u ran on without ending its "
                   "pass (at byte %u)", unsigned(vm.prog), unsigned(value >> 16) - 2u);
  return q7vm_fail(vm, pc, Q7E_STOPPED_RUNNING, 0);
}

const uint16_t* q7vm_fail(Q7Vm& vm, const uint16_t* pc, uint16_t code, uint16_t argument) {
  Q7DB_PushError(vm.db, code, argument, q7vm_errval(vm, pc));
  q7vm_stop_app(vm);
  return q7vm_end(vm, 0);
}

const uint16_t* q7vm_bad(Q7Vm& vm, const uint16_t* pc) {
  uint16_t op = pc > vm.base && pc <= vm.end ? q7vm_word(vm, pc - 1) : 0;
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

namespace {

// A run inside a run (a handler that runs a program) executes its code as given and leaves
// the cache, whose verified code the outer run is executing, as it is.
struct Q7Nesting {
  Q7Nesting() { ++t_run.runs; }
  ~Q7Nesting() { --t_run.runs; }
};

// Every run the quick start does not take.
[[gnu::noinline]] int q7vm_run(Q7Database* db, Q7AppStatus* status, const uint16_t* code,
                               uint32_t codeSize, uint16_t program) {
  const bool verify = t_run.runs == 0 && !t_run.unverified;
  Q7Nesting nesting;
  // The outermost run works in the cache's registers, whose tables are already in place.
  Q7Vm local;
  if (!verify) q7vm_setup(local, db, status);
  Q7Vm& vm = verify ? q7vm_cache(db, status).tables : local;
  q7vm_begin(vm, status, code, codeSize, program);
  const uint16_t* pc = code;

  if (program != 0) {
    if (program >= vm.nprogs || !vm.cs) return (q7vm_bad(vm, code ? code + 1 : code), 0);
    // Only a program that saved its chain while no call is active has one to restore.
    if (*vm.depth == 0 && vm.progs[program].saved_calls != 0) Q7VM_RestoreCallStack(db, program);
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
    // Verified code when the program has it and the run resumes at one of its instructions.
    const Q7VerifiedProgram* vp = verify ? q7vm_verified(vm, vm.prog) : nullptr;
    if (vp && vp->given == vm.base && vp->starts_at(saved)) {
      vm.vp = vp;
      vm.base = vp->code.data();
      vm.end = vm.base + vp->words;
      return q7vm_loop_verified(vm, vm.base + saved);
    }
  } else if (!code || vm.end <= vm.base) {
    return 0;
  } else if (verify && !(reinterpret_cast<uintptr_t>(code) & 1)) {
    Q7VerifiedProgram& vp = t_run.cache->immediate;
    Q7VM_VerifyCode(code, uint32_t(vm.end - vm.base), q7vm_limits(vm), &vp);
    vm.vp = &vp;
    vm.base = vp.code.data();
    vm.end = vm.base + vp.words;
    return q7vm_loop_verified(vm, vm.base);
  }
  return q7vm_loop(vm, pc);
}

}  // namespace

int Q7VM_RunProgram(Q7Database* db, Q7AppStatus* status, const uint16_t* code,
                    uint32_t codeSize, uint16_t program) {
  if (!db || !status) return 0;
  if (t_run.runs == 0 && !t_run.unverified) {
    if (const uint16_t* pc = q7vm_quick_start(db, status, code, codeSize, program)) {
      Q7Nesting nesting;
      return q7vm_loop_verified(t_run.cache->tables, pc);
    }
  }
  return q7vm_run(db, status, code, codeSize, program);
}

// ---- jumps ---------------------------------------------------------------------------------

Q7_OP(q7op_jmp) {
  return q7vm_jrel<V>(vm, pc, pc + 1, q7w(pc));
}

namespace {
// BOOL operand, checked in code run as given: -1 when the index is outside the table.
template <bool V> inline int q7vm_bool(Q7Vm& vm, uint16_t i) {
  return V || i < vm.n8 ? vm.v8[i] != 0 : -1;
}
template <bool V> inline bool q7vm_dint(Q7Vm& vm, uint16_t i, int32_t* v) {
  if (!V && i >= vm.n32) return false;
  *v = q7ld<int32_t>(vm.v32 + 4u * i);
  return true;
}
}  // namespace

Q7_OP(q7op_jmpt) {
  int b = q7vm_bool<V>(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? q7vm_jrel<V>(vm, pc, pc + 2, q7w(pc + 1)) : pc + 2;
}

Q7_OP(q7op_jmpf) {
  int b = q7vm_bool<V>(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? pc + 2 : q7vm_jrel<V>(vm, pc, pc + 2, q7w(pc + 1));
}

Q7_OP(q7op_jmpa) { return q7vm_goto<V>(vm, pc, q7w(pc)); }

Q7_OP(q7op_jmpat) {
  int b = q7vm_bool<V>(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? q7vm_goto<V>(vm, pc, q7w(pc + 1)) : pc + 2;
}

Q7_OP(q7op_jmpaf) {
  int b = q7vm_bool<V>(vm, q7w(pc));
  if (b < 0) return q7vm_bad(vm, pc);
  return b ? pc + 2 : q7vm_goto<V>(vm, pc, q7w(pc + 1));
}

Q7_OP(q7op_jmpa_eq) {
  int32_t a, b;
  if (!q7vm_dint<V>(vm, q7w(pc + 1), &a) || !q7vm_dint<V>(vm, q7w(pc + 2), &b)) return q7vm_bad(vm, pc);
  return a == b ? q7vm_goto<V>(vm, pc, q7w(pc)) : pc + 3;
}

Q7_OP(q7op_case) {
  int32_t v;
  if (!q7vm_dint<V>(vm, q7w(pc), &v)) return q7vm_bad(vm, pc);
  uint32_t n = q7w(pc + 1);
  if (!V && !q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  uint32_t k = uint16_t(uint32_t(v));
  if (k < n) return q7vm_goto<V>(vm, pc, q7w(pc + 2 + k));
  return pc + 2 + n;
}

// ---- program calls -------------------------------------------------------------------------

Q7_OP(q7op_call_program) {
  // The immediate code has no call stack of its own.
  if (vm.startProg == 0) return q7vm_bad(vm, pc);
  if (q7vm_stop_asked()) [[unlikely]]
    return q7vm_stopped(vm, pc);
  uint16_t p = q7w(pc);
  uint32_t depth = *vm.depth;
  // The call writes entry depth + 1: refuse it when that entry would leave the active chain's
  // own slice.
  if (depth + 1 >= vm.maxDepth) return q7vm_fail(vm, pc, Q7E_CALL_DEPTH, p);
  const uint16_t *base, *end;
  uint64_t resume = uint64_t(pc + 1 - vm.base) * 2;
  if constexpr (V) {
    const Q7VerifiedProgram* vp = q7vm_verified(vm, p);
    if (!vp || resume > 0xFFFF) return q7vm_escape(vm, pc - 1);
    vm.vp = vp;
    base = vp->code.data();
    end = base + vp->words;
  } else if (!q7vm_program_code(vm, p, &base, &end) || resume > 0xFFFF) {
    return q7vm_bad(vm, pc);
  }
  vm.cs[depth] = {vm.prog, uint16_t(resume)};
  *vm.depth = uint16_t(depth + 1);
  vm.cs[depth + 1].program = p;
  vm.prog = p;
  vm.base = base;
  vm.end = end;
  return base;
}

Q7_OP(q7op_ret) {
  uint32_t depth = *vm.depth;
  if (vm.prog == 0 || depth == 0) return q7vm_end(vm, 1);
  if (depth >= vm.ncs) return q7vm_bad(vm, pc);
  Q7CallFrame f = vm.cs[depth - 1];
  if constexpr (V) {
    // The resume offset comes from the database: verified code continues only at an
    // instruction of the caller's verified code.
    const Q7VerifiedProgram* vp = q7vm_verified(vm, f.program);
    if (!vp || (f.resume & 1) || !vp->starts_at(f.resume / 2u)) return q7vm_escape(vm, pc - 1);
    *vm.depth = uint16_t(depth - 1);
    vm.prog = f.program;
    vm.vp = vp;
    vm.base = vp->code.data();
    vm.end = vm.base + vp->words;
    return vm.base + f.resume / 2u;
  }
  const uint16_t *base, *end;
  if (!q7vm_program_code(vm, f.program, &base, &end)) return q7vm_bad(vm, pc);
  *vm.depth = uint16_t(depth - 1);
  vm.prog = f.program;
  vm.base = base;
  vm.end = end;
  return q7vm_goto(vm, base + 1, f.resume);
}

// ---- waits, step points, divider, range check, loop guard ----------------------------------

Q7_OP(q7op_wait_mark) {
  if (vm.prog != 0) vm.progs[vm.prog].saved_position = uint32_t(pc - 1 - vm.base);
  return pc;
}

Q7_OP(q7op_wait) {
  int b = q7vm_bool<V>(vm, q7w(pc));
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

Q7_OP(q7op_step_point) {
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
  while (q7vm_fits(vm, q, 2) && q7vm_word(vm, q) == OP_STEP_POINT) q += 2;
  vm.progs[vm.prog].saved_position = uint32_t(q - vm.base);
  vm.st->paused_program = vm.prog;
  vm.st->debug_pos1 = p;
  return q7vm_end(vm, 0);
}

Q7_OP(q7op_cycle_divider) {
  uint16_t n = q7w(pc);
  if (n > 1 && *vm.depth == 0 && vm.prog != 0) {
    Q7ProgramRecord& r = vm.progs[vm.prog];
    uint16_t c = r.divider;
    r.divider = uint16_t((c + 1u) % n);
    if (c != q7w(pc + 1)) return q7vm_end(vm, 1);
  }
  return pc + 2;
}

Q7_OP(q7op_range_check) {
  uint16_t i = q7w(pc);
  int32_t v;
  if (!q7vm_dint<V>(vm, i, &v)) return q7vm_bad(vm, pc);
  if (v < int32_t(q7w(pc + 1)) || v > int32_t(q7w(pc + 2)))
    return q7vm_fail(vm, pc, Q7E_RANGE_CHECK, i);
  return pc + 3;
}

// The loop-guard head is kept as a position of the code as given, in verified code too.
Q7_OP(q7op_loop_start) {
  vm.loopHead = V ? vm.vp->given + (pc - vm.base) : pc;
  vm.loopCount = 1000000;
  return pc;
}

Q7_OP(q7op_loop_back) {
  uint16_t i = q7w(pc);
  if (!V && i >= vm.n32) return q7vm_bad(vm, pc);
  // Without a guard in this run (counter 0) the loop falls through at once instead of
  // counting down from a wrapped counter.
  if (vm.loopCount > 1) {
    if (q7vm_stop_asked()) [[unlikely]]
      return q7vm_stopped(vm, pc);
    if constexpr (V) {
      // The head may lie in another program's code (set before a call): verified code
      // jumps back only to an instruction of its own.
      const Q7VerifiedProgram* vp = vm.vp;
      uintptr_t head = reinterpret_cast<uintptr_t>(vm.loopHead);
      uintptr_t given = reinterpret_cast<uintptr_t>(vp->given);
      if (head < given || ((head - given) & 1) || !vp->starts_at((head - given) / 2))
        return q7vm_escape(vm, pc - 1);
      --vm.loopCount;
      return vm.base + (head - given) / 2;
    }
    --vm.loopCount;
    if (vm.loopHead < vm.base || vm.loopHead >= vm.end) return q7vm_bad(vm, pc);
    return vm.loopHead;
  }
  if (vm.loopCount != 0) --vm.loopCount;
  q7st<int32_t>(vm.v32 + 4u * i, 0);
  return pc + 1;
}

Q7_OP(q7op_nop) { return pc; }
Q7_OP(q7op_nop1) { return pc + 1; }

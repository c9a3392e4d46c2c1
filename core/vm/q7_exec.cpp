// Program executor: which programs run in a cycle, in which order and where each resumes;
// the immediate code; program status words at a start; breakpoints; call-stack slices.
#include "core/vm/q7_exec.h"

#include <cstring>

#include "core/vm/q7_database.h"

namespace {

constexpr uint16_t kRunOrOneCycle = Q7ST_RUNNING | Q7ST_ONE_CYCLE;

// Programs 1..N: the records the program table holds (its used count includes entry 0).
uint32_t program_limit(Q7Database* db) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_PROGRAMS);
  if (!t) return 0;
  uint32_t n = t->used < t->capacity ? t->used : t->capacity;
  return n;  // programs are 1 .. n - 1
}

Q7CallFrame* call_stack(Q7Database* db, uint32_t* capacity, uint16_t** depth) {
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  uint8_t* p = Q7DB_TableData(db, Q7TB_CALLSTACK);
  if (!t || !p || t->capacity == 0) {
    *capacity = 0;
    *depth = t ? &t->used : nullptr;
    return nullptr;
  }
  uint32_t n = t->capacity;
  uint32_t bytes = Q7DB_TableBytes(db, Q7TB_CALLSTACK);
  if (uint64_t(n) * sizeof(Q7CallFrame) > bytes) n = bytes / uint32_t(sizeof(Q7CallFrame));
  *capacity = n;
  *depth = &t->used;
  return reinterpret_cast<Q7CallFrame*>(p);
}

// The code of program n as the interpreter wants it; null when the record names no code
// inside the image (the interpreter then refuses the run with error 8).
const uint16_t* program_code(Q7Database* db, const Q7ProgramRecord* r) {
  if (r->code_size < 2) return nullptr;
  const uint8_t* c = Q7DB_CodeAt(db, r->code, r->code_size & ~1u);
  if (!c || (reinterpret_cast<uintptr_t>(c) & 1)) return nullptr;
  return reinterpret_cast<const uint16_t*>(c);
}

bool runnable(const Q7ProgramRecord* r) {
  return (r->status & (Q7PRG_ACTIVE | Q7PRG_SFC_STARTED)) && !(r->status & Q7PRG_SUSPENDED);
}

// 1 = the pass goes on, 0 = the interpreter ended it (stopped or paused).
int run_program(Q7Database* db, Q7AppStatus* st, uint16_t n) {
  Q7ProgramRecord* r = Q7DB_GetProgram(db, n);
  if (!r || !runnable(r)) return 1;
  return Q7VM_RunProgram(db, st, program_code(db, r), r->code_size & ~1u, n);
}

// A program list: either a task list's words in the image or the numbers 1..N.
struct ProgramList {
  Q7Database* db;
  uint32_t words;       // image offset of the task list's first word (0: numbers 1..N)
  uint32_t limit;       // numbers 1..limit-1 when words == 0
  // Program number at position i, 0 at the end (the terminating 0, or words leaving the
  // image).
  uint16_t at(uint32_t i) const {
    if (words == 0) return i + 1 < limit ? uint16_t(i + 1) : 0;
    uint64_t off = uint64_t(words) + 2ull * i;
    if (off > 0xFFFFFFFFull) return 0;
    const uint8_t* p = Q7DB_CodeAt(db, uint32_t(off), 2);
    if (!p) return 0;
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  // Position of program n, or the position of the terminating 0 when it is not listed.
  uint32_t find(uint16_t n) const {
    uint32_t i = 0;
    for (uint16_t c; (c = at(i)) != 0; ++i)
      if (c == n) return i;
    return i;
  }
};

// Where a pass starts when a program is paused (step 2 of the pass): abort-step restarts
// the paused program from its beginning; otherwise the pass resumes at the outermost
// program of the paused chain.
uint32_t resume_position(Q7Database* db, Q7AppStatus* st, const ProgramList& list) {
  if (st->paused_program == 0) return 0;
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  if (st->options & Q7OPT_ABORT_STEP) {
    if (depth) *depth = 0;
    if (Q7ProgramRecord* r = Q7DB_GetProgram(db, st->paused_program)) r->saved_position = 0;
    st->paused_program = 0;
    st->debug_pos1 = 0;
    return 0;
  }
  uint16_t resume = st->paused_program;
  if (depth && *depth != 0 && cs) resume = cs[0].program;
  return list.find(resume);
}

// Steps 2 and 3 of a pass over a program list.
void run_list(Q7Database* db, Q7AppStatus* st, const ProgramList& list, bool cyclic,
              bool stop_without_run) {
  uint32_t cap;
  uint16_t* depth;
  call_stack(db, &cap, &depth);
  for (uint32_t i = resume_position(db, st, list);; ++i) {
    uint16_t c = list.at(i);
    if (c == 0) break;
    // A program waiting inside called programs left its chain in its slice; every other
    // program starts with an empty call stack.
    if (st->paused_program == 0 && depth) *depth = 0;
    if (stop_without_run && !(st->flags & kRunOrOneCycle)) break;
    if (run_program(db, st, c) == 0) break;
  }
}

Q7TaskEntry* task_entry(Q7Database* db, int entry) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_TASKS);
  if (!t || entry < 0 || uint32_t(entry) >= t->used) return nullptr;
  return reinterpret_cast<Q7TaskEntry*>(Q7DB_GetElement(db, Q7TB_TASKS, uint32_t(entry)));
}

void recompute_breakpoint_flag(Q7AppStatus* st) {
  const Q7Breakpoint* bp = Q7VM_GetBreakpoints(st);
  bool any = false;
  for (int i = 0; i < Q7BP_SLOTS; ++i) any |= bp[i].kind != 0;
  st->flags = uint16_t(any ? (st->flags | Q7ST_BREAKPOINTS) : (st->flags & ~Q7ST_BREAKPOINTS));
}

}  // namespace

Q7Breakpoint* Q7VM_GetBreakpoints(Q7AppStatus* status) {
  return status ? reinterpret_cast<Q7Breakpoint*>(status->breakpoints) : nullptr;
}

// ---- program states ------------------------------------------------------------------------

void Q7VM_InitProgramStates(Q7Database* db) {
  uint32_t n = program_limit(db);
  for (uint32_t i = 1; i < n; ++i) {
    Q7ProgramRecord* r = Q7DB_GetProgram(db, i);
    if (!r) break;
    switch (r->kind) {
      case Q7KIND_SFC: r->status = Q7PRG_SFC_STARTED; break;
      case Q7KIND_STARTED_KEEP:
      case Q7KIND_STARTED: r->status = 0; break;
      default: r->status = Q7PRG_ACTIVE; break;
    }
  }
}

void Q7VM_ResetProgramStates(Q7Database* db) {
  uint32_t n = program_limit(db);
  for (uint32_t i = 1; i < n; ++i) {
    Q7ProgramRecord* r = Q7DB_GetProgram(db, i);
    if (!r) break;
    switch (r->kind) {
      case Q7KIND_SFC:
      case Q7KIND_STARTED_KEEP: break;
      case Q7KIND_STARTED: r->status = 0; break;
      default: r->status = Q7PRG_ACTIVE; break;
    }
  }
}

// ---- passes --------------------------------------------------------------------------------

int Q7VM_RunImmediate(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || st->immediate_length == 0) return 0;
  uint8_t* buf = Q7DB_TableData(db, Q7TB_IMMEDIATE);
  uint32_t size = buf ? Q7DB_TableBytes(db, Q7TB_IMMEDIATE) : 0;
  // The queued length plus the closing OP_RET; never more than the buffer holds.
  uint32_t len = uint32_t(st->immediate_length) + 2;
  if (len > size) len = size;
  if (buf && len >= 2) Q7VM_RunProgram(db, st, reinterpret_cast<const uint16_t*>(buf), len, 0);
  st->immediate_length = 0;
  return 0;
}

int Q7VM_RunAllPrograms(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return 0;
  if (st->flags & kRunOrOneCycle) {
    ProgramList list{db, 0, program_limit(db)};
    run_list(db, st, list, true, true);
    ++st->cycle_count;
  }
  st->options &= ~uint32_t(Q7OPT_AFTER_CHANGE);
  st->flags = uint16_t(st->flags & ~Q7ST_ONE_CYCLE);
  return Q7VM_RunImmediate(db);
}

int Q7VM_RunTaskList(Q7Database* db, int entry, int cyclic) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7TaskEntry* e = task_entry(db, entry);
  if (!st || !e) return 1;
  if (!cyclic || (st->flags & kRunOrOneCycle)) {
    // A task entry whose list lies outside the image runs nothing.
    ProgramList list{db, e->programs ? e->programs : 0xFFFFFFFFu, 0};
    run_list(db, st, list, cyclic != 0, cyclic != 0);
    if (cyclic && st->paused_program == 0) ++st->cycle_count;
  }
  if (!cyclic) return 0;
  st->options &= ~uint32_t(Q7OPT_AFTER_CHANGE);
  st->flags = uint16_t(st->flags & ~Q7ST_ONE_CYCLE);
  return 0;
}

uint32_t Q7VM_TaskListCount(Q7Database* db) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_TASKS);
  return t ? t->used : 0;
}

// ---- breakpoints ---------------------------------------------------------------------------

void Q7VM_SetBreakpoint(Q7Database* db, uint16_t program, uint16_t position, uint16_t kind) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  Q7Breakpoint* bp = Q7VM_GetBreakpoints(st);
  if (program == 0 && kind == 0) {
    std::memset(bp, 0, sizeof(Q7Breakpoint) * Q7BP_SLOTS);
    st->flags = uint16_t(st->flags & ~Q7ST_BREAKPOINTS);
    return;
  }
  Q7Breakpoint* match = nullptr;
  Q7Breakpoint* free_slot = nullptr;
  for (int i = 0; i < Q7BP_SLOTS && !match; ++i) {
    if (bp[i].kind != 0) {
      if (bp[i].program == program && bp[i].position == position) match = &bp[i];
    } else if (!free_slot) {
      free_slot = &bp[i];
    }
  }
  Q7Breakpoint* slot = match ? match : free_slot;
  if (!slot) return;
  // A one-shot request does not replace an existing breakpoint.
  if (slot->kind != 0 && kind == Q7BP_ONE_SHOT) return;
  if (kind == 0) {
    slot->program = slot->position = slot->kind = 0;
  } else {
    slot->program = program;
    slot->position = position;
    slot->kind = kind;
  }
  recompute_breakpoint_flag(st);
}

int Q7VM_CheckBreakpoint(Q7Database* db, uint16_t program, uint16_t position, uint16_t marker) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || !(st->flags & Q7ST_BREAKPOINTS)) return 0;
  Q7Breakpoint* bp = Q7VM_GetBreakpoints(st);
  int result = 0;
  bool cleared = false;
  for (int i = 0; i < Q7BP_SLOTS && result == 0; ++i) {
    Q7Breakpoint& b = bp[i];
    if (b.kind == 0) continue;
    bool match = (b.program == program && b.position == position) ||
                 (b.program == Q7BP_BY_MARKER && b.position == marker);
    if (b.kind == Q7BP_ONE_SHOT) {
      // Position 0: pause at the next step point the program reaches.
      if (match || (b.program == program && b.position == 0)) {
        b.program = b.position = b.kind = 0;
        cleared = true;
        result = 1;
      }
    } else if (b.kind == Q7BP_TRACE) {
      if (match)
        Q7DB_PushError(db, Q7E_TRACE_POINT, 0, (uint32_t(b.position) << 16) | b.program);
    } else if (match) {
      result = 1;
    }
  }
  if (cleared) recompute_breakpoint_flag(st);
  return result;
}

// ---- call-stack slices ---------------------------------------------------------------------

void Q7VM_SaveCallStack(Q7Database* db, uint16_t /*program*/) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  if (!st || !cs || !depth || *depth == 0) return;
  uint32_t d = *depth;
  if (d >= cap) return;  // no chain of that depth fits the table
  Q7ProgramRecord* owner = Q7DB_GetProgram(db, cs[0].program);
  if (!owner) return;
  uint32_t s = owner->stack_slice;
  // The chain must fit the owner's slice (one program's depth) and the table.
  if (s == 0 || d + 1 > st->call_depth || uint64_t(s) + d >= cap) {
    owner->saved_calls = 0;
    return;
  }
  std::memmove(&cs[s], &cs[0], sizeof(Q7CallFrame) * (d + 1));
  owner->saved_calls = uint16_t(d + 1);
}

void Q7VM_RestoreCallStack(Q7Database* db, uint16_t program) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  Q7ProgramRecord* r = Q7DB_GetProgram(db, program);
  if (!st || !cs || !depth || !r || *depth != 0) return;
  uint32_t s = r->stack_slice;
  uint32_t k = r->saved_calls;
  if (s == 0 || k == 0) return;
  r->saved_calls = 0;
  // A count that no longer fits (a damaged "\q7.hot") is dropped, never copied.
  if (k > st->call_depth || uint64_t(s) + k > cap) return;
  std::memmove(&cs[0], &cs[s], sizeof(Q7CallFrame) * k);
  *depth = uint16_t(k - 1);
}

int Q7VM_IsDebugging(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return 0;
  if (st->flags & (Q7ST_BREAKPOINTS | Q7ST_STEP)) return 1;
  uint32_t n = program_limit(db);
  for (uint32_t i = 1; i < n; ++i) {
    const Q7ProgramRecord* r = Q7DB_GetProgram(db, i);
    if (r && r->saved_position != 0) return 1;
  }
  return 0;
}

uint32_t Q7VM_ReadCallStack(Q7Database* db, Q7CallFrame* out, uint32_t max) {
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  if (!cs || !depth || *depth == 0) return 0;
  uint32_t n = uint32_t(*depth) + 1;
  if (n > cap) n = cap;
  for (uint32_t i = 0; i < n && i < max; ++i) out[i] = cs[i];
  return n;
}

uint32_t Q7VM_ReadSavedCallStack(Q7Database* db, uint16_t program, Q7CallFrame* out,
                                 uint32_t max) {
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  const Q7ProgramRecord* r = Q7DB_GetProgram(db, program);
  if (!cs || !r || r->stack_slice == 0 || r->saved_calls == 0) return 0;
  uint64_t s = r->stack_slice, k = r->saved_calls;
  if (s + k > cap) return 0;
  for (uint32_t i = 0; i < k && i < max; ++i) out[i] = cs[s + i];
  return uint32_t(k);
}

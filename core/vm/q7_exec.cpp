// Program executor: which programs run in a cycle, in which order and where each resumes,
// and the immediate code the workstation queued.
#include "core/vm/q7_exec.h"

#include <cstring>

#include "core/vm/q7_database.h"
#include "core/vm/q7_exec_impl.h"

using q7exec::call_stack;
using q7exec::program_limit;

namespace {

constexpr uint16_t kRunOrOneCycle = Q7ST_RUNNING | Q7ST_ONE_CYCLE;

// The code of a program as the interpreter wants it; null when the record names no code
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

// Where a pass starts when a program is paused (step 2 of a task list's pass): abort-step
// restarts the paused program from its beginning and runs the list from its start;
// otherwise the pass resumes at the outermost program of the paused chain. Without task
// lists a pass starts with program 1 (the paused program then resumes at its saved
// position when its turn comes), except when the pause left a chain of calls on the call
// stack: that pass starts at the chain's outermost program, as a task list would, because
// program 1's run would otherwise resume the chain in place of program 1's own code.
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
  bool chain = depth && *depth != 0 && cs;
  if (list.words == 0 && !chain) return 0;
  return list.find(chain ? cs[0].program : st->paused_program);
}

// Steps 2 and 3 of a pass over a program list.
void run_list(Q7Database* db, Q7AppStatus* st, const ProgramList& list, bool stop_without_run) {
  uint32_t cap;
  uint16_t* depth;
  call_stack(db, &cap, &depth);
  uint32_t start = resume_position(db, st, list);
  for (uint32_t i = start;; ++i) {
    uint16_t c = list.at(i);
    if (c == 0) break;
    // Only the run that resumes a paused chain starts with calls on the stack; a program
    // waiting inside called programs left its chain in its slice, so every other run starts
    // with an empty call stack.
    if ((st->paused_program == 0 || i != start) && depth) *depth = 0;
    if (stop_without_run && !(st->flags & kRunOrOneCycle)) break;
    if (run_program(db, st, c) == 0) break;
  }
}

Q7TaskEntry* task_entry(Q7Database* db, int entry) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_TASKS);
  if (!t || entry < 0 || uint32_t(entry) >= t->used) return nullptr;
  return reinterpret_cast<Q7TaskEntry*>(Q7DB_GetElement(db, Q7TB_TASKS, uint32_t(entry)));
}

}  // namespace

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
    run_list(db, st, list, true);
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
    run_list(db, st, list, cyclic != 0);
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


// The debugger's kernel parts: program status words at a start, breakpoint slots, call-stack
// slices of waiting programs, and the test whether debugging holds the application.
#include <cstring>

#include "core/vm/q7_database.h"
#include "core/vm/q7_exec_debug.h"
#include "core/vm/q7_exec_impl.h"

using q7exec::call_stack;
using q7exec::program_limit;

namespace {

// The flag sums up the slots so that Q7VM_CheckBreakpoint can leave at once and Q7VM_IsDebugging
// need not scan them. It has to be recomputed after a slot's kind changes; otherwise a set
// breakpoint is never tested, or an empty table still counts as debugging.
void recompute_breakpoint_flag(Q7AppStatus* st) {
  const Q7Breakpoint* bp = Q7VM_GetBreakpoints(st);
  bool any = false;
  for (int i = 0; i < Q7BP_SLOTS; ++i) any |= bp[i].kind != 0;
  st->flags = uint16_t(any ? (st->flags | Q7ST_BREAKPOINTS) : (st->flags & ~Q7ST_BREAKPOINTS));
}

}  // namespace

// The cast gives a view into the status record itself, so writing through the result changes the
// live slots.
Q7Breakpoint* Q7VM_GetBreakpoints(Q7AppStatus* status) {
  return status ? reinterpret_cast<Q7Breakpoint*>(status->breakpoints) : nullptr;
}

// ---- program states ------------------------------------------------------------------------

void Q7VM_InitProgramStates(Q7Database* db) {
  uint32_t n = program_limit(db);
  // Index 0 is skipped and the limit is exclusive: with a limit of 5, programs 1 to 4 are set.
  for (uint32_t i = 1; i < n; ++i) {
    Q7ProgramRecord* r = Q7DB_GetProgram(db, i);
    if (!r) break;
    switch (r->kind) {
      // This status lacks Q7PRG_ACTIVE; the executor accepts either bit as runnable. A status of 0
      // keeps a program out of the pass until something else sets one of them.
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

// ---- breakpoints ---------------------------------------------------------------------------

void Q7VM_SetBreakpoint(Q7Database* db, uint16_t program, uint16_t position, uint16_t kind) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  Q7Breakpoint* bp = Q7VM_GetBreakpoints(st);
  // Program 0 with a non-zero kind does not land here and is stored like any other request.
  if (program == 0 && kind == 0) {
    std::memset(bp, 0, sizeof(Q7Breakpoint) * Q7BP_SLOTS);
    st->flags = uint16_t(st->flags & ~Q7ST_BREAKPOINTS);
    return;
  }
  Q7Breakpoint* match = nullptr;
  Q7Breakpoint* free_slot = nullptr;
  // The scan goes on past a free slot, because a match further along must win. With slot 0 free
  // and slot 1 holding program 3, position 40, a new request for 3/40 changes slot 1 and leaves no
  // duplicate.
  for (int i = 0; i < Q7BP_SLOTS && !match; ++i) {
    if (bp[i].kind != 0) {
      if (bp[i].program == program && bp[i].position == position) match = &bp[i];
    } else if (!free_slot) {
      free_slot = &bp[i];
    }
  }
  Q7Breakpoint* slot = match ? match : free_slot;
  // With 16 other breakpoints set, the request is dropped without a report.
  if (!slot) return;
  // A one-shot request does not replace an existing breakpoint.
  if (slot->kind != 0 && kind == Q7BP_ONE_SHOT) return;
  // A clear request that matched nothing has picked a slot that is already free, so zeroing it
  // touches no live breakpoint.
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
  // The loop ends at the first slot that pauses. Trace slots leave the result at 0, so those ahead
  // of the pausing slot are still reported and those behind it are not.
  for (int i = 0; i < Q7BP_SLOTS && result == 0; ++i) {
    Q7Breakpoint& b = bp[i];
    if (b.kind == 0) continue;
    // A marker slot ignores the program: with position 7 it matches a step point whose marker is 7
    // in whichever program reaches it.
    bool match = (b.program == program && b.position == position) ||
                 (b.program == Q7BP_BY_MARKER && b.position == marker);
    if (b.kind == Q7BP_ONE_SHOT) {
      // Position 0: pause at the next step point the program reaches.
      if (match || (b.program == program && b.position == 0)) {
        // The slot is freed as it fires, so the same step point does not pause the program again
        // through it.
        b.program = b.position = b.kind = 0;
        cleared = true;
        result = 1;
      }
    } else if (b.kind == Q7BP_TRACE) {
      // The error's detail word holds the slot's position in the high half and its program in the
      // low half: program 5 at position 0x20 gives 0x00200005.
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
  // The depth is the index of the innermost frame, not a count: 2 means frames 0 to 2 are active,
  // and 0 means no call.
  if (!st || !cs || !depth || *depth == 0) return;
  uint32_t d = *depth;
  if (d >= cap) return;  // no chain of that depth fits the table
  Q7ProgramRecord* owner = Q7DB_GetProgram(db, cs[0].program);
  if (!owner) return;
  // Frame 0 onward is the active chain's own place, so a slice starting at 0 counts as no slice.
  uint32_t s = owner->stack_slice;
  // The chain must fit the owner's slice (one program's depth) and the table.
  if (s == 0 || d + 1 > st->call_depth || uint64_t(s) + d >= cap) {
    // Dropping the count keeps a later restore from bringing back an older chain in place of the
    // one that did not fit.
    owner->saved_calls = 0;
    return;
  }
  // With depth 2 and a slice at 33, frames 0 to 2 go to 33 to 35 and the saved count is 3. The
  // active depth is left as it is.
  std::memmove(&cs[s], &cs[0], sizeof(Q7CallFrame) * (d + 1));
  owner->saved_calls = uint16_t(d + 1);
}

void Q7VM_RestoreCallStack(Q7Database* db, uint16_t program) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  Q7ProgramRecord* r = Q7DB_GetProgram(db, program);
  // A non-zero depth means a chain is already active, and copying over it would lose the calls
  // being resumed.
  if (!st || !cs || !depth || !r || *depth != 0) return;
  uint32_t s = r->stack_slice;
  uint32_t k = r->saved_calls;
  if (s == 0 || k == 0) return;
  // The count is taken before the fit test, so a saved chain is used or dropped once and cannot
  // return on the next run.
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
  // Without breakpoints or step mode, one program still stopped partway through its code is enough
  // to answer 1.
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
  // A depth beyond the table is cut to its capacity, so the copy stays inside it.
  if (n > cap) n = cap;
  for (uint32_t i = 0; i < n && i < max; ++i) out[i] = cs[i];
  // The full chain length is returned even when `max` cut the copy short, so a caller must not
  // read more than `max` entries of `out`.
  return n;
}

uint32_t Q7VM_ReadSavedCallStack(Q7Database* db, uint16_t program, Q7CallFrame* out,
                                 uint32_t max) {
  uint32_t cap;
  uint16_t* depth;
  Q7CallFrame* cs = call_stack(db, &cap, &depth);
  const Q7ProgramRecord* r = Q7DB_GetProgram(db, program);
  // Unlike a restore, this leaves the saved count in place, so the program can still resume its
  // chain afterwards.
  if (!cs || !r || r->stack_slice == 0 || r->saved_calls == 0) return 0;
  uint64_t s = r->stack_slice, k = r->saved_calls;
  if (s + k > cap) return 0;
  for (uint32_t i = 0; i < k && i < max; ++i) out[i] = cs[s + i];
  return uint32_t(k);
}

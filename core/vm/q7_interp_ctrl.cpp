// Program-control, SFC and debugger instructions, and the SFC helper routines.
#include "core/vm/q7_interp_ctrl.h"
#include "core/vm/q7_interp_impl.h"

namespace {

// Record of program P for the program-control instructions, null when P is no program.
Q7ProgramRecord* prg(Q7Vm& vm, uint16_t p) {
  return (p >= 1 && p < vm.nprogs) ? &vm.progs[p] : nullptr;
}

// Activation time moves on by the ticks since its stamp (modulo a day).
void advance(Q7SfcStep& s, uint32_t tick) {
  if (s.stamp == tick) return;
  // Unsigned subtraction stays right when the tick counter wraps: stamp 0xFFFFFFF0 and tick 0x10
  // give 32.
  uint32_t step = tick - s.stamp;
  // The sum is taken in 64 bits and wrapped at a day: 86399990 plus 30 ticks gives 20.
  s.activationTime = uint32_t((uint64_t(s.activationTime) + step % 86400000u) % 86400000u);
  s.stamp = tick;
}
void restart(Q7SfcStep& s, uint32_t tick) {
  s.activationTime = 0;
  s.stamp = tick;
}

// Step list of `n` numbers at `list`: every step checked before any is changed.
bool steps_ok(Q7Vm& vm, const uint16_t* list, uint32_t n) {
  // The caller must have checked with q7vm_fits that the n words lie inside the code. An empty
  // list passes.
  for (uint32_t i = 0; i < n; ++i)
    if (q7w(list + i) >= vm.nsteps) return false;
  return true;
}

}  // namespace

// ---- program control -----------------------------------------------------------------------

Q7_OP(q7op_prg_start) {
  Q7ProgramRecord* r = prg(vm, q7w(pc));
  if (!r) return q7vm_bad(vm, pc);
  // Only a fully stopped program starts; a suspended or stopping one keeps its status. A chart
  // gets SFC_STARTED alone, which its init instruction turns into ACTIVE on the first pass.
  if (r->status == 0) r->status = r->kind != 0 ? Q7PRG_SFC_STARTED : Q7PRG_ACTIVE;
  return pc + 1;
}

Q7_OP(q7op_prg_suspend) {
  Q7ProgramRecord* r = prg(vm, q7w(pc));
  if (!r) return q7vm_bad(vm, pc);
  // The exact comparison leaves out a chart still waiting for its first pass (0x10) and one that
  // is stopping (0x21).
  if (r->status == Q7PRG_ACTIVE) r->status = Q7PRG_ACTIVE | Q7PRG_SUSPENDED;
  return pc + 1;
}

Q7_OP(q7op_prg_stop) {
  Q7ProgramRecord* r = prg(vm, q7w(pc));
  if (!r) return q7vm_bad(vm, pc);
  // A chart still waiting for its first pass is running too: stopped now, it never
  // activates its initial steps. A stopped program is left alone.
  if (r->status & (Q7PRG_ACTIVE | Q7PRG_SFC_STARTED)) {
    r->status = uint16_t(r->status & ~Q7PRG_SUSPENDED);
    // A chart keeps its other bits so that it can still run its deactivation actions; q7op_sfc_end
    // clears the word afterwards. A suspended chart goes from 0x03 to 0x21, a plain program
    // straight to 0.
    r->status = r->kind != 0 ? uint16_t(r->status | Q7PRG_SFC_STOPPING) : 0;
  }
  return pc + 1;
}

Q7_OP(q7op_prg_resume) {
  Q7ProgramRecord* r = prg(vm, q7w(pc));
  if (!r) return q7vm_bad(vm, pc);
  if ((r->status & Q7PRG_ACTIVE) && (r->status & Q7PRG_SUSPENDED))
    r->status = uint16_t(r->status & ~Q7PRG_SUSPENDED);
  return pc + 1;
}

template <bool LK> const uint16_t* prg_status(Q7Vm& vm, const uint16_t* pc) {
  uint16_t d = q7w(pc);
  Q7ProgramRecord* r = prg(vm, q7w(pc + 1));
  if (!r || d >= vm.n32) return q7vm_bad(vm, pc);
  // The index is checked before the lock lookup, so a bad one is an error even in the locking
  // form. A locked variable keeps its value.
  if (LK && q7vm_locked(vm, d, Q7LK_32)) return pc + 2;
  // 1 needs ACTIVE with no other bit, so a chart that is stopping (0x21) or waiting for its first
  // pass (0x10) reads 0, like a stopped program.
  int32_t v = r->status == Q7PRG_ACTIVE ? 1 : (r->status & Q7PRG_SUSPENDED) ? 2 : 0;
  q7st<int32_t>(vm.v32 + 4u * d, v);
  return pc + 2;
}
Q7_OP(q7op_prg_status) { return prg_status<false>(vm, pc); }
Q7_OP(q7op_prg_status_lk) {
  return prg_status<true>(vm, pc);
}

// ---- SFC -----------------------------------------------------------------------------------

// Each offset counts from the word behind itself: R1 from the R2 word, R2 from the R3 word,
// R3 from the word behind the instruction.
Q7_OP(q7op_sfc_step) {
  Q7SfcStep* s = q7vm_step(vm, q7w(pc));
  if (!s) return q7vm_bad(vm, pc);
  uint32_t tick = vm.st->cycle_tick;
  switch (s->state) {
    case Q7SFC_TO_ACTIVATE:
      // The clock restarts and the state changes before the jump, so the activation actions at R1
      // are entered once per activation.
      restart(*s, tick);
      s->state = Q7SFC_ACTIVE;
      return q7vm_jrel<V>(vm, pc, pc + 2, q7w(pc + 1));
    case Q7SFC_ACTIVE:
      // An active step runs on into its block behind the four operand words. When the chart is
      // stopping, the step is treated as if a transition had left it, so its deactivation actions
      // still run.
      if (!(*vm.startedStatus & Q7PRG_SFC_STOPPING)) {
        advance(*s, tick);
        return pc + 4;
      }
      [[fallthrough]];
    case Q7SFC_TO_DEACTIVATE:
      s->state = Q7SFC_INACTIVE;
      return q7vm_jrel<V>(vm, pc, pc + 3, q7w(pc + 2));
    default:
      // Inactive (and any state the charts never write): skip the block.
      return q7vm_jrel<V>(vm, pc, pc + 4, q7w(pc + 3));
  }
}

Q7_OP(q7op_sfc_trans) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc + 1));
  uint32_t n = q7w(pc + 2);
  // Order matters: q7vm_fits proves that the list lies inside the code before steps_ok reads it.
  // The extra word in n + 1 keeps the instruction behind the list inside the code too.
  if (!t || !q7vm_fits(vm, pc + 3, n + 1) || !steps_ok(vm, pc + 3, n)) return q7vm_bad(vm, pc);
  // Enabled unless the chart is stopping, then cleared by the first source step that is not
  // active. An empty list therefore leaves the transition enabled.
  t->value = (*vm.startedStatus & Q7PRG_SFC_STOPPING) ? 0 : 1;
  for (uint32_t i = 0; i < n && t->value; ++i)
    if (vm.steps[q7w(pc + 3 + i)].state != Q7SFC_ACTIVE) t->value = 0;
  if (t->value) return pc + 3 + n;
  // Clearing the value before jumping over the condition keeps a result from an earlier pass from
  // firing the transition.
  return q7vm_jrel<V>(vm, pc, pc + 1, q7w(pc));
}

Q7_OP(q7op_sfc_deactivate) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc));
  uint32_t n = q7w(pc + 1);
  if (!t || !q7vm_fits(vm, pc + 2, n + 1) || !steps_ok(vm, pc + 2, n)) return q7vm_bad(vm, pc);
  // The steps are only marked here; each one changes over when its own q7op_sfc_step next runs.
  if (t->value)
    for (uint32_t i = 0; i < n; ++i) vm.steps[q7w(pc + 2 + i)].state = Q7SFC_TO_DEACTIVATE;
  return pc + 2 + n;
}

Q7_OP(q7op_sfc_activate) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc));
  uint32_t n = q7w(pc + 1);
  if (!t || !q7vm_fits(vm, pc + 2, n + 1) || !steps_ok(vm, pc + 2, n)) return q7vm_bad(vm, pc);
  if (t->value) {
    for (uint32_t i = 0; i < n; ++i) vm.steps[q7w(pc + 2 + i)].state = Q7SFC_TO_ACTIVATE;
    // The pause comes after every target step is marked, so the firing is complete when the
    // application stops.
    if (t->breakFlag) return q7vm_transition_pause(vm);
  }
  return pc + 2 + n;
}

Q7_OP(q7op_sfc_init) {
  uint32_t n = q7w(pc + 1);
  if (!q7vm_fits(vm, pc + 2, n + 1) || !steps_ok(vm, pc + 2, n)) return q7vm_bad(vm, pc);
  // Equality, not a bit test: a chart stopped before its first pass holds 0x30 and so never
  // activates its initial steps.
  if (*vm.startedStatus == Q7PRG_SFC_STARTED) {
    *vm.startedStatus = Q7PRG_ACTIVE;
    for (uint32_t i = 0; i < n; ++i) vm.steps[q7w(pc + 2 + i)].state = Q7SFC_TO_ACTIVATE;
  }
  return pc + 2 + n;
}

Q7_OP(q7op_sfc_trans1) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc + 1));
  Q7SfcStep* s = q7vm_step(vm, q7w(pc + 2));
  if (!t || !s) return q7vm_bad(vm, pc);
  // Single-source form of q7op_sfc_trans, with the same rule: the step must be active and the
  // chart not stopping.
  if (s->state != Q7SFC_ACTIVE || (*vm.startedStatus & Q7PRG_SFC_STOPPING)) {
    t->value = 0;
    return q7vm_jrel<V>(vm, pc, pc + 1, q7w(pc));
  }
  t->value = 1;
  return pc + 3;
}

Q7_OP(q7op_sfc_fire1) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc));
  Q7SfcStep* s1 = q7vm_step(vm, q7w(pc + 1));
  Q7SfcStep* s2 = q7vm_step(vm, q7w(pc + 2));
  if (!t || !s1 || !s2) return q7vm_bad(vm, pc);
  if (t->value) {
    s1->state = Q7SFC_TO_DEACTIVATE;
    // Written second, so a transition from a step back to itself leaves that step marked for
    // activation.
    s2->state = Q7SFC_TO_ACTIVATE;
    if (t->breakFlag) return q7vm_transition_pause(vm);
  }
  return pc + 3;
}

Q7_OP(q7op_sfc_init1) {
  Q7SfcStep* s = q7vm_step(vm, q7w(pc + 1));
  if (!s) return q7vm_bad(vm, pc);
  if (*vm.startedStatus == Q7PRG_SFC_STARTED) {
    *vm.startedStatus = Q7PRG_ACTIVE;
    s->state = Q7SFC_TO_ACTIVATE;
    // q7op_step_time may read the step before its block has run; it then gets 0 instead of the
    // time of an earlier run.
    s->activationTime = 0;
  }
  return pc + 2;
}

Q7_OP(q7op_sfc_end) {
  uint32_t n = q7w(pc);
  // The list is read only when needed; the instruction may be the last of the code.
  if (!q7vm_fits(vm, pc + 1, n)) return q7vm_bad(vm, pc);
  if (*vm.startedStatus & Q7PRG_SFC_STOPPING) {
    for (uint32_t i = 0; i < n; ++i) {
      Q7ProgramRecord* r = prg(vm, q7w(pc + 1 + i));
      // Passes the stop on to the listed programs that are active. Numbers that name no program
      // are passed over without an error.
      if (r && (r->status & Q7PRG_ACTIVE)) r->status |= Q7PRG_SFC_STOPPING;
    }
    *vm.startedStatus = 0;
  }
  return q7vm_end(vm, 1);
}

Q7_OP(q7op_trans_set) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc));
  uint16_t b = q7w(pc + 1);
  if (!t || b >= vm.n8) return q7vm_bad(vm, pc);
  t->value = vm.v8[b];
  return pc + 2;
}

Q7_OP(q7op_trans_break) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc));
  if (!t) return q7vm_bad(vm, pc);
  if (t->breakFlag) return q7vm_transition_pause(vm);
  return pc + 1;
}

Q7_OP(q7op_trans_jmpaf) {
  Q7SfcTransition* t = q7vm_trans(vm, q7w(pc));
  if (!t) return q7vm_bad(vm, pc);
  return t->value ? pc + 2 : q7vm_goto<V>(vm, pc, q7w(pc + 1));
}

Q7_OP(q7op_prgflags_jmpa) {
  // The operand is a mask: the jump is taken when none of its bits is set in the status word.
  return (*vm.startedStatus & q7w(pc)) ? pc + 2 : q7vm_goto<V>(vm, pc, q7w(pc + 1));
}

Q7_OP(q7op_prgflags_set) {
  *vm.startedStatus = q7w(pc);
  return pc + 1;
}

Q7_OP(q7op_sfc_kill_jmpa) {
  uint16_t v = q7w(pc);
  if (v >= vm.n32) return q7vm_bad(vm, pc);
  if (!(*vm.startedStatus & Q7PRG_SFC_STOPPING)) return pc + 2;
  q7st<int32_t>(vm.v32 + 4u * v, 0);
  return q7vm_goto<V>(vm, pc, q7w(pc + 1));
}

Q7_OP(q7op_step_set) {
  Q7SfcStep* s = q7vm_step(vm, q7w(pc));
  if (!s) return q7vm_bad(vm, pc);
  // The state is stored unchecked; q7op_sfc_step treats an unknown value as inactive.
  s->state = q7w(pc + 1);
  if (s->state == Q7SFC_ACTIVE) restart(*s, vm.st->cycle_tick);
  return pc + 2;
}

Q7_OP(q7op_step_clock) {
  Q7SfcStep* s = q7vm_step(vm, q7w(pc));
  if (!s) return q7vm_bad(vm, pc);
  if (q7w(pc + 1)) advance(*s, vm.st->cycle_tick);
  else restart(*s, vm.st->cycle_tick);
  return pc + 2;
}

Q7_OP(q7op_step_active) {
  uint16_t d = q7w(pc);
  Q7SfcStep* s = q7vm_step(vm, q7w(pc + 1));
  if (!s || d >= vm.n8) return q7vm_bad(vm, pc);
  // Steps waiting to be activated or deactivated also count as active here.
  if (!q7vm_locked(vm, d, Q7LK_8)) vm.v8[d] = s->state != Q7SFC_INACTIVE ? 1 : 0;
  return pc + 2;
}

Q7_OP(q7op_step_time) {
  uint16_t d = q7w(pc);
  Q7SfcStep* s = q7vm_step(vm, q7w(pc + 1));
  if (!s || d >= vm.nt) return q7vm_bad(vm, pc);
  if (!q7vm_locked(vm, d, Q7LK_TIME)) {
    // Brings the time up to the current tick, as the step's own block may not have run yet in this
    // cycle. In other states the stored time is given as it stands.
    if (s->state == Q7SFC_ACTIVE) advance(*s, vm.st->cycle_tick);
    q7st<uint32_t>(vm.vt + 4u * d, s->activationTime);
  }
  return pc + 2;
}

Q7_OP(q7op_step_mark) {
  Q7VM_SetStepMark(vm.db, q7w(pc), q7w(pc + 1));
  return pc + 2;
}

Q7_OP(q7op_trans_setbreak) {
  Q7VM_SetTransitionBreak(vm.db, q7w(pc), int16_t(q7w(pc + 1)));
  return pc + 2;
}

// ---- debugger and status -------------------------------------------------------------------

Q7_OP(q7op_pause) {
  vm.st->flags = uint16_t(vm.st->flags & ~(Q7ST_RUNNING | Q7ST_STEP));
  return pc;
}

Q7_OP(q7op_run) {
  vm.st->flags = uint16_t((vm.st->flags & ~(Q7ST_RUNNING | Q7ST_STOPPED | Q7ST_STEP)) |
                          Q7ST_RUNNING);
  return pc;
}

Q7_OP(q7op_one_cycle) {
  vm.st->flags = uint16_t((vm.st->flags & ~Q7ST_STEP) | Q7ST_ONE_CYCLE);
  return pc;
}

Q7_OP(q7op_step_mode) {
  // Has no effect while the application is running.
  if (!(vm.st->flags & Q7ST_RUNNING)) vm.st->flags |= Q7ST_STEP | Q7ST_ONE_CYCLE;
  return pc;
}

Q7_OP(q7op_set_period) {
  vm.st->period_us = q7w32(pc);
  return pc + 2;
}

Q7_OP(q7op_set_breakpoint) {
  Q7VM_SetBreakpoint(vm.db, q7w(pc), q7w(pc + 1), q7w(pc + 2));
  return pc + 3;
}

Q7_OP(q7op_trace_setup) {
  uint32_t n = q7w(pc + 8);
  // The word at pc + 8 counts the words that follow the fixed part; they must fit before the
  // pointer is handed on.
  if (!q7vm_fits(vm, pc + 9, n + 1)) return q7vm_bad(vm, pc);
  Q7Trace_Setup(vm.db, q7w(pc), pc + 1);
  return pc + 9 + n;
}

Q7_OP(q7op_trace_command) {
  Q7Trace_Command(vm.db, q7w(pc), q7w(pc + 1));
  return pc + 2;
}

// ---- SFC helper routines -------------------------------------------------------------------

namespace {
template <class T> T* table(Q7Database* db, int id, uint32_t* capacity, uint32_t* used) {
  Q7DbTable* t = Q7DB_GetTable(db, id);
  uint8_t* p = Q7DB_TableData(db, id);
  if (!t || !p) return nullptr;
  // The capacity is cut to the whole entries that the table's bytes can hold: 100 bytes hold 8
  // steps of 12. On a null return neither output is set, so callers test the pointer first.
  uint32_t fit = Q7DB_TableBytes(db, id) / sizeof(T);
  *capacity = t->capacity < fit ? t->capacity : fit;
  *used = t->used < *capacity ? t->used : *capacity;
  return reinterpret_cast<T*>(p);
}
}  // namespace

void Q7VM_SetStepMark(Q7Database* db, uint16_t step, uint16_t value) {
  uint32_t cap, used;
  Q7SfcStep* s = table<Q7SfcStep>(db, Q7TB_STEPS, &cap, &used);
  if (!s) return;
  // The build leaves the step table's used count at 0, so marks are bounded by the table's
  // capacity, as the transition breaks are.
  (void)used;
  if (step != 0) {
    if (step < cap) s[step].mark = value;
    return;
  }
  // Step 0 stands for all steps; entry 0 itself is left alone.
  for (uint32_t i = 1; i < cap; ++i) s[i].mark = value;
}

void Q7VM_SetTransitionBreak(Q7Database* db, uint16_t transition, int16_t value) {
  uint32_t cap, used;
  Q7SfcTransition* t = table<Q7SfcTransition>(db, Q7TB_TRANS, &cap, &used);
  if (!t) return;
  if (transition != 0) {
    if (transition < cap) t[transition].breakFlag = value;
    return;
  }
  for (uint32_t i = 1; i < cap; ++i) t[i].breakFlag = value;
}

void Q7VM_RestampActiveSteps(Q7Database* db) {
  // Emptied first, so the running timers are dropped even when there is no status or step table.
  if (Q7DbTable* timers = Q7DB_GetTable(db, Q7TB_TIMERS)) timers->used = 0;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  uint32_t cap, used;
  Q7SfcStep* s = table<Q7SfcStep>(db, Q7TB_STEPS, &cap, &used);
  if (!s || !st) return;
  // Keeps the activation times but leaves out the gap: with stamp 1000 and tick 51000, the next
  // update would otherwise add 50000 ms.
  for (uint32_t i = 0; i < cap; ++i)
    if (s[i].state == Q7SFC_ACTIVE) s[i].stamp = st->cycle_tick;
}

// Program executor and debugger: program states, passes without and with task lists,
// breakpoints, single steps, call-stack slices and their read-back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "core/vm/q7_exec.h"
#include "core/vm/q7_exec_debug.h"
#include "tests/vm_exec/exec_fixture.h"

namespace {

// Every program appends its digit to TRACE (TRACE := TRACE * 10 + k), so TRACE reads back
// which programs ran, in which order.
struct App {
  Q7ImageBuilder b;
  Q7Var trace, go;
  App() {
    b.app("EXEC");
    trace = b.var_dint("TRACE", 0);
    b.var_dint("TEN", 10);
    for (int k = 1; k <= 9; ++k) b.var_dint("K" + std::to_string(k), k);
    go = b.var_bool("GO", false);
  }
  static std::string mark(int k) {
    return "MUL_DINT TRACE, TRACE, TEN\n ADD_DINT TRACE, TRACE, K" + std::to_string(k) + "\n";
  }
  uint16_t program(const std::string& text, uint16_t kind = 0) {
    return b.program("", Asm(b, text), kind);
  }
  uint16_t simple(int k, uint16_t kind = 0) { return program(mark(k) + "RET\n", kind); }
};

void pass(ExecApp& app) {
  if (Q7VM_TaskListCount(app.db()) > 0) {
    Q7VM_RunTaskList(app.db(), 0, 1);
    Q7VM_RunImmediate(app.db());
  } else {
    Q7VM_RunAllPrograms(app.db());
  }
}

// A debugger request sent as immediate code, run at the end of a cycle.
void request(ExecApp& app, const std::string& op) {
  app.queue_immediate(op);
  Q7VM_RunImmediate(app.db());
}

TEST(Exec, ProgramStatesAtStartAndRestart) {
  App a;
  const uint16_t kinds[] = {0, 1, 2, 3, 7};
  for (uint16_t k : kinds) a.simple(1, k);
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  Q7VM_InitProgramStates(app.db());
  const uint16_t cold[] = {0x01, 0x10, 0, 0, 0x01};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app.prog(uint16_t(i + 1))->status, cold[i]) << "kind " << kinds[i];
  for (int i = 1; i <= 5; ++i) app.prog(uint16_t(i))->status = 0x03;
  Q7VM_ResetProgramStates(app.db());
  const uint16_t warm[] = {0x01, 0x03, 0x03, 0, 0x01};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(app.prog(uint16_t(i + 1))->status, warm[i]) << "kind " << kinds[i];
}

TEST(Exec, AllProgramsRunInNumberOrderByStatus) {
  App a;
  for (int k = 1; k <= 4; ++k) a.simple(k);
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  app.prog(2)->status = 0x03;  // suspended
  app.prog(3)->status = 0x10;  // SFC started
  app.prog(4)->status = 0;     // not active
  app.st()->options |= Q7OPT_AFTER_CHANGE;
  Q7VM_RunAllPrograms(app.db());
  EXPECT_EQ(app.dint(a.trace), 13);
  EXPECT_EQ(app.st()->cycle_count, 1u);
  EXPECT_FALSE(app.st()->options & Q7OPT_AFTER_CHANGE);

  // Stopped with one cycle requested: exactly one pass.
  app.st()->flags = uint16_t((app.st()->flags & ~Q7ST_RUNNING) | Q7ST_ONE_CYCLE);
  Q7VM_RunAllPrograms(app.db());
  EXPECT_EQ(app.dint(a.trace), 1313);
  EXPECT_FALSE(app.st()->flags & Q7ST_ONE_CYCLE);
  Q7VM_RunAllPrograms(app.db());
  EXPECT_EQ(app.dint(a.trace), 1313);
  EXPECT_EQ(app.st()->cycle_count, 2u);

  // The immediate code runs even then, and once.
  app.queue_immediate("CONST_32 1, 5");  // TRACE is DINT 1
  Q7VM_RunAllPrograms(app.db());
  EXPECT_EQ(app.dint(a.trace), 5);
  EXPECT_EQ(app.st()->immediate_length, 0);
}

TEST(Exec, TaskListsRunTheirProgramsInListOrder) {
  App a;
  for (int k = 1; k <= 3; ++k) a.simple(k);
  a.b.task("", {3, 1});
  a.b.task("@@B", {2});
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  ASSERT_EQ(Q7VM_TaskListCount(app.db()), 2u);
  EXPECT_EQ(Q7VM_RunTaskList(app.db(), 0, 1), 0);
  EXPECT_EQ(app.dint(a.trace), 31);
  EXPECT_EQ(app.st()->cycle_count, 1u);
  // A once-list runs while stopped and leaves the cycle's bookkeeping alone.
  app.st()->flags = uint16_t((app.st()->flags & ~Q7ST_RUNNING) | Q7ST_ONE_CYCLE);
  app.st()->options |= Q7OPT_AFTER_CHANGE;
  EXPECT_EQ(Q7VM_RunTaskList(app.db(), 1, 0), 0);
  EXPECT_EQ(app.dint(a.trace), 312);
  EXPECT_EQ(app.st()->cycle_count, 1u);
  EXPECT_TRUE(app.st()->flags & Q7ST_ONE_CYCLE);
  EXPECT_TRUE(app.st()->options & Q7OPT_AFTER_CHANGE);
  // The cyclic list while stopped runs its one cycle and clears both flags.
  Q7VM_RunTaskList(app.db(), 0, 1);
  EXPECT_EQ(app.dint(a.trace), 31231);
  EXPECT_FALSE(app.st()->flags & Q7ST_ONE_CYCLE);
  EXPECT_FALSE(app.st()->options & Q7OPT_AFTER_CHANGE);
  Q7VM_RunTaskList(app.db(), 0, 1);
  EXPECT_EQ(app.dint(a.trace), 31231);
  EXPECT_EQ(Q7VM_RunTaskList(app.db(), 2, 1), 1);
  EXPECT_EQ(Q7VM_RunTaskList(app.db(), -1, 1), 1);
}

TEST(Exec, BreakpointEndsThePassAndOneCycleResumesBehindIt) {
  App a;
  a.simple(1);
  a.program("MUL_DINT TRACE, TRACE, TEN\nsp:\n STEP_POINT 7\n ADD_DINT TRACE, TRACE, K2\n RET\n");
  a.simple(3);
  a.b.task("", {1, 2, 3});
  uint16_t sp = uint16_t(LabelAt(a.b, "MUL_DINT TRACE, TRACE, TEN\nsp:\n STEP_POINT 7\n RET\n", "sp"));
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  Q7VM_SetBreakpoint(app.db(), 2, sp, Q7BP_BREAK);

  pass(app);
  EXPECT_EQ(app.dint(a.trace), 10);  // program 3 did not run
  EXPECT_EQ(app.st()->paused_program, 2);
  EXPECT_EQ(app.st()->debug_pos1, sp);
  EXPECT_EQ(app.st()->flags & (Q7ST_RUNNING | Q7ST_STEP), Q7ST_STEP);
  EXPECT_EQ(app.st()->cycle_count, 0u);
  EXPECT_EQ(Q7VM_IsDebugging(app.db()), 1);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 10);

  request(app, "ONE_CYCLE");
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 123);  // program 2 resumed behind its step point
  EXPECT_EQ(app.st()->paused_program, 0);
  EXPECT_EQ(app.st()->cycle_count, 1u);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 123);

  request(app, "RUN");
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 12310);  // the breakpoint holds again
}

TEST(Exec, SingleStepsStopAtEachRunOfStepPoints) {
  App a;
  // positions: STEP 0, ADD 4, STEP 12, STEP 16, ADD 20, STEP 28, RET 32
  a.program(
      "STEP_POINT 1\n ADD_DINT TRACE, TRACE, K1\n STEP_POINT 2\n STEP_POINT 3\n"
      " ADD_DINT TRACE, TRACE, K2\n STEP_POINT 4\n RET\n");
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  request(app, "PAUSE");
  struct Step { uint16_t paused; uint16_t position; uint32_t resume_word; int32_t trace; };
  const Step steps[] = {{1, 0, 2, 0}, {1, 12, 10, 1}, {1, 28, 16, 3}, {0, 0, 0, 3}, {1, 0, 2, 3}};
  for (const Step& s : steps) {
    request(app, "STEP_MODE");
    pass(app);
    EXPECT_EQ(app.st()->paused_program, s.paused) << "position " << s.position;
    EXPECT_EQ(app.st()->debug_pos1, s.position);
    EXPECT_EQ(app.prog(1)->saved_position, s.resume_word) << "position " << s.position;
    EXPECT_EQ(app.dint(a.trace), s.trace) << "position " << s.position;
  }
}

TEST(Exec, OneShotAtPositionZeroPausesAtTheProgramsFirstStepPoint) {
  App a;
  a.program("STEP_POINT 9\n" + a.mark(1) + "RET\n");
  a.simple(2);
  a.program(a.mark(3) + "first:\n STEP_POINT 5\n" + a.mark(4) + "RET\n");
  uint16_t first = uint16_t(LabelAt(a.b, a.mark(3) + "first:\n STEP_POINT 5\n RET\n", "first"));
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  Q7VM_SetBreakpoint(app.db(), 3, 0, Q7BP_ONE_SHOT);
  EXPECT_TRUE(app.st()->flags & Q7ST_BREAKPOINTS);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 123);
  EXPECT_EQ(app.st()->paused_program, 3);
  EXPECT_EQ(app.st()->debug_pos1, first);
  EXPECT_EQ(Q7VM_GetBreakpoints(app.st())[0].kind, Q7BP_FREE);
  EXPECT_FALSE(app.st()->flags & Q7ST_BREAKPOINTS);
  request(app, "RUN");
  pass(app);
  // Without task lists the pass starts at program 1 again; 3 resumes behind its step point.
  EXPECT_EQ(app.dint(a.trace), 123124);
}

TEST(Exec, TracePointsQueueError68AndNeverPause) {
  App a;
  a.program("STEP_POINT 9\n ADD_DINT TRACE, TRACE, K1\n STEP_POINT 5\n RET\n");
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  Q7VM_SetBreakpoint(app.db(), 1, 0, Q7BP_TRACE);               // by position
  Q7VM_SetBreakpoint(app.db(), Q7BP_BY_MARKER, 5, Q7BP_TRACE);  // by marker word
  pass(app);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 2);
  EXPECT_EQ(app.st()->paused_program, 0);
  auto errs = app.errors();
  ASSERT_EQ(errs.size(), 4u);
  for (int i = 0; i < 4; i += 2) {
    EXPECT_EQ(errs[i].code, 68);
    EXPECT_EQ(errs[i].argument, 0);
    EXPECT_EQ(errs[i].value, 1u);                         // position 0, program 1
    EXPECT_EQ(errs[i + 1].value, (5u << 16) | 0xFFFFu);   // marker 5, program 0xFFFF
  }
}

TEST(Exec, BreakpointSlotsFollowSetAndClearRules) {
  App a;
  a.simple(1);
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  Q7Database* db = app.db();
  Q7Breakpoint* bp = Q7VM_GetBreakpoints(app.st());
  auto slot = [&](int i) { return std::make_tuple(bp[i].program, bp[i].position, bp[i].kind); };
  using T = std::tuple<uint16_t, uint16_t, uint16_t>;

  Q7VM_SetBreakpoint(db, 1, 8, Q7BP_BREAK);
  Q7VM_SetBreakpoint(db, 1, 8, Q7BP_ONE_SHOT);  // does not replace the breakpoint
  EXPECT_EQ(slot(0), T(1, 8, 1));
  Q7VM_SetBreakpoint(db, 1, 8, Q7BP_TRACE);     // other kinds do
  EXPECT_EQ(slot(0), T(1, 8, 3));
  Q7VM_SetBreakpoint(db, 2, 4, Q7BP_BREAK);
  EXPECT_EQ(slot(1), T(2, 4, 1));
  Q7VM_SetBreakpoint(db, 1, 8, 0);
  EXPECT_EQ(slot(0), T(0, 0, 0));
  EXPECT_TRUE(app.st()->flags & Q7ST_BREAKPOINTS);
  Q7VM_SetBreakpoint(db, 3, 4, 5);              // into the first free slot
  EXPECT_EQ(slot(0), T(3, 4, 5));
  EXPECT_EQ(Q7VM_CheckBreakpoint(db, 3, 4, 0), 1);  // kind 5 behaves as a breakpoint
  EXPECT_EQ(slot(0), T(3, 4, 5));
  EXPECT_EQ(Q7VM_CheckBreakpoint(db, 3, 6, 0), 0);

  for (uint16_t i = 2; i < Q7BP_SLOTS; ++i) Q7VM_SetBreakpoint(db, 10, i, Q7BP_BREAK);
  Q7Breakpoint before[Q7BP_SLOTS];
  std::memcpy(before, bp, sizeof before);
  Q7VM_SetBreakpoint(db, 11, 2, Q7BP_BREAK);     // full: nothing changes
  EXPECT_EQ(std::memcmp(before, bp, sizeof before), 0);
  Q7VM_SetBreakpoint(db, 2, 4, 0);               // clearing works when full
  EXPECT_EQ(slot(1), T(0, 0, 0));

  Q7VM_SetBreakpoint(db, 0, 0, 0);
  for (int i = 0; i < Q7BP_SLOTS; ++i) EXPECT_EQ(slot(i), T(0, 0, 0));
  EXPECT_FALSE(app.st()->flags & Q7ST_BREAKPOINTS);
  // Without the flag the test answers at once, whatever the slots hold.
  bp[0] = Q7Breakpoint{1, 0, 1, 0};
  EXPECT_EQ(Q7VM_CheckBreakpoint(db, 1, 0, 0), 0);
}

TEST(Exec, AbortStepRestartsThePausedProgramFromItsBeginning) {
  App a;
  a.simple(1);
  a.program("MUL_DINT TRACE, TRACE, TEN\n STEP_POINT 7\n ADD_DINT TRACE, TRACE, K2\n RET\n");
  a.simple(3);
  a.b.task("", {1, 2, 3});
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  Q7VM_SetBreakpoint(app.db(), 2, 8, Q7BP_ONE_SHOT);
  pass(app);
  ASSERT_EQ(app.dint(a.trace), 10);
  ASSERT_EQ(app.st()->paused_program, 2);
  app.st()->options |= Q7OPT_ABORT_STEP;
  request(app, "RUN");
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 10123);  // 1, then 2 from its start, then 3
  EXPECT_EQ(app.st()->paused_program, 0);
  EXPECT_EQ(app.st()->debug_pos1, 0);
  EXPECT_EQ(app.prog(2)->saved_position, 0u);
  EXPECT_EQ(app.st()->cycle_count, 1u);

  // A paused program that is not in the list holds the whole list until the pause is
  // aborted.
  app.st()->options &= ~uint32_t(Q7OPT_ABORT_STEP);
  app.st()->paused_program = 7;
  app.set_dint(a.trace, 0);
  pass(app);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 0);
  EXPECT_EQ(app.st()->cycle_count, 1u);
  app.st()->options |= Q7OPT_ABORT_STEP;
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 123);
}

TEST(Exec, WaitInsideACalledProgramKeepsItsChainInTheSlice) {
  App a;
  a.program("CALL_PROGRAM 5\n RET\n");                       // 1: uses the stack itself
  a.program("CALL_PROGRAM 4\n" + a.mark(2) + "RET\n");       // 2: waits inside 4
  a.simple(3);                                              // 3
  a.program("NOP\n WAIT_MARK\n WAIT GO\n" + a.mark(4) + "RET\n", 2);  // 4
  a.simple(1, 3);                                           // 5
  a.b.task("", {1, 2, 3});
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);

  pass(app);
  EXPECT_EQ(app.dint(a.trace), 13);
  Q7CallFrame saved[4] = {};
  ASSERT_EQ(Q7VM_ReadSavedCallStack(app.db(), 2, saved, 4), 2u);
  EXPECT_EQ(saved[0].program, 2);
  EXPECT_EQ(saved[0].resume, 4);  // behind the CALL_PROGRAM word pair
  EXPECT_EQ(saved[1].program, 4);
  EXPECT_EQ(Q7VM_ReadCallStack(app.db(), saved, 4), 0u);  // program 3 ran with none
  EXPECT_EQ(Q7VM_IsDebugging(app.db()), 1);  // a saved position is set

  pass(app);  // still waiting: 1 and 3 run normally around it
  EXPECT_EQ(app.dint(a.trace), 1313);
  EXPECT_EQ(Q7VM_ReadSavedCallStack(app.db(), 2, saved, 4), 2u);

  app.set_bool(a.go, true);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 13131423);  // 4 went on, returned into 2, then 3
  EXPECT_EQ(Q7VM_ReadSavedCallStack(app.db(), 2, saved, 4), 0u);
  EXPECT_EQ(Q7VM_IsDebugging(app.db()), 0);
}

TEST(Exec, PauseInsideACalledProgramResumesTheChainAtItsOwner) {
  for (bool tasks : {false, true}) {
    SCOPED_TRACE(tasks ? "task list" : "no task lists");
    App a;
    a.simple(1);
    a.program("CALL_PROGRAM 4\n" + a.mark(2) + "RET\n");
    a.simple(3);
    a.program(a.mark(4) + "STEP_POINT 1\n" + a.mark(5) + "RET\n", 2);
    if (tasks) a.b.task("", {1, 2, 3});
    ExecApp app(a.b);
    ASSERT_EQ(app.rc(), 0);
    Q7VM_SetBreakpoint(app.db(), 4, 16, Q7BP_ONE_SHOT);  // behind mark(4)
    pass(app);
    EXPECT_EQ(app.dint(a.trace), 14);
    EXPECT_EQ(app.st()->paused_program, 4);
    Q7CallFrame cs[4] = {};
    ASSERT_EQ(Q7VM_ReadCallStack(app.db(), cs, 4), 2u);  // the chain stays in place
    EXPECT_EQ(cs[0].program, 2);
    EXPECT_EQ(cs[0].resume, 4);
    EXPECT_EQ(cs[1].program, 4);

    request(app, "ONE_CYCLE");
    pass(app);
    EXPECT_EQ(app.dint(a.trace), 14523);  // 4 finished, back in 2, then 3; 1 not again
    EXPECT_EQ(Q7VM_ReadCallStack(app.db(), cs, 4), 0u);
  }
}

TEST(Exec, IsDebuggingByFlagsOrSavedPosition) {
  App a;
  a.simple(1);
  a.simple(2);
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(Q7VM_IsDebugging(app.db()), 0);
  struct Case { uint16_t flags; uint32_t saved; int expect; };
  for (Case c : {Case{Q7ST_BREAKPOINTS, 0, 1}, Case{Q7ST_STEP, 0, 1}, Case{0, 3, 1},
                 Case{Q7ST_ONE_CYCLE, 0, 0}}) {
    uint16_t keep = app.st()->flags;
    app.st()->flags = uint16_t(keep | c.flags);
    app.prog(2)->saved_position = c.saved;
    EXPECT_EQ(Q7VM_IsDebugging(app.db()), c.expect) << c.flags << " " << c.saved;
    app.st()->flags = keep;
    app.prog(2)->saved_position = 0;
  }
}

TEST(Exec, DamagedCountsNeverReachOutsideTheirTables) {
  App a;
  a.simple(1);
  a.simple(2);
  a.b.task("", {99, 0xFFFF, 2});  // numbers beyond the program table are passed over
  ExecApp app(a.b);
  ASSERT_EQ(app.rc(), 0);
  pass(app);
  EXPECT_EQ(app.dint(a.trace), 2);

  // A saved count that no longer fits (a damaged "\q7.hot") is dropped, not copied.
  Q7DbTable& cs = app.table(Q7TB_CALLSTACK);
  Q7ProgramRecord* p1 = app.prog(1);
  ASSERT_NE(p1->stack_slice, 0);
  p1->saved_calls = 200;
  Q7VM_RestoreCallStack(app.db(), 1);
  EXPECT_EQ(cs.used, 0);
  EXPECT_EQ(p1->saved_calls, 0);
  p1->stack_slice = uint16_t(cs.capacity - 1);
  p1->saved_calls = 2;
  Q7VM_RestoreCallStack(app.db(), 1);
  EXPECT_EQ(cs.used, 0);

  // A chain deeper than its slice, or a slice at the table's end, is not saved.
  auto* frames = reinterpret_cast<Q7CallFrame*>(Q7DB_TableData(app.db(), Q7TB_CALLSTACK));
  frames[0] = Q7CallFrame{1, 4};
  cs.used = 3;
  Q7VM_SaveCallStack(app.db(), 0);
  EXPECT_EQ(p1->saved_calls, 0);
  p1->stack_slice = 16;
  cs.used = uint16_t(app.st()->call_depth);  // depth + 1 entries exceed the slice
  Q7VM_SaveCallStack(app.db(), 0);
  EXPECT_EQ(p1->saved_calls, 0);
  cs.used = 0;

  // An immediate length beyond the buffer runs at most the buffer (zeroed: error 8, and the
  // immediate code does not stop the application).
  std::memset(Q7DB_TableData(app.db(), Q7TB_IMMEDIATE), 0, Q7DB_TableBytes(app.db(), Q7TB_IMMEDIATE));
  app.errors();
  app.st()->immediate_length = 0xFFFF;
  Q7VM_RunImmediate(app.db());
  EXPECT_EQ(app.st()->immediate_length, 0);
  auto errs = app.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 8);
  EXPECT_TRUE(app.st()->flags & Q7ST_RUNNING);
}

}  // namespace

// Program control through real images: jumps and loops, program calls with waits inside,
// the cycle divider, an SFC chart over cycles, step points and breakpoints driven by
// immediate code, block calls through the registry, and hostile code that must end in the
// run-time error with the application stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_exec_debug.h"
#include "core/vm/q7_interp.h"
#include "tests/vm_run/run_fixture.h"

namespace {

TEST(RunCtrl, JumpsCaseAndTheLoopGuard) {
  RunApp app;
  app.b.var_dint("I");
  app.b.var_dint("SUM");
  app.b.var_dint("ONE", 1);
  app.b.var_dint("TEN", 10);
  app.b.var_dint("SEL", 2);
  app.b.var_dint("PICK");
  app.b.var_dint("SPIN");
  app.b.var_bool("MORE");
  app.program("P", R"(
      CONST_32 I, 0
      CONST_32 SUM, 0
    loop:                       ; SUM := 0 + 1 + ... + 9
      ADD_DINT SUM, SUM, I
      ADD_DINT I, I, ONE
      GT_DINT  MORE, TEN, I
      JMPT     MORE, loop
      CASE     SEL, [c0, c1, c2]
      CONST_32 PICK, 99         ; selector outside the table
      JMPA     spin
    c0: CONST_32 PICK, 10
      JMP      spin
    c1: CONST_32 PICK, 11
      JMP      spin
    c2: CONST_32 PICK, 12
    spin:
      CONST_32 SPIN, 7
      LOOP_START
      LOOP_BACK SPIN            ; never leaves: the guard falls through, SPIN := 0
      RET)");
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("SUM"), 45);
  EXPECT_EQ(app.get("PICK"), 12);
  EXPECT_EQ(app.get("SPIN"), 0);
  app.set("SEL", uint64_t(uint32_t(-1)));  // low 16 bits 65535: behind the table
  app.cycle();
  EXPECT_EQ(app.get("PICK"), 99);
  EXPECT_TRUE(app.errors().empty());
}

// A program waiting inside the program it called resumes there in the next cycle with its
// caller restored; the other program runs every cycle with an empty call stack, and while the
// chain waits in its slice no call is active.
TEST(RunCtrl, WaitInsideACalledProgram) {
  RunApp app;
  app.b.var_dint("A");
  app.b.var_dint("B");
  app.b.var_dint("C");
  app.b.var_dint("W");
  app.b.var_dint("ONE", 1);
  app.b.var_bool("GO");
  app.name("SUB", 2);
  app.program("OTHER", "ADD_DINT C, C, ONE\nRET");
  ASSERT_EQ(app.program("SUB", "WAIT_MARK\nWAIT GO\nADD_DINT W, W, ONE\nRET", 2), 2);
  app.program("MAIN", R"(
      ADD_DINT A, A, ONE
      CALL_PROGRAM SUB
      ADD_DINT B, B, ONE
      RET)");
  ASSERT_EQ(app.start(), 0);
  app.cycle(2);
  EXPECT_EQ(app.get("A"), 1);  // the second cycle resumed inside SUB
  EXPECT_EQ(app.get("B"), 0);
  EXPECT_EQ(app.get("C"), 2);
  // MAIN's chain waits in its slice; MAIN ran last, and no call is left active.
  Q7CallFrame f[16];
  EXPECT_EQ(Q7VM_ReadSavedCallStack(app.db(), 3, f, 16), 2u);
  EXPECT_EQ(f[0].program, 3);
  EXPECT_EQ(f[1].program, 2);
  EXPECT_EQ(Q7VM_ReadCallStack(app.db(), f, 16), 0u);
  EXPECT_EQ(app.db()->tables[Q7TB_CALLSTACK].used, 0);

  app.set("GO", 1);
  app.cycle();
  EXPECT_EQ(app.get("A"), 1);
  EXPECT_EQ(app.get("W"), 1);
  EXPECT_EQ(app.get("B"), 1);
  app.cycle();
  EXPECT_EQ(app.get("A"), 2);
  EXPECT_EQ(app.get("B"), 2);
  EXPECT_EQ(Q7VM_IsDebugging(app.db()), 0);
  EXPECT_TRUE(app.errors().empty());
}

// With task lists the cyclic list decides which programs run and in which order; "@@B"
// runs once in the first cycle, before it.
TEST(RunCtrl, TaskListsOrderThePrograms) {
  RunApp app;
  app.b.var_dint("TRACE");
  app.b.var_dint("TEN", 10);
  for (int k = 1; k <= 3; ++k) app.b.var_dint("K" + std::to_string(k), k);
  for (int k = 1; k <= 3; ++k)
    app.program("P" + std::to_string(k), "MUL_DINT TRACE, TRACE, TEN\nADD_DINT TRACE, TRACE, K" +
                                             std::to_string(k) + "\nRET");
  app.b.task("", {3, 1});
  app.b.task("@@B", {2});
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("TRACE"), 231);
  app.cycle();
  EXPECT_EQ(app.get("TRACE"), 23131);
  EXPECT_EQ(app.st()->cycle_count, 2u);
}

TEST(RunCtrl, CycleDividerRunsOnePassInThree) {
  RunApp app;
  app.b.var_dint("N");
  app.b.var_dint("ONE", 1);
  app.program("P", "CYCLE_DIVIDER 3, 0\nADD_DINT N, N, ONE\nRET");
  ASSERT_EQ(app.start(), 0);
  app.cycle(7);  // counter 0, 1, 2, 0, 1, 2, 0 before the instruction
  EXPECT_EQ(app.get("N"), 3);
}

// A chart of two steps and one transition, and a program that stops it.
TEST(RunCtrl, SfcChartOverCycles) {
  RunApp app;
  for (const char* v : {"ACT1", "IN1", "DEA1", "ACT2", "IN2", "DEA2", "STATE"})
    app.b.var_dint(v);
  app.b.var_dint("ONE", 1);
  app.b.var_time("T2");
  app.b.var_bool("GO");
  app.b.var_bool("HALT");
  app.b.highest_step(2).highest_transition(1);
  app.name("S1", 1).name("S2", 2).name("T1", 1).name("CHART", 1);
  app.program("CHART", R"(
      SFC_INIT1  0, S1
      SFC_STEP   S1, a1, d1, n1
      ADD_DINT   IN1, IN1, ONE
      JMP        n1
    a1: ADD_DINT ACT1, ACT1, ONE
      JMP        n1
    d1: ADD_DINT DEA1, DEA1, ONE
    n1:
      SFC_STEP   S2, a2, d2, n2
      ADD_DINT   IN2, IN2, ONE
      JMP        n2
    a2: ADD_DINT ACT2, ACT2, ONE
      JMP        n2
    d2: ADD_DINT DEA2, DEA2, ONE
    n2:
      SFC_TRANS1 t1, T1, S1
      TRANS_SET  T1, GO
      SFC_FIRE1  T1, S1, S2
    t1:
      STEP_TIME  T2, S2
      SFC_END    []
  )", 1);
  app.program("CTRL", R"(
      PRG_STATUS STATE, CHART
      JMPF       HALT, done
      PRG_STOP   CHART
    done:
      RET)");
  ASSERT_EQ(app.start(), 0);
  EXPECT_EQ(app.prog(1)->status, 0x10);
  app.cycle();  // initial step activated
  EXPECT_EQ(app.prog(1)->status, 0x01);
  EXPECT_EQ(app.get("ACT1"), 1);
  app.cycle();
  EXPECT_EQ(app.get("IN1"), 1);
  app.set("GO", 1);
  app.cycle();  // fires: S1 to be deactivated, S2 to be activated
  app.cycle();
  EXPECT_EQ(app.get("IN1"), 2);
  EXPECT_EQ(app.get("DEA1"), 1);
  EXPECT_EQ(app.get("ACT2"), 1);
  app.cycle(2, 25);
  EXPECT_EQ(app.get("IN2"), 2);
  EXPECT_EQ(app.get("T2"), 50);
  EXPECT_EQ(app.get("STATE"), 1);
  app.set("HALT", 1);
  app.cycle();  // the chart runs its step once more, then CTRL stops it: status 0x21
  EXPECT_EQ(app.get("IN2"), 3);
  EXPECT_EQ(app.prog(1)->status, 0x21);
  app.cycle();  // the chart's last pass deactivates S2 and ends
  EXPECT_EQ(app.get("DEA2"), 1);
  EXPECT_EQ(app.get("IN2"), 3);
  EXPECT_EQ(app.prog(1)->status, 0);
  app.cycle();
  EXPECT_EQ(app.get("STATE"), 0);
  EXPECT_EQ(app.get("ACT1"), 1);  // stopped: the chart runs no more
}

// A stop issued in the same cycle as the chart's start, before its first pass: the chart
// never activates its initial step and ends in that pass.
TEST(RunCtrl, SfcChartStoppedBeforeItsFirstPass) {
  RunApp app;
  app.b.var_dint("ACT1");
  app.b.var_dint("ONE", 1);
  app.b.var_bool("HALT");
  app.b.highest_step(1).highest_transition(1);
  app.name("S1", 1).name("CHART", 2);
  app.program("CTRL", R"(
      JMPF       HALT, done
      PRG_STOP   CHART
    done:
      RET)");
  app.program("CHART", R"(
      SFC_INIT1  0, S1
      SFC_STEP   S1, a1, n1, n1
      JMP        n1
    a1: ADD_DINT ACT1, ACT1, ONE
    n1:
      SFC_END    []
  )", 1);
  ASSERT_EQ(app.start(), 0);
  ASSERT_EQ(app.prog(2)->status, 0x10);
  app.set("HALT", 1);
  app.cycle();
  EXPECT_EQ(app.prog(2)->status, 0);
  app.cycle();
  EXPECT_EQ(app.get("ACT1"), 0);
  EXPECT_EQ(app.prog(2)->status, 0);
}

// Step marks and transition breaks by number, or for every record but record 0; a
// transition that fires with its break set pauses the application and ends the pass.
TEST(RunCtrl, StepMarksAndTransitionBreaks) {
  RunApp app;
  app.b.var_bool("GO");
  app.b.var_dint("AFTER");
  app.b.var_dint("ONE", 1);
  app.b.highest_step(3).highest_transition(2);
  app.name("S1", 1).name("S2", 2).name("T1", 1);
  app.program("CHART", R"(
      STEP_MARK     0, 7
      STEP_MARK     S2, 9
      TRANS_SETBREAK 0, 1
      SFC_INIT1     0, S1
      SFC_STEP      S1, a1, d1, n1
    a1:
    d1:
    n1:
      SFC_TRANS1    t1, T1, S1
      TRANS_SET     T1, GO
      SFC_FIRE1     T1, S1, S2
    t1:
      SFC_END       []
  )", 1);
  app.program("NEXT", "ADD_DINT AFTER, AFTER, ONE\nRET");
  ASSERT_EQ(app.start(), 0);
  app.cycle();  // S1 activated
  EXPECT_EQ(app.get("AFTER"), 1);
  auto* steps = reinterpret_cast<Q7SfcStep*>(Q7DB_TableData(app.db(), Q7TB_STEPS));
  auto* trans = reinterpret_cast<Q7SfcTransition*>(Q7DB_TableData(app.db(), Q7TB_TRANS));
  EXPECT_EQ(steps[0].mark, 0);
  EXPECT_EQ(steps[1].mark, 7);
  EXPECT_EQ(steps[2].mark, 9);
  EXPECT_EQ(steps[3].mark, 7);
  EXPECT_EQ(trans[0].breakFlag, 0);
  EXPECT_EQ(trans[1].breakFlag, 1);
  EXPECT_EQ(trans[2].breakFlag, 1);
  app.set("GO", 1);
  app.cycle();  // T1 fires and breaks: NEXT does not run
  EXPECT_EQ(steps[2].state, Q7SFC_TO_ACTIVATE);
  EXPECT_EQ(app.get("AFTER"), 1);
  EXPECT_FALSE(app.st()->flags & (Q7ST_RUNNING | Q7ST_STEP));
  EXPECT_TRUE(app.errors().empty());
}

// Step points and breakpoints driven by the workstation's immediate code.
TEST(RunCtrl, BreakpointPausesAndOneCycleResumes) {
  RunApp app;
  app.b.var_dint("A");
  app.b.var_dint("B");
  app.b.var_dint("C");
  app.b.var_dint("ONE", 1);
  const char* text = R"(
      ADD_DINT A, A, ONE
    sp:
      STEP_POINT 0
      ADD_DINT B, B, ONE
      RET)";
  app.name("SP", app.label(text, "sp"));
  app.program("P", text);
  app.program("Q", "ADD_DINT C, C, ONE\nRET");
  ASSERT_EQ(app.start(), 0);
  app.immediate("SET_BREAKPOINT 1, SP, 1");
  app.cycle();  // the request runs at the end of the cycle
  EXPECT_TRUE(app.st()->flags & Q7ST_BREAKPOINTS);
  app.cycle();  // pauses at the step point; Q does not run
  EXPECT_EQ(app.get("A"), 2);
  EXPECT_EQ(app.get("B"), 1);
  EXPECT_EQ(app.get("C"), 1);
  EXPECT_EQ(app.st()->paused_program, 1);
  EXPECT_EQ(app.st()->debug_pos1, app.label(text, "sp"));
  EXPECT_FALSE(app.st()->flags & Q7ST_RUNNING);
  EXPECT_TRUE(app.st()->flags & Q7ST_STEP);
  app.cycle(2);  // paused: nothing runs
  EXPECT_EQ(app.get("B"), 1);
  EXPECT_EQ(app.get("C"), 1);
  app.immediate("SET_BREAKPOINT 0, 0, 0\nONE_CYCLE");
  app.cycle();  // requests taken at the end of this cycle
  app.cycle();  // one pass: P resumes behind the step point, Q runs
  EXPECT_EQ(app.get("A"), 2);
  EXPECT_EQ(app.get("B"), 2);
  EXPECT_EQ(app.get("C"), 2);
  app.cycle();
  EXPECT_EQ(app.get("C"), 2);
  app.immediate("RUN");
  app.cycle(2);
  EXPECT_EQ(app.get("A"), 3);
  EXPECT_EQ(app.get("C"), 3);
  EXPECT_EQ(app.runState(), Q7ST_RUNNING);
}

// ---- block calls through the registry ------------------------------------------------------

void* g_seen_instance = reinterpret_cast<void*>(1);

// Class "CNT": 4 bytes of instance data counting its calls, copied to the first argument.
uint32_t counter_block(int cmd, Q7Database* db, void*, void* inst, const uint16_t* args,
                       const uint16_t*) {
  if (cmd == Q7FB_INSTANCE_SIZE) return 4;
  if (cmd != Q7FB_RUN) return 0;
  g_seen_instance = inst;
  if (!inst) return 0;
  uint32_t n;
  std::memcpy(&n, inst, 4);
  ++n;
  std::memcpy(inst, &n, 4);
  uint16_t out;
  std::memcpy(&out, args, 2);
  if (void* p = Q7DB_GetVarPtrAndLock(db, Q7T_DINT, out, nullptr, nullptr)) std::memcpy(p, &n, 4);
  return 0;
}
int one_first(int* i) { *i = 0; return 1; }
int one_next(int*) { return 0; }
const char* one_name(int i) { return i == 0 ? "CNT" : nullptr; }
Q7FbHandler one_handler(int i) { return i == 0 ? counter_block : nullptr; }
const Q7FbSource kOneBlock = {nullptr, one_first, one_next, one_name, one_handler, nullptr};

struct MakerGuard {
  MakerGuard() { Q7Fb_SetSource(Q7FB_SRC_MAKER, &kOneBlock); }
  ~MakerGuard() { Q7Fb_SetSource(Q7FB_SRC_MAKER, nullptr); }
};

TEST(RunCtrl, BlockCallsGetOnlyDataInsideTheirTables) {
  MakerGuard maker;
  RunApp app;
  app.b.var_dint("OUT");
  ASSERT_EQ(app.b.block("CNT", "C1"), 1);
  app.program("P", "CALL_FB C1, [OUT]\nRET");
  ASSERT_EQ(app.start(), 0);
  app.cycle(3);
  EXPECT_EQ(app.get("OUT"), 3);
  EXPECT_TRUE(app.errors().empty());

  // An instance record whose data offset names the status record (a damaged "\q7.hot"):
  // the block is called without data instead of writing over the status.
  Q7FbInstance* e = Q7Fb_GetInstance(app.db(), 1);
  ASSERT_NE(e, nullptr);
  e->instance_data = Q7DB_ToOffset(app.db(), app.st());
  Q7AppStatus before = *app.st();
  app.cycle();
  EXPECT_EQ(g_seen_instance, nullptr);
  EXPECT_EQ(app.get("OUT"), 3);
  EXPECT_EQ(app.st()->flags, before.flags);
  EXPECT_EQ(std::memcmp(app.st()->name, before.name, sizeof before.name), 0);
}

// ---- hostile code --------------------------------------------------------------------------

struct BadCase {
  const char* what;
  std::vector<uint16_t> words;  // used when text is null
  const char* text;
  uint16_t code, argument;
};

TEST(RunCtrl, HostileCodeStopsTheApplicationWithItsError) {
  const BadCase cases[] = {
      {"opcode 0", {0}, nullptr, Q7E_BAD_OPCODE, 0},
      {"number not implemented", {15, OP_RET}, nullptr, Q7E_BAD_OPCODE, 15},
      {"number above the table", {600, OP_RET}, nullptr, Q7E_BAD_OPCODE, 600},
      {"operand beyond its table", {}, "ADD_DINT X, X, 900\nRET", Q7E_BAD_OPCODE, OP_ADD_DINT},
      {"absolute jump outside", {}, "JMPA 200\nRET", Q7E_BAD_OPCODE, OP_JMPA},
      {"odd jump target", {}, "JMPA 3\nRET", Q7E_BAD_OPCODE, OP_JMPA},
      {"relative jump before the start", {}, "JMP -100\nRET", Q7E_BAD_OPCODE, OP_JMP},
      {"code running off its end", {}, "ADD_DINT X, X, X", Q7E_BAD_OPCODE, OP_ADD_DINT},
      {"count past the end", {OP_CALL_STF, 1, 40, 1}, nullptr, Q7E_BAD_OPCODE, OP_CALL_STF},
      {"missing C function", {}, "CALL_CFUNC 3, [X], 0\nRET", Q7E_BAD_OPCODE, OP_CALL_CFUNC},
      {"missing block instance", {}, "CALL_FB 2, [X]\nRET", Q7E_BAD_OPCODE, OP_CALL_FB},
      {"missing program", {}, "CALL_PROGRAM 9\nRET", Q7E_BAD_OPCODE, OP_CALL_PROGRAM},
      {"call-stack overflow", {}, "CALL_PROGRAM 1\nRET", Q7E_CALL_DEPTH, 1},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RunApp app;
    app.b.var_dint("X", 4);
    app.b.var_dint("Y", 1);
    if (c.text) app.program("P", c.text);
    else app.b.program("P", c.words);
    app.program("Q", "MOVE_DINT Y, X\nRET");
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    auto errs = app.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].code, c.code);
    EXPECT_EQ(errs[0].argument, c.argument);
    EXPECT_EQ(errs[0].value & 0xFFFF, 1u);  // raised in program 1
    EXPECT_TRUE(app.stopped());
    EXPECT_EQ(app.get("Y"), 1);  // the pass ended: Q did not run
    EXPECT_EQ(app.get("X"), 4);
    app.cycle();
    EXPECT_TRUE(app.errors().empty());
  }
}

// Unknown instructions in the immediate code are refused without stopping the application.
TEST(RunCtrl, HostileImmediateCodeKeepsTheApplicationRunning) {
  RunApp app;
  app.b.var_dint("X");
  app.b.var_dint("ONE", 1);
  app.program("P", "ADD_DINT X, X, ONE\nRET");
  ASSERT_EQ(app.start(), 0);
  app.immediate("NOP\nCONST_32 X, 100");
  app.cycle();
  EXPECT_EQ(app.get("X"), 100);
  uint8_t* buf = Q7DB_TableData(app.db(), Q7TB_IMMEDIATE);
  const uint16_t bad[] = {OP_NOP, 15, OP_RET};
  std::memcpy(buf, bad, sizeof bad);
  app.st()->immediate_length = 4;
  app.cycle();
  auto errs = app.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, Q7E_BAD_OPCODE);
  EXPECT_EQ(errs[0].argument, 15);
  EXPECT_EQ(errs[0].value, 4u << 16);  // byte 4 of program 0
  app.cycle();
  EXPECT_EQ(app.get("X"), 102);
  EXPECT_EQ(app.runState(), Q7ST_RUNNING);
}

}  // namespace

// Random instruction streams (every listed number, small operands and now and then a wild
// one) never crash and never write outside the database: each run ends in its result or in a
// run-time error. Jumps only go forward and the guarded loop is left out, so that every run
// ends (a program that loops for ever is the watchdog's business, not the interpreter's).
// Meant to be run under the sanitizers as well.
void RandomCode(std::mt19937& rng, std::vector<uint16_t>& w, size_t words, uint32_t small = 7) {
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  while (w.size() < words) {
    const Q7OpInfo& op = kQ7OpInfo[pick(uint32_t(kQ7OpCount))];
    if (op.number == OP_CASE || op.number == OP_LOOP_BACK) continue;
    w.push_back(op.number);
    for (const char* c = op.shape; *c; ++c) {
      uint32_t here = uint32_t(w.size() * 2);
      switch (*c) {
        case 'r': w.push_back(uint16_t(2 * pick(6))); break;
        case 'a': w.push_back(uint16_t(here + 2 + 2 * pick(6))); break;
        default:
          for (unsigned k = 0; k < Q7OpShapeWords(*c); ++k)
            w.push_back(uint16_t(pick(16) == 0 ? rng() : pick(small)));
      }
    }
  }
}

// Six variables of each kind (tables of 7 elements), a raw area, steps, transitions, timers.
void RandomVariables(std::mt19937& rng, RunApp& app) {
  app.b.raw(32);
  for (int i = 0; i < 6; ++i) {
    app.b.var_dint("D" + std::to_string(i), int32_t(rng() % 40) - 8);
    app.b.var_bool("B" + std::to_string(i), rng() % 2 != 0);
    app.b.var_int("I" + std::to_string(i));
    app.b.var_lint("L" + std::to_string(i));
    app.b.var_time("T" + std::to_string(i));
    app.b.var_string("S" + std::to_string(i), 6);
  }
  app.b.highest_step(3).highest_transition(3).highest_timer(3);
}

TEST(RunCtrl, RandomCodeStaysInsideTheDatabase) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    RunApp app;
    RandomVariables(rng, app);
    for (int p = 0; p < 2; ++p) {
      std::vector<uint16_t> w;
      RandomCode(rng, w, 48);
      w.push_back(OP_RET);
      app.b.program("P" + std::to_string(p), w, uint16_t(p));
    }
    ASSERT_EQ(app.start(), 0);
    app.cycle(3);
    std::vector<uint16_t> imm;
    RandomCode(rng, imm, 32);
    app.immediate("NOP");
    ASSERT_LE(imm.size() * 2 + 2, Q7DB_TableBytes(app.db(), Q7TB_IMMEDIATE));
    imm.push_back(OP_RET);
    std::memcpy(Q7DB_TableData(app.db(), Q7TB_IMMEDIATE), imm.data(), imm.size() * 2);
    app.st()->immediate_length = uint16_t(imm.size() * 2 - 2);
    app.cycle(2);
    app.errors();
  }
}

namespace {
// The variable, SFC, program and call-stack tables, the error queue and the status record.
std::vector<uint8_t> observable(RunApp& app) {
  std::vector<uint8_t> out;
  for (int id : {Q7TB_STATUS, Q7TB_ERRORS, Q7TB_PROGRAMS, Q7TB_LOCKS, Q7TB_VAR8, Q7TB_VAR16,
                 Q7TB_VAR32, Q7TB_VAR64, Q7TB_TIME, Q7TB_TIMERS, Q7TB_STRBUF, Q7TB_STEPS,
                 Q7TB_TRANS, Q7TB_CALLSTACK, Q7TB_RAW}) {
    const uint8_t* p = Q7DB_TableData(app.db(), id);
    if (p) out.insert(out.end(), p, p + Q7DB_TableBytes(app.db(), id));
    out.push_back(uint8_t(app.db()->tables[id].used));
  }
  return out;
}
}  // namespace

// Verified code does exactly what the code as given does: the same random programs and
// immediate code (jumps into the middle of instructions, indexes at and past their tables'
// sizes, lengths past the end among them) leave the same state, cycle by cycle, with and
// without the verifier.
TEST(RunCtrl, VerifiedCodeBehavesAsTheCodeAsGiven) {
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> state[2];
    for (int verified = 0; verified < 2; ++verified) {
      std::mt19937 rng(7000 + round);
      Q7VM_UseVerifiedCode(verified != 0);
      RunApp app;
      RandomVariables(rng, app);
      for (int p = 0; p < 3; ++p) {
        std::vector<uint16_t> w;
        RandomCode(rng, w, 40, 9);  // tables of 7 elements: indexes 0..8
        w.push_back(OP_RET);
        app.b.program("P" + std::to_string(p), w, uint16_t(p == 2));
      }
      ASSERT_EQ(app.start(), 0);
      std::vector<uint16_t> imm;
      RandomCode(rng, imm, 32, 9);
      imm.push_back(OP_RET);
      for (int c = 0; c < 6; ++c) {
        if (c == 4) {
          // The application may have stopped: the immediate code runs all the same.
          uint8_t* buf = Q7DB_TableData(app.db(), Q7TB_IMMEDIATE);
          ASSERT_NE(buf, nullptr);
          ASSERT_LE(imm.size() * 2, Q7DB_TableBytes(app.db(), Q7TB_IMMEDIATE));
          std::memcpy(buf, imm.data(), imm.size() * 2);
          app.st()->immediate_length = uint16_t(imm.size() * 2 - 2);
        }
        app.cycle();
        std::vector<uint8_t> s = observable(app);
        state[verified].insert(state[verified].end(), s.begin(), s.end());
      }
    }
    Q7VM_UseVerifiedCode(true);
    ASSERT_EQ(state[0], state[1]);
  }
}

// A run may start the short way (an outermost run from a program's start, its verified copy
// at hand) or the general way (a wait to resume, a saved call chain, a relink, a program
// record that names other code): cycle by cycle, with waits at the top and inside a called
// program released now and then, a relink, two programs' code swapped in their records, and
// then one program's code size cut short, verified code leaves the same state as the
// code run as given.
TEST(RunCtrl, EveryWayARunStartsLeavesTheSameState) {
  std::vector<uint8_t> state[2];
  for (int verified = 0; verified < 2; ++verified) {
    Q7VM_UseVerifiedCode(verified != 0);
    std::mt19937 rng(99);
    RunApp app;
    for (const char* v : {"A", "B", "C", "W", "T"}) app.b.var_dint(v);
    app.b.var_dint("ONE", 1);
    app.b.var_dint("TWO", 2);
    app.b.var_bool("GO");
    app.b.var_bool("TOP");
    app.name("SUB", 2);
    app.program("OTHER", "ADD_DINT C, C, ONE\nRET");
    ASSERT_EQ(app.program("SUB", "WAIT_MARK\nWAIT GO\nADD_DINT W, W, ONE\nRET", 2), 2);
    app.program("MAIN", "ADD_DINT A, A, ONE\nCALL_PROGRAM SUB\nADD_DINT B, B, ONE\nRET");
    app.program("TOPWAIT", "ADD_DINT T, T, TWO\nWAIT_MARK\nWAIT TOP\nADD_DINT T, T, ONE\nRET");
    app.program("PLUS", "ADD_DINT B, B, TWO\nADD_DINT C, C, TWO\nRET");
    ASSERT_EQ(app.start(), 0);
    for (int c = 0; c < 60; ++c) {
      app.set("GO", rng() % 3 == 0);
      app.set("TOP", rng() % 2);
      if (c == 10) Q7DB_LinkTables(app.db());
      if (c == 20) std::swap(app.prog(1)->code, app.prog(5)->code),
                   std::swap(app.prog(1)->code_size, app.prog(5)->code_size);
      if (c == 40) {
        EXPECT_FALSE(app.stopped());
        app.prog(5)->code_size -= 2;  // its RET cut off: the addition runs past the end
      }
      app.cycle();
      std::vector<uint8_t> s = observable(app);
      state[verified].insert(state[verified].end(), s.begin(), s.end());
    }
    auto errors = app.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, Q7E_BAD_OPCODE);
    EXPECT_TRUE(app.stopped());
  }
  Q7VM_UseVerifiedCode(true);
  EXPECT_EQ(state[0], state[1]);
}

// A stop asked while a program runs on reaches it at its next backward jump or call, in
// verified code and in code run as given: the run ends with the stop's error queued (value:
// the instruction's position and the program) and the application stopped. Forward jumps
// and the instructions between them go on as before.
TEST(RunCtrl, AStopReachesAProgramAtItsNextJumpBackOrCall) {
  struct Case {
    const char* what;
    const char* text;
    uint32_t at;  // byte offset of the instruction that sees the stop
  } cases[] = {
      {"relative jump", "ADD_DINT X, X, ONE\nspin: JMP spin\nRET", 8},
      {"conditional jump", "ADD_DINT X, X, ONE\nspin: JMPT ON, spin\nRET", 8},
      {"absolute jump", "ADD_DINT X, X, ONE\nspin: JMPA spin\nRET", 8},
      {"absolute conditional", "ADD_DINT X, X, ONE\nspin: JMPAF OFF, spin\nRET", 8},
      {"absolute on equal", "ADD_DINT X, X, ONE\nspin: JMPA_EQ spin, Z, Z\nRET", 8},
      {"case table", "ADD_DINT X, X, ONE\nspin: CASE Z, [spin]\nRET", 8},
      {"loop guard", "ADD_DINT X, X, ONE\nLOOP_START\nLOOP_BACK N\nRET", 10},
      {"program call", "ADD_DINT X, X, ONE\nCALL_PROGRAM SUB\nRET", 8},
  };
  for (int verified = 0; verified < 2; ++verified) {
    Q7VM_UseVerifiedCode(verified != 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (verified ? ", verified" : ", as given"));
      RunApp app;
      app.b.var_dint("X");
      app.b.var_dint("Z");
      app.b.var_dint("N", 5);
      app.b.var_dint("ONE", 1);
      app.b.var_bool("ON", true);
      app.b.var_bool("OFF", false);
      app.name("SUB", 2);
      app.program("MAIN", c.text);
      app.program("SUB", "RET");
      ASSERT_EQ(app.start(), 0);
      Q7VM_SetStopRequest(true);
      app.cycle();
      Q7VM_SetStopRequest(false);
      EXPECT_EQ(app.get("X"), 1);
      EXPECT_TRUE(app.stopped());
      auto errors = app.errors();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, Q7E_STOPPED_RUNNING);
      EXPECT_EQ(errors[0].value, (c.at + 2) << 16 | 1);
    }
    // Forward jumps alone end the pass as before, asked to stop or not.
    RunApp app;
    app.b.var_dint("X");
    app.b.var_dint("ONE", 1);
    app.b.var_bool("ON", true);
    app.program("MAIN", "JMPT ON, over\nRET\nover: ADD_DINT X, X, ONE\nJMPA end\nRET\nend: RET");
    ASSERT_EQ(app.start(), 0);
    Q7VM_SetStopRequest(true);
    app.cycle();
    Q7VM_SetStopRequest(false);
    EXPECT_EQ(app.get("X"), 1);
    EXPECT_FALSE(app.stopped());
    EXPECT_TRUE(app.errors().empty());
  }
  Q7VM_UseVerifiedCode(true);
}

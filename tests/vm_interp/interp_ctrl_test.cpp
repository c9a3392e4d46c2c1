// Fetch loop, errors, control flow, calls, waits, step points, SFC and debugger instructions.
#include <gtest/gtest.h>

#include <set>

#include "core/vm/q7_interp_impl.h"
#include "core/vm/q7_stf_entry.h"
#include "shell/main/start_routes.h"
#include "tests/vm_interp/vm_fixture.h"


namespace {

constexpr int V8 = Q7TB_VAR8, V32 = Q7TB_VAR32;
uint16_t runState(VmFixture& fx) { return fx.st()->flags & Q7ST_RUNSTATE_MASK; }

TEST(InterpLoop, ErrorEightSetIsExactlyTheUnimplementedNumbers) {
  // Ranges of numbers the instruction set leaves unimplemented.
  const int unimpl[][2] = {{15, 18},   {23, 26},   {49, 54},   {69, 106},  {108, 109},
                           {122, 125}, {130, 133}, {156, 160}, {170, 186}, {191, 192},
                           {194, 195}, {198, 199}, {201, 202}, {206, 206}, {210, 233},
                           {235, 255}, {298, 299}, {302, 303}, {330, 331}, {334, 335},
                           {358, 359}, {362, 363}, {386, 387}, {390, 391}, {424, 479},
                           {512, 512}, {516, 516}, {520, 520}, {524, 524}, {556, 563}};
  std::set<int> refused = {0};
  for (auto& r : unimpl)
    for (int n = r[0]; n <= r[1]; ++n) refused.insert(n);
  std::set<int> listed;
  for (const Q7OpInfo& i : kQ7OpInfo) {
    EXPECT_TRUE(listed.insert(i.number).second) << "listed twice: " << i.number;
    EXPECT_GE(i.number, 1);
    EXPECT_LE(i.number, Q7_OPCODE_MAX);
  }
  for (int n = 0; n <= Q7_OPCODE_MAX; ++n)
    EXPECT_NE(refused.count(n), listed.count(n)) << "number " << n;
}

TEST(InterpLoop, UnimplementedNumbersStopProgramsButNotImmediateCode) {
  for (uint16_t op : {uint16_t(0), uint16_t(15), uint16_t(300), uint16_t(568), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(op);
    VmFixture fx;
    Q7Asm a;
    a.op("NOP").op("NOP1", "5").word(op).op("RET");
    fx.programWords(3, a.finish());
    EXPECT_EQ(fx.run(3), 0);
    auto errs = fx.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].code, 8);
    EXPECT_EQ(errs[0].argument, op);
    EXPECT_EQ(errs[0].value, (8u << 16) | 3u);  // opcode at byte 6, its operand word at 8
    EXPECT_EQ(runState(fx), Q7ST_STOPPED);
    EXPECT_TRUE(fx.st()->flags & 0x8400);        // other bits kept

    VmFixture im;
    EXPECT_EQ(im.immediateWords({OP_NOP, op}), 0);
    errs = im.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].value, 4u << 16);
    EXPECT_EQ(runState(im), Q7ST_RUNNING);
  }
}

TEST(InterpLoop, ImmediateBufferWithOnlyRetEnds) {
  VmFixture fx;
  EXPECT_EQ(fx.immediateWords({}), 1);
  EXPECT_TRUE(fx.errors().empty());
}

TEST(InterpLoop, CodeThatLeavesItsProgramIsRefused) {
  struct { const char* name; const char* code; } cases[] = {
      {"runs off the end", "NOP\nNOP"},
      {"operands past the end", "NOP\nCONST_32 1, 5"},
      {"relative jump before the start", "JMP -6\nRET"},
      {"absolute jump past the end", "JMPA 400\nRET"},
      {"odd jump target", "JMPA 1\nRET"},
      {"variable beyond its table", "MOVE_DINT 64, 1\nRET"},
      {"count beyond the code", "CALL_STF 3, [1, 2]"},
      {"call of a program that is not there", "CALL_PROGRAM 7\nRET"},
      {"call of a missing instance", "CALL_FB 3, [1]\nRET"},
      {"call of a missing C function", "CALL_CFUNC 2, [1], 0\nRET"},
      {"SFC step beyond its table", "SFC_STEP 9, 0, 0, 0\nRET"},
      {"program number beyond the table", "PRG_START 9\nRET"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VmFixture fx;
    std::vector<uint16_t> w = Q7Asm().code(c.code).finish();
    ASSERT_FALSE(w.empty());
    if (std::string(c.name) == "count beyond the code") w.resize(w.size() - 1);
    fx.programWords(1, w);
    EXPECT_EQ(fx.run(1), 0);
    auto errs = fx.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].code, 8);
    EXPECT_EQ(runState(fx), Q7ST_STOPPED);
  }
}

TEST(InterpFlow, LoopWithConditionalJumpAndCase) {
  VmFixture fx;
  fx.names = {{"i", 1}, {"sum", 2}, {"one", 3}, {"ten", 4}, {"done", 1}, {"k", 5}, {"r", 6}};
  fx.set<int32_t>(V32, 3, 1);
  fx.set<int32_t>(V32, 4, 10);
  fx.program(1, R"(
      CONST_32 i, 0
      CONST_32 sum, 0
    loop:
      ADD_DINT i, i, one
      ADD_DINT sum, sum, i
      GE_DINT done, i, ten
      JMPF done, loop
      CASE k, [c0, c1]
      CONST_32 r, 99          ; selector out of range
      JMPA end
    c0:
      CONST_32 r, 100
      JMPA end
    c1:
      CONST_32 r, 101
    end:
      RET)");
  for (auto [k, want] : {std::pair{0, 100}, {1, 101}, {2, 99}, {-1, 99}, {65536, 100}}) {
    fx.set<int32_t>(V32, 5, k);
    ASSERT_EQ(fx.run(1), 1);
    EXPECT_EQ(fx.i32(2), 55);
    EXPECT_EQ(fx.i32(6), want) << "selector " << k;
  }
}

TEST(InterpFlow, RangeCheck) {
  VmFixture fx;
  fx.names = {{"v", 7}};
  fx.program(1, "RANGE_CHECK v, 0, 65535\nRET");
  for (int32_t v : {0, 65535, -1, 65536}) {
    fx.st()->flags = Q7ST_INITIAL | Q7ST_RUNNING;
    fx.set<int32_t>(V32, 7, v);
    bool ok = v >= 0 && v <= 65535;
    EXPECT_EQ(fx.run(1), ok ? 1 : 0) << v;
    auto errs = fx.errors();
    if (ok) {
      EXPECT_TRUE(errs.empty());
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].code, 32);
      EXPECT_EQ(errs[0].argument, 7);
      EXPECT_EQ(errs[0].value, (2u << 16) | 1u);
      EXPECT_EQ(runState(fx), Q7ST_STOPPED);
    }
  }
}

TEST(InterpFlow, LoopGuardFallsThroughOnTheMillionthArrival) {
  VmFixture fx;
  fx.names = {{"n", 1}, {"one", 2}, {"g", 3}};
  fx.set<int32_t>(V32, 2, 1);
  fx.set<int32_t>(V32, 3, 77);
  fx.program(1, R"(
      LOOP_START
      ADD_DINT n, n, one
      LOOP_BACK g
      RET)");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(1), 1000000);
  EXPECT_EQ(fx.i32(3), 0);
  // Without a LOOP_START in the run the guard has nothing to count: it falls through.
  fx.set<int32_t>(V32, 3, 5);
  fx.program(1, "ADD_DINT n, n, one\nLOOP_BACK g\nRET");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(3), 0);
}

TEST(InterpFlow, CycleDivider) {
  VmFixture fx;
  fx.names = {{"n", 1}, {"one", 2}};
  fx.set<int32_t>(V32, 2, 1);
  fx.program(1, "CYCLE_DIVIDER 3, 0\nADD_DINT n, n, one\nRET");
  std::vector<int32_t> seen;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(fx.run(1), 1);
    seen.push_back(fx.i32(1));
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 1, 1, 2, 2, 2}));
  fx.program(2, "CYCLE_DIVIDER 1, 5\nADD_DINT n, n, one\nRET");
  ASSERT_EQ(fx.run(2), 1);
  EXPECT_EQ(fx.i32(1), 3);
}

// Program p calls p + 1 up to program 5, each adding one first.
void chain(VmFixture& fx) {
  fx.names = {{"n", 1}, {"one", 2}};
  fx.set<int32_t>(V32, 2, 1);
  for (uint16_t p = 1; p <= 4; ++p)
    fx.program(p, "ADD_DINT n, n, one\nCALL_PROGRAM " + std::to_string(p + 1) + "\nRET");
  fx.program(5, "ADD_DINT n, n, one\nRET");
}

TEST(InterpCalls, CallsUpToTheDepthLimitAndOneBeyond) {
  VmSizes s;
  s.callDepth = 5;  // chains of up to 5 levels
  VmFixture ok(s);
  chain(ok);
  EXPECT_EQ(ok.run(1), 1);
  EXPECT_EQ(ok.i32(1), 5);
  EXPECT_EQ(ok.depth(), 0);
  EXPECT_TRUE(ok.errors().empty());

  s.callDepth = 4;  // the fourth call would need a fifth level
  VmFixture fx(s);
  chain(fx);
  Q7CallFrame* cs = fx.frames();
  cs[4] = {0xAAAA, 0xBBBB};  // first entry of program 1's own slice
  EXPECT_EQ(fx.run(1), 0);
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 38);
  EXPECT_EQ(errs[0].argument, 5);
  EXPECT_EQ(errs[0].value, (10u << 16) | 4u);  // in program 4, CALL_PROGRAM at byte 8
  EXPECT_EQ(runState(fx), Q7ST_STOPPED);
  EXPECT_EQ(fx.i32(1), 4);
  EXPECT_EQ(fx.depth(), 3);
  // The call stack reads back as the chain: {program, resume offset} per level.
  EXPECT_EQ(cs[0].program, 1);
  EXPECT_EQ(cs[0].resume, 12);
  EXPECT_EQ(cs[1].program, 2);
  EXPECT_EQ(cs[2].program, 3);
  EXPECT_EQ(cs[3].program, 4);
  EXPECT_EQ(cs[4].program, 0xAAAA);
  EXPECT_EQ(cs[4].resume, 0xBBBB);
}

TEST(InterpCalls, WaitInsideACalledProgramResumesThere) {
  VmFixture fx;
  fx.names = {{"go", 1}, {"a", 1}, {"b", 2}, {"c", 3}, {"one", 4}};
  fx.set<int32_t>(V32, 4, 1);
  fx.program(1, "ADD_DINT a, a, one\nCALL_PROGRAM 2\nADD_DINT c, c, one\nRET");
  fx.program(2, "WAIT_MARK\nWAIT go\nADD_DINT b, b, one\nRET");
  fx.program(3, "ADD_DINT c, c, one\nCALL_PROGRAM 2\nRET");
  ASSERT_EQ(fx.run(1), 1);  // waits in program 2
  EXPECT_EQ(fx.i32(1), 1);
  EXPECT_EQ(fx.prog(1)->saved_calls, 2);  // the chain went to program 1's slice
  EXPECT_EQ(fx.frames()[4].program, 1);
  EXPECT_EQ(fx.frames()[5].program, 2);
  fx.depth() = 0;  // as the executor does before the next program
  // Another program runs in between with an empty call stack.
  fx.set<uint8_t>(V8, 1, 1);
  ASSERT_EQ(fx.run(3), 1);
  EXPECT_EQ(fx.i32(2), 1);
  EXPECT_EQ(fx.i32(3), 1);
  fx.set<uint8_t>(V8, 1, 1);
  // Next cycle: program 1 resumes inside program 2 at its WAIT_MARK, then returns to 1.
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(1), 1);  // not run again from its start
  EXPECT_EQ(fx.i32(2), 2);
  EXPECT_EQ(fx.i32(3), 2);
  EXPECT_EQ(fx.depth(), 0);
}

TEST(InterpDebug, StepPointsPauseAndResume) {
  VmFixture fx;
  fx.names = {{"n", 1}, {"one", 2}};
  fx.set<int32_t>(V32, 2, 1);
  fx.program(2, R"(
      ADD_DINT n, n, one
      STEP_POINT 11
      STEP_POINT 12
      STEP_POINT 13
      ADD_DINT n, n, one
      STEP_POINT 14
      ADD_DINT n, n, one
      RET)");
  fx.st()->flags |= Q7ST_STEP;
  ASSERT_EQ(fx.run(2), 0);
  EXPECT_EQ(fx.i32(1), 1);
  EXPECT_EQ(fx.st()->flags & (Q7ST_RUNNING | Q7ST_STEP | Q7ST_ONE_CYCLE), Q7ST_STEP | Q7ST_ONE_CYCLE);
  EXPECT_EQ(fx.st()->paused_program, 2);
  EXPECT_EQ(fx.st()->debug_pos1, 8);
  EXPECT_EQ(fx.prog(2)->saved_position, 10u);  // behind the run of three step points
  ASSERT_EQ(fx.run(2), 0);                      // one step: to the next step point
  EXPECT_EQ(fx.i32(1), 2);
  EXPECT_EQ(fx.st()->debug_pos1, 28);
  fx.st()->flags = uint16_t((fx.st()->flags & ~Q7ST_STEP) | Q7ST_RUNNING);
  ASSERT_EQ(fx.run(2), 1);
  EXPECT_EQ(fx.i32(1), 3);
  EXPECT_EQ(fx.st()->paused_program, 0);

  // A breakpoint set by the immediate code pauses at its position; a trace point queues
  // error 68 and goes on.
  ASSERT_EQ(fx.immediate("SET_BREAKPOINT 2, 28, 1\nSET_BREAKPOINT 65535, 11, 3"), 1);
  EXPECT_TRUE(fx.st()->flags & Q7ST_BREAKPOINTS);
  ASSERT_EQ(fx.run(2), 0);
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 68);
  EXPECT_EQ(errs[0].value, (11u << 16) | 0xFFFF);
  EXPECT_EQ(fx.st()->debug_pos1, 28);
  ASSERT_EQ(fx.immediate("SET_BREAKPOINT 0, 0, 0\nRUN"), 1);
  EXPECT_FALSE(fx.st()->flags & Q7ST_BREAKPOINTS);
  ASSERT_EQ(fx.run(2), 1);
}

TEST(InterpDebug, StatusInstructions) {
  VmFixture fx;
  ASSERT_EQ(fx.immediate("PAUSE"), 1);
  EXPECT_EQ(fx.st()->flags & 0x0109, 0);
  ASSERT_EQ(fx.immediate("STEP_MODE"), 1);
  EXPECT_EQ(fx.st()->flags & 0x0109, 0x0108);
  ASSERT_EQ(fx.immediate("ONE_CYCLE"), 1);
  EXPECT_EQ(fx.st()->flags & 0x0109, 0x0100);
  fx.st()->flags |= Q7ST_STOPPED;
  ASSERT_EQ(fx.immediate("RUN\nSET_PERIOD 0x12345"), 1);
  EXPECT_EQ(fx.st()->flags & 0x010B, 0x0101);
  EXPECT_EQ(fx.st()->period_us, 0x12345u);
  ASSERT_EQ(fx.immediate("STEP_MODE"), 1);  // running: no step mode
  EXPECT_FALSE(fx.st()->flags & Q7ST_STEP);
}

TEST(InterpControl, ProgramStartSuspendStopStatus) {
  VmFixture fx;
  fx.names = {{"r", 1}};
  fx.program(3, "RET");
  fx.program(4, "RET", 1);
  struct { const char* code; uint16_t before, kind, after; int32_t status; } cases[] = {
      {"PRG_START 3", 0, 0, 0x01, 1},  {"PRG_START 4", 0, 1, 0x10, 0},
      {"PRG_SUSPEND 3", 0x01, 0, 0x03, 2}, {"PRG_SUSPEND 4", 0x10, 1, 0x10, 0},
      {"PRG_RESUME 3", 0x03, 0, 0x01, 1}, {"PRG_STOP 3", 0x03, 0, 0x00, 0},
      {"PRG_STOP 4", 0x01, 1, 0x21, 0},   {"PRG_START 3", 0x01, 0, 0x01, 1},
      // A chart waiting for its first pass is stopped too; a stopped program is left alone.
      {"PRG_STOP 4", 0x10, 1, 0x30, 0},   {"PRG_STOP 4", 0x00, 1, 0x00, 0},
      {"PRG_STOP 3", 0x00, 0, 0x00, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    uint16_t p = c.code[std::string(c.code).size() - 1] - '0';
    fx.prog(p)->status = c.before;
    fx.prog(p)->kind = c.kind;
    fx.program(1, std::string(c.code) + "\nPRG_STATUS r, " + std::to_string(p) + "\nRET");
    ASSERT_EQ(fx.run(1), 1);
    EXPECT_EQ(fx.prog(p)->status, c.after);
    EXPECT_EQ(fx.i32(1), c.status);
  }
}

// A chart of three steps in a ring: S1 -(T1: a)-> S2 -(T2: b)-> S3 -(T3)-> S1, each step
// counting its activations, actions and deactivations.
const char* kChart = R"(
      SFC_INIT1 0, 1
      SFC_STEP 1, act1, deact1, skip1
      ADD_DINT n1, n1, one
      JMPA skip1
    act1:
      ADD_DINT on1, on1, one
      JMPA skip1
    deact1:
      ADD_DINT off1, off1, one
    skip1:
      SFC_STEP 2, act2, skip2, skip2
      ADD_DINT n2, n2, one
      JMPA skip2
    act2:
      ADD_DINT on2, on2, one
    skip2:
      SFC_STEP 3, skip3, skip3, skip3
    skip3:
      SFC_TRANS1 t1no, 1, 1
      TRANS_SET 1, a
    t1no:
      SFC_FIRE1 1, 1, 2
      SFC_TRANS1 t2no, 2, 2
      TRANS_SET 2, b
    t2no:
      SFC_FIRE1 2, 2, 3
      SFC_TRANS t3no, 3, [3]
    t3no:
      SFC_DEACTIVATE 3, [3]
      SFC_ACTIVATE 3, [1]
      SFC_END [])";

TEST(InterpSfc, ChartRunsThroughItsSequence) {
  VmFixture fx;
  fx.names = {{"a", 1}, {"b", 2}, {"one", 1}, {"n1", 2}, {"on1", 3}, {"off1", 4},
              {"n2", 5}, {"on2", 6}};
  fx.set<int32_t>(V32, 1, 1);
  fx.program(1, kChart, 1);
  fx.prog(1)->status = Q7PRG_SFC_STARTED;
  auto states = [&] {
    return std::vector<int>{fx.step(1)->state, fx.step(2)->state, fx.step(3)->state};
  };
  ASSERT_EQ(fx.run(1), 1);  // first pass: S1 activated and its activation actions run
  EXPECT_EQ(fx.prog(1)->status, Q7PRG_ACTIVE);
  EXPECT_EQ(states(), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(fx.i32(3), 1);
  fx.st()->cycle_tick += 10;
  ASSERT_EQ(fx.run(1), 1);  // S1 active, T1 false
  EXPECT_EQ(fx.i32(2), 1);
  EXPECT_EQ(fx.step(1)->activationTime, 10u);
  fx.set<uint8_t>(V8, 1, 1);  // T1 true: fires
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(states(), (std::vector<int>{3, 2, 0}));
  fx.set<uint8_t>(V8, 1, 0);
  ASSERT_EQ(fx.run(1), 1);  // S1 deactivation, S2 activation
  EXPECT_EQ(fx.i32(4), 1);
  EXPECT_EQ(fx.i32(6), 1);
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 0}));
  fx.set<uint8_t>(V8, 2, 1);  // T2 true
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(states(), (std::vector<int>{0, 3, 2}));
  fx.set<uint8_t>(V8, 2, 0);
  ASSERT_EQ(fx.run(1), 1);  // S3 becomes active and T3 (no condition) fires back to S1
  EXPECT_EQ(states(), (std::vector<int>{2, 0, 3}));
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(states(), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(fx.i32(3), 2);

  // A break flag on T1 pauses the application when it fires.
  ASSERT_EQ(fx.immediate("TRANS_SETBREAK 1, 1"), 1);
  fx.set<uint8_t>(V8, 1, 1);
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.st()->flags & (Q7ST_RUNNING | Q7ST_STEP), 0);

  // Stopping the chart: its active steps go through their deactivation branch, then 0.
  fx.prog(1)->status = Q7PRG_ACTIVE | Q7PRG_SFC_STOPPING;
  fx.step(1)->state = Q7SFC_ACTIVE;
  fx.step(2)->state = Q7SFC_INACTIVE;
  int offBefore = fx.i32(4);
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(4), offBefore + 1);
  EXPECT_EQ(fx.step(1)->state, Q7SFC_INACTIVE);
  EXPECT_EQ(fx.prog(1)->status, 0);
}

TEST(InterpSfc, MarksAndBreaksForAllRecords) {
  VmFixture fx;
  ASSERT_EQ(fx.immediate("STEP_MARK 0, 7\nTRANS_SETBREAK 0, 1\nSTEP_MARK 2, 9"), 1);
  EXPECT_EQ(fx.step(0)->mark, 0);
  EXPECT_EQ(fx.step(1)->mark, 7);
  EXPECT_EQ(fx.step(2)->mark, 9);
  EXPECT_EQ(fx.trans(0)->breakFlag, 0);
  EXPECT_EQ(fx.trans(7)->breakFlag, 1);
}

// ---- calls of functions and blocks --------------------------------------------------------

struct Seen {
  int command = -1;
  uint16_t firstArg = 0;
  uint16_t instrWord = 0;
  uint8_t* inst = nullptr;
  int calls = 0;
} g_seen;

uint32_t recordingHandler(int command, Q7Database*, void*, void* inst, const uint16_t* args,
                          const uint16_t* instr) {
  g_seen.command = command;
  g_seen.firstArg = args ? args[0] : 0;
  g_seen.instrWord = instr ? instr[0] : 0;
  g_seen.inst = static_cast<uint8_t*>(inst);
  g_seen.calls++;
  return command == 9 ? 0 : 1;  // refuses every argument-type check
}

TEST(InterpCalls, BlocksFunctionsAndTheirChecks) {
  VmSizes s;
  s.raw = 16;
  VmFixture fx(s);
  uint32_t h = Q7Fb_HandlerNumber(recordingHandler);
  auto* inst = reinterpret_cast<uint32_t*>(Q7DB_GetElement(fx.db(), Q7TB_FBINSTANCES, 2));
  inst[1] = h;
  // Instance data named outside table 15 (and no class): the block is called without data.
  inst[3] = Q7DB_ToOffset(fx.db(), Q7DB_GetElement(fx.db(), Q7TB_VAR8, 40));
  auto* cf = Q7DB_GetElement(fx.db(), Q7TB_CFUNCS, 1);
  std::memcpy(cf + 16, &h, 4);
  fx.names = {{"off", 9}};
  fx.set<int32_t>(V32, 9, 4);
  fx.raw()[4] = 2;  // instance 2 named in the raw segment

  g_seen = {};
  fx.program(1, "CALL_FB 2, [17, 18]\nCALL_CFUNC 1, [21], 99\nCALL_FB_RAW off, [5]\nRET");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(g_seen.calls, 3);
  EXPECT_EQ(g_seen.command, 0);
  EXPECT_EQ(g_seen.firstArg, 5);
  EXPECT_EQ(g_seen.inst, nullptr);

  // The argument-type check refused: message, error 8 with argument 0, stopped.
  fx.program(1, "CHECK_CFUNC 1\nRET");
  EXPECT_EQ(fx.run(1), 0);
  EXPECT_EQ(g_seen.command, 9);
  EXPECT_EQ(g_seen.instrWord, 1);
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 8);
  EXPECT_EQ(errs[0].argument, 0);
  EXPECT_EQ(runState(fx), Q7ST_STOPPED);

  // A raw-named instance without a handler stops without an error entry.
  fx.st()->flags = Q7ST_INITIAL | Q7ST_RUNNING;
  fx.raw()[4] = 3;
  fx.program(1, "CALL_FB_RAW off, []\nRET");
  EXPECT_EQ(fx.run(1), 0);
  EXPECT_TRUE(fx.errors().empty());
  EXPECT_EQ(runState(fx), Q7ST_STOPPED);
}

TEST(InterpCalls, StandardFunctionFailureStopsWithItsError) {
  VmFixture fx;
  fx.program(2, "CALL_STF 221, [1, 2]\nRET");  // an empty slot
  EXPECT_EQ(fx.run(2), 0);
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 17);
  EXPECT_EQ(errs[0].argument, 221);
  EXPECT_EQ(runState(fx), Q7ST_STOPPED);
}

// Until the standard library installs its dispatcher, every standard function fails as an
// empty slot does.
TEST(InterpCalls, WithoutTheStandardLibraryAStandardFunctionFailsWithError17) {
  VmFixture fx;
  fx.program(2, "CALL_STF 1, [1, 2]\nRET");
  Q7VM_SetStfDispatcher(nullptr);
  EXPECT_EQ(fx.run(2), 0);
  shell_install_route("standard functions");
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 17);
  EXPECT_EQ(errs[0].argument, 1);
  EXPECT_EQ(runState(fx), Q7ST_STOPPED);
}

}  // namespace

namespace {

// Error 8 with `op` as the argument and the value of the instruction at byte `at` of program
// 1, the program stopped.
void expectBadAt(VmFixture& fx, uint16_t op, uint32_t at) {
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 8);
  EXPECT_EQ(errs[0].argument, op);
  EXPECT_EQ(errs[0].value, ((at + 2) << 16) | 1u);
  EXPECT_EQ(runState(fx), Q7ST_STOPPED);
}

}  // namespace

// An index equal to its table's size is the first one outside it, in every operand position
// and for a BOOL destination beside operands of another table.
TEST(InterpBounds, IndexEqualToTheTableSizeIsRefusedInEveryPosition) {
  VmSizes s;
  s.n8 = 40, s.n32 = 48, s.n64 = 24;
  struct { const char* code; uint16_t op; } cases[] = {
      {"ADD_DINT 48, 1, 2", OP_ADD_DINT}, {"ADD_DINT 1, 48, 2", OP_ADD_DINT},
      {"ADD_DINT 1, 2, 48", OP_ADD_DINT}, {"GT_DINT 40, 1, 2", OP_GT_DINT},
      {"GT_DINT 1, 48, 2", OP_GT_DINT},   {"GT_DINT 1, 2, 48", OP_GT_DINT},
      {"ADD_LINT 24, 1, 2", OP_ADD_LINT}, {"ADD_LINT 1, 24, 2", OP_ADD_LINT},
      {"ADD_LINT 1, 2, 24", OP_ADD_LINT}, {"AND_BOOL 1, 2, 40", OP_AND_BOOL},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    VmFixture fx(s);
    fx.set<int32_t>(V32, 1, 5);
    fx.program(1, std::string("CONST_32 3, 7\n") + c.code + "\nCONST_32 3, 9\nRET");
    EXPECT_EQ(fx.run(1), 0);
    expectBadAt(fx, c.op, 8);
    EXPECT_EQ(fx.i32(3), 7);  // the instructions before ran, nothing behind
  }
  // One below the size is inside.
  VmFixture fx(s);
  fx.program(1, "ADD_DINT 47, 47, 47\nGT_DINT 39, 47, 47\nADD_LINT 23, 23, 23\nRET");
  EXPECT_EQ(fx.run(1), 1);
  EXPECT_TRUE(fx.errors().empty());
}

// A locked comparison tests the BOOL destination's own lock bit, not the operands' type's.
TEST(InterpBounds, LockedComparisonTestsTheBoolLockOfItsDestination) {
  VmFixture fx;
  fx.set<int32_t>(V32, 1, 5);
  fx.set<int32_t>(V32, 2, 3);
  fx.program(1, "GT_DINT_LK 4, 1, 2\nRET");
  fx.lock(4) = 0x01;
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(4), 0);
  fx.lock(4) = 0x04;  // the same index's DINT lock
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(4), 1);
}

// A jump to exactly the end of the code is outside it: error 8 at the jump, and the words
// behind the code (here the next program's) never run.
TEST(InterpBounds, JumpToTheEndOfTheCodeIsRefused) {
  struct { const char* code; uint16_t op; uint32_t at; } cases[] = {
      {"NOP\nJMPA 8\nRET", OP_JMPA, 2},
      {"NOP\nJMP 2\nRET", OP_JMP, 2},
      {"SET_TRUE 1\nJMPAT 1, 12\nRET", OP_JMPAT, 4},
      {"JMPAF 1, 8\nRET", OP_JMPAF, 0},
      {"CASE 1, [10]\nRET", OP_CASE, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    VmFixture fx;
    fx.program(1, c.code);
    fx.program(2, "SET_TRUE 9\nRET");  // laid out right behind program 1
    ASSERT_EQ(fx.prog(2)->code, fx.prog(1)->code + fx.prog(1)->code_size);
    EXPECT_EQ(fx.run(1), 0);
    expectBadAt(fx, c.op, c.at);
    EXPECT_EQ(fx.b8(9), 0);
  }
}

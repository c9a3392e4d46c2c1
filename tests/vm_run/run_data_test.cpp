// Data instructions through real images: each program is assembler text over the builder's
// variables, runs one cycle through the executor, and is checked by its variables.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/vm_run/run_fixture.h"

namespace {

struct BinCase {
  const char* op;
  uint8_t type;     // type of A and B (and of D unless the result is BOOL)
  bool boolResult;
  uint64_t a, b, want;
  uint16_t error;   // queued error (argument: B's index), 0 none
};

constexpr uint8_t B1 = Q7BT_BOOL, S8 = Q7BT_SINT, U8 = Q7BT_USINT, I16 = Q7BT_INT,
                  U16 = Q7BT_UINT, I32 = Q7BT_DINT, U32 = Q7BT_UDINT, F32 = Q7BT_REAL,
                  TM = Q7BT_TIME, I64 = Q7BT_LINT, F64 = Q7BT_LREAL;

const BinCase kBinCases[] = {
    // arithmetic wraps at the type's width
    {"ADD_DINT", I32, false, 0x7FFFFFFF, 1, 0x80000000, 0},
    {"SUB_INT", I16, false, 0x8000, 1, 0x7FFF, 0},
    {"MUL_USINT", U8, false, 200, 2, 144, 0},
    {"MUL_UINT", U16, false, 65535, 65535, 1, 0},
    {"MUL_LINT", I64, false, 0x100000000, 0x100000001, 0x100000000, 0},
    // division: truncation toward zero, the wrapped most negative quotient, fixed results
    {"DIV_DINT", I32, false, uint32_t(-7), 2, uint32_t(-3), 0},
    {"DIV_DINT", I32, false, 0x80000000, uint32_t(-1), 0x80000000, 0},
    {"DIV_DINT", I32, false, 5, 0, 0x7FFFFFFF, Q7E_DIV32_ZERO},
    {"DIV_UDINT", U32, false, 9, 0, 0x7FFFFFFF, Q7E_DIV32_ZERO},
    {"DIV_USINT", U8, false, 200, 0, 127, Q7E_DIV8_ZERO},
    {"DIV_SINT", S8, false, 0x80, 0xFF, 0x80, 0},
    {"DIV_UINT", U16, false, 65535, 0, 0x7FFF, Q7E_DIV16_ZERO},
    {"DIV_LINT", I64, false, 1, 0, 0x7FFFFFFFFFFFFFFF, Q7E_DIV64_ZERO},
    {"DIV_REAL", F32, false, Bits(1.0f), Bits(-0.0f), 0x7CF0BDC2, Q7E_DIV32_ZERO},
    {"DIV_LREAL", F64, false, Bits(2.0), Bits(0.0), Bits(1.0e307), Q7E_DIV64_ZERO},
    {"MUL_REAL", F32, false, Bits(0.1f), Bits(3.0f), Bits(0.1f * 3.0f), 0},
    {"SUB_LREAL", F64, false, Bits(1.0), Bits(0.25), Bits(0.75), 0},
    // TIME: addition wraps modulo 2^32, subtraction stops at 0
    {"ADD_TIME", TM, false, 4294967295u, 2, 1, 0},
    {"SUB_TIME", TM, false, 100, 250, 0, 0},
    // comparisons: signedness by type, whole bytes for 8-bit equality
    {"GT_UDINT", U32, true, 0xFFFFFFFF, 1, 1, 0},
    {"GT_DINT", I32, true, 0xFFFFFFFF, 1, 0, 0},
    {"GT_SINT", S8, true, 200, 100, 0, 0},
    {"GT_USINT", U8, true, 200, 100, 1, 0},
    {"GT_INT", I16, true, 0x8000, 1, 0, 0},
    {"GT_UINT", U16, true, 0x8000, 1, 1, 0},
    {"GE_LINT", I64, true, 0x100000000, 0xFFFFFFFF, 1, 0},
    {"GT_LINT", I64, true, uint64_t(-1), 1, 0, 0},
    {"EQ_BOOL", B1, true, 2, 1, 0, 0},
    {"EQ_REAL", F32, true, Bits(-0.0f), Bits(0.0f), 1, 0},
    {"NE_LREAL", F64, true, Bits(double(NAN)), Bits(double(NAN)), 1, 0},
    {"GE_TIME", TM, true, 3, 4, 0, 0},
    // logic and bit tests
    {"XOR_BOOL", B1, false, 0x01, 0x03, 0x02, 0},
    {"TESTBITS_16", U16, true, 0xF000, 0x0F00, 0, 0},
    {"TESTBITS_32", U32, true, 0x80000000, 0x80000001, 1, 0},
};

TEST(RunData, TypedOperationsPerType) {
  for (const BinCase& c : kBinCases) {
    SCOPED_TRACE(c.op);
    RunApp app;
    app.b.var("A", c.type);
    app.b.var("B", c.type);
    app.b.var("D", c.boolResult ? uint8_t(Q7BT_BOOL) : c.type);
    app.program("P", std::string(c.op) + " D, A, B\nRET");
    ASSERT_EQ(app.start(), 0);
    app.set("A", c.a);
    app.set("B", c.b);
    app.cycle();
    EXPECT_EQ(app.bits("D"), c.want);
    auto errs = app.errors();
    if (c.error) {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].code, c.error);
      EXPECT_EQ(errs[0].argument, app.b["B"].index);
      EXPECT_EQ(errs[0].value, (2u << 16) | 1u);  // first operand at byte 2 of program 1
      EXPECT_EQ(app.runState(), Q7ST_RUNNING);    // a division by zero does not stop
    } else {
      EXPECT_TRUE(errs.empty());
    }
  }
}

TEST(RunData, InitialValuesConstantsMovesAndStrings) {
  RunApp app;
  app.b.var_dint("N", -5);
  app.b.var_dint("NN");
  app.b.var_real("R");
  app.b.var_lint("L");
  app.b.var_lreal("LR", 2.5);
  app.b.var_lreal("LN");
  app.b.var_time("T");
  app.b.var_time("T2", 777);
  app.b.var_usint("U8");
  app.b.var_uint("W");
  app.b.var_string("S", 4);
  app.b.var_string("GREET", 10, "hello");
  app.b.var_string("CAT", 12);
  app.b.var_bool("GT");
  app.program("P", R"(
      NEG_DINT     NN, N
      NEG_LREAL    LN, LR
      CONST_32     R, 0x3F800000     ; the bits of REAL 1.0
      CONST_64     L, -2
      CONST_8      U8, 0x1FF          ; low byte only
      CONST_16     W, 0xBEEF
      MOVE_TIME    T, T2
      CONST_STRING S, "0123456789"    ; cut at the capacity of 4
      CONCAT_STRING CAT, GREET, S
      GT_STRING    GT, CAT, GREET     ; longer with an equal common part
      RET)");
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("NN"), 5);
  EXPECT_EQ(app.lreal("LN"), -2.5);
  EXPECT_EQ(app.real("R"), 1.0f);
  EXPECT_EQ(app.get("L"), -2);
  EXPECT_EQ(app.get("U8"), 0xFF);
  EXPECT_EQ(app.get("W"), 0xBEEF);
  EXPECT_EQ(app.get("T"), 777);
  EXPECT_EQ(app.str("S"), "0123");
  EXPECT_EQ(app.str("CAT"), "hello0123");
  EXPECT_EQ(app.get("GT"), 1);
  EXPECT_TRUE(app.errors().empty());
}

// An array of DINTs is a run of consecutive indexes; LDX and STX reach element base + V,
// RANGE_CHECK guards the computed index, and an element beyond the table is refused.
TEST(RunData, IndexedAccessWithItsRangeCheck) {
  struct Case { int32_t index; int32_t want; uint16_t error; uint16_t argument; };
  const Case cases[] = {
      {0, 100, 0, 0},
      {4, 104, 0, 0},
      {5, 0, Q7E_RANGE_CHECK, 0},   // outside 0..4: error 32, argument the DINT's index
      {-1, 0, Q7E_RANGE_CHECK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    RunApp app;
    for (int i = 0; i < 5; ++i) app.b.var_dint("ARR" + std::to_string(i), 100 + i);
    app.b.var_dint("I", c.index);
    app.b.var_dint("OUT");
    app.b.var_dint("NEW", -1);
    app.program("P", R"(
        RANGE_CHECK I, 0, 4
        LDX_DINT    OUT, ARR0, I
        STX_DINT    ARR0, I, NEW
        RET)");
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("OUT"), c.want);
    auto errs = app.errors();
    if (!c.error) {
      EXPECT_TRUE(errs.empty());
      EXPECT_EQ(app.get("ARR" + std::to_string(c.index)), -1);
      continue;
    }
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].code, c.error);
    EXPECT_EQ(errs[0].argument, app.b["I"].index);
    EXPECT_TRUE(app.stopped());
    // A stopped application runs nothing more.
    app.set("I", 0);
    app.cycle();
    EXPECT_EQ(app.get("OUT"), 0);
  }

  // Without the check an element beyond the table stops the application with error 8 and
  // writes nothing anywhere.
  RunApp app;
  app.b.var_dint("ARR0", 7);
  app.b.var_dint("I", 1000);
  app.b.var_dint("NEW", -1);
  app.program("P", "STX_DINT ARR0, I, NEW\nRET");
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  auto errs = app.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, Q7E_BAD_OPCODE);
  EXPECT_EQ(errs[0].argument, OP_STX_DINT);
  EXPECT_TRUE(app.stopped());
  EXPECT_EQ(app.get("ARR0"), 7);
}

// The workstation forces a variable with immediate code; the locked variants then keep it,
// the base instructions do not look at the locks.
TEST(RunData, ForcedVariablesKeepTheirValue) {
  RunApp app;
  app.b.var_dint("X", 1);
  app.b.var_dint("Y", 1);
  app.b.var_dint("ONE", 1);
  app.b.var_int("I", 9);
  app.b.var_int("J", 1);
  app.b.var_bool("Q");
  app.program("P", R"(
      ADD_DINT_LK X, X, ONE   ; X forced: skipped
      ADD_DINT    Y, Y, ONE   ; the base instruction ignores the lock of Y
      GT_INT_LK   Q, I, J     ; BOOL Q of the same index as X: not forced
      RET)");
  ASSERT_EQ(app.start(), 0);
  ASSERT_EQ(app.b["X"].index, app.b["Q"].index);
  app.cycle();
  EXPECT_EQ(app.get("X"), 2);
  app.immediate("LOCK_32 X\nLOCK_32 Y");  // runs at the end of the cycle
  app.cycle();
  EXPECT_EQ(app.get("X"), 3);
  EXPECT_EQ(app.st()->lock_count, 2u);
  EXPECT_TRUE(app.st()->flags & Q7ST_LOCKED);
  app.cycle(2);
  EXPECT_EQ(app.get("X"), 3);
  EXPECT_EQ(app.get("Y"), 5);
  EXPECT_EQ(app.get("Q"), 1);
  app.immediate("UNLOCK_ALL");
  app.cycle(2);
  EXPECT_EQ(app.get("X"), 4);
  EXPECT_EQ(app.st()->lock_count, 0u);
  EXPECT_FALSE(app.st()->flags & Q7ST_LOCKED);
}

TEST(RunData, EdgesAcrossCycles) {
  RunApp app;
  app.b.var_bool("IN");
  app.b.var_bool("UP");
  app.b.var_bool("DOWN");
  app.b.var_bool("M1");
  app.b.var_bool("M2");
  app.b.var_dint("RISES");
  app.b.var_dint("ONE", 1);
  app.program("P", R"(
      RISING_EDGE  UP, IN, M1
      FALLING_EDGE DOWN, IN, M2
      JMPF UP, done
      ADD_DINT RISES, RISES, ONE
    done:
      RET)");
  ASSERT_EQ(app.start(), 0);
  const int in[] = {0, 1, 1, 0, 1, 0, 0};
  const int up[] = {0, 1, 0, 0, 1, 0, 0};
  const int down[] = {0, 0, 0, 1, 0, 1, 0};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    app.set("IN", uint64_t(in[i]));
    app.cycle();
    EXPECT_EQ(app.get("UP"), up[i]);
    EXPECT_EQ(app.get("DOWN"), down[i]);
  }
  EXPECT_EQ(app.get("RISES"), 2);
}

// TIMER_START makes a TIME variable follow the cycle tick; TIMER_STOP holds it.
TEST(RunData, RunningTimeFollowsTheCycleTick) {
  RunApp app;
  app.b.var_time("T");
  app.b.var_bool("GO", true);
  app.b.highest_timer(4);
  app.program("P", R"(
      JMPF GO, stop
      TIMER_START T
      RET
    stop:
      TIMER_STOP T
      RET)");
  ASSERT_EQ(app.start(), 0);
  app.cycle(1, 10);   // started in this cycle at its tick
  app.cycle(3, 25);   // moves on by 75 ms
  EXPECT_EQ(app.get("T"), 75);
  app.set("GO", 0);
  app.cycle(1, 25);   // advanced once more before the program stops it
  app.cycle(2, 25);
  EXPECT_EQ(app.get("T"), 100);
}

TEST(RunData, ConversionsAndItsLock) {
  RunApp app;
  app.b.var_dint("N", 42);
  app.b.var_real("R");
  app.b.var_real("BIG", 3.0e9f);
  app.b.var_dint("SAT");
  app.b.var_real("NANV", NAN);
  app.b.var_dint("ZERO", 5);
  app.program("P", R"(
      CONVERT    R, N, 3, 2         ; DINT -> REAL
      CONVERT    SAT, BIG, 2, 3     ; REAL -> DINT saturates
      CONVERT_LK ZERO, NANV, 2, 3   ; NaN -> 0
      RET)");
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.real("R"), 42.0f);
  EXPECT_EQ(app.get("SAT"), 2147483647);
  EXPECT_EQ(app.get("ZERO"), 0);
  // Forced destination: the locked conversion writes nothing.
  app.set("ZERO", 5);
  app.lock(app.b["ZERO"].index) = 0x04;
  app.cycle();
  EXPECT_EQ(app.get("ZERO"), 5);
}

// The raw segment: loads, stores and copies by byte offsets held in DINT variables, a
// literal store through the raw address, and offsets that leave the segment.
TEST(RunData, RawSegment) {
  RunApp app;
  app.b.raw(64);
  app.b.raw_init(40, {5});  // a STRING record of capacity 5 at offset 40
  app.b.var_dint("X", 0x11223344);
  app.b.var_dint("Y");
  app.b.var_dint("OFF", 8);
  app.b.var_dint("OFF2", 20);
  app.b.var_dint("OFFS", 40);
  app.b.var_dint("N", 4);
  app.b.var_string("S", 10, "abcdefg");
  app.program("P", R"(
      RAW_STORE   2, X, OFF       ; DINT X -> raw[8..11]
      RAW_COPY    OFF2, OFF, N    ; raw[20..23] := raw[8..11]
      RAW_LOAD    2, Y, OFF2
      RAW_STORE   5, S, OFFS      ; STRING cut at the record's capacity
      RAW_ADDRESS 30
      CONST_16    0, 0xBEEF       ; index 0: once into the raw segment
      CONST_16    0, 0x1234       ; raw address used up: nothing
      RAW_LOAD    99, Y, OFF      ; unknown type code: nothing
      RET)");
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_TRUE(app.errors().empty());
  EXPECT_EQ(app.get("Y"), 0x11223344);
  EXPECT_EQ(app.raw()[41], 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(app.raw() + 42), 5), "abcde");
  EXPECT_EQ(app.raw()[30], 0xEF);
  EXPECT_EQ(app.raw()[31], 0xBE);

  // An offset whose bytes leave the segment stops the application with error 8.
  app.set("OFF2", 62);
  app.cycle();
  auto errs = app.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, Q7E_BAD_OPCODE);
  EXPECT_EQ(errs[0].argument, OP_RAW_COPY);
  EXPECT_TRUE(app.stopped());
}

}  // namespace

// Integer, bit, byte and time functions through OP_CALL_STF: tables of cases per family.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/os/q7_clock.h"
#include "stdlib/q7_stf.h"
#include "stdlib/stf_int.h"
#include "tests/stdlib_stf/stf_fixture.h"

namespace {

// Each table row holds a function number, typed inputs as raw bits and the raw result wanted. A
// loop turns the row into variables and a small program, starts a new application for it, runs one
// cycle and compares the result bit for bit. Functions that depend on more than their inputs get
// tests of their own: the random ones work on one generator that the program and the direct C++
// calls share, and the clock ones publish a fixed time before the application starts.
constexpr uint8_t B1 = Q7BT_BOOL, S8 = Q7BT_SINT, I16 = Q7BT_INT, U16 = Q7BT_UINT,
                  I32 = Q7BT_DINT, U32 = Q7BT_UDINT, F32 = Q7BT_REAL;

// Going through uint32_t keeps the upper half zero: D(-8) is 0xFFFFFFF8, where a direct conversion
// to 64 bits would repeat the sign and give 0xFFFFFFFFFFFFFFF8.
uint64_t D(int32_t v) { return uint32_t(v); }
// The same for 16 bits: W(-32768) is 0x8000.
uint64_t W(int16_t v) { return uint16_t(v); }
uint64_t B(int8_t v) { return uint8_t(v); }

// The order of `in` is the operand order of the call, after the result. At least one input is
// required, because the trace line in the loop reads in[0].
struct Case {
  int n;
  uint8_t result;
  std::vector<StfIn> in;
  uint64_t want;
};

TEST(StfInt, TableOfCases) {
  // Some rows rest on arithmetic that is easy to misread. A 32-bit shift by 33 is masked to 1, so
  // 1 becomes 2. BCD keeps the low eight digits: 123456789 gives 0x23456789. Packing eight BOOLs
  // takes any non-zero value as set, so the final 5 gives bit 7 and the result 0x81. 3723456 ms is
  // 1 h 2 min 3 s 456 ms, and INT32_MIN ms is 596.5 hours, cut to -596.
  const Case cases[] = {
      // Boolean operations on 32, 16 and 8 bits
      {20, I32, {{I32, 0xF0F0F0F0}, {I32, 0xFF00FF00}}, 0xF000F000},
      {28, I32, {{I32, 0x0F}, {I32, 0xF0}}, 0xFF},
      {35, I32, {{I32, 0xFF}, {I32, 0x0F}}, 0xF0},
      {27, I32, {{I32, 0}}, 0xFFFFFFFF},
      {96, I16, {{I16, 0xF0F0}, {I16, 0xFF00}}, 0xF000},
      {97, I16, {{I16, 0x0F}, {I16, 0xF0}}, 0xFF},
      {98, I16, {{I16, 0xFFFF}, {I16, 0x0F0F}}, 0xF0F0},
      {99, I16, {{I16, 0x00FF}}, 0xFF00},
      {100, S8, {{S8, 0xF0}, {S8, 0x3C}}, 0x30},
      {101, S8, {{S8, 0x01}, {S8, 0x80}}, 0x81},
      {102, S8, {{S8, 0xFF}, {S8, 0x0F}}, 0xF0},
      {103, S8, {{S8, 0x0F}}, 0xF0},
      // shifts and rotations: N masked to the width, the sign bit repeated to the right
      {34, I32, {{I32, D(-8)}, {I32, 1}}, D(-4)},
      {34, I32, {{I32, D(-1)}, {I32, 31}}, D(-1)},
      {33, I32, {{I32, 1}, {I32, 33}}, 2},
      {33, I32, {{I32, 1}, {I32, D(-1)}}, 0x80000000},
      {31, I32, {{I32, 1}, {I32, 1}}, 0x80000000},
      {30, I32, {{I32, 0x80000001}, {I32, 4}}, 0x18},
      {30, I32, {{I32, 0x12345678}, {I32, 32}}, 0x12345678},
      {81, I16, {{I16, 0x8001}, {I16, 1}}, 0x0003},
      {82, I16, {{I16, 0x0003}, {I16, 1}}, 0x8001},
      {83, I16, {{I16, 0x4001}, {I16, 17}}, 0x8002},
      {84, I16, {{I16, W(-32768)}, {I16, 15}}, 0xFFFF},
      {85, S8, {{S8, 0x81}, {S8, 1}}, 0x03},
      {86, S8, {{S8, 0x03}, {S8, 9}}, 0x81},
      {87, S8, {{S8, 0x41}, {S8, 1}}, 0x82},
      {88, S8, {{S8, 0x80}, {S8, 7}}, 0xFF},
      {88, S8, {{S8, 0x40}, {S8, 6}}, 0x01},
      // selection
      {32, I32, {{B1, 0}, {I32, 11}, {I32, 22}}, 11},
      {32, F32, {{B1, 2}, {F32, Bits(1.5f)}, {F32, Bits(-2.5f)}}, Bits(-2.5f)},
      {25, I32, {{I32, 3}, {I32, 10}, {I32, 11}, {I32, 12}, {I32, 13}}, 13},
      {25, I32, {{I32, D(-1)}, {I32, 10}, {I32, 11}, {I32, 12}, {I32, 13}}, 0},
      {25, I32, {{I32, 4}, {I32, 10}, {I32, 11}, {I32, 12}, {I32, 13}}, 0},
      {26, I32, {{I32, 7}, {I32, 0}, {I32, 1}, {I32, 2}, {I32, 3}, {I32, 4}, {I32, 5}, {I32, 6}, {I32, 77}}, 77},
      {26, I32, {{I32, 8}, {I32, 0}, {I32, 1}, {I32, 2}, {I32, 3}, {I32, 4}, {I32, 5}, {I32, 6}, {I32, 77}}, 0},
      {21, I32, {{I32, 10}, {I32, 5}, {I32, 20}}, 10},
      {21, I32, {{I32, 10}, {I32, 25}, {I32, 20}}, 20},
      {21, I32, {{I32, 30}, {I32, 25}, {I32, 20}}, 30},
      {21, I32, {{I32, 30}, {I32, 35}, {I32, 20}}, 20},
      {22, I32, {{I32, D(-5)}, {I32, 3}}, 3},
      {22, I32, {{I32, D(INT32_MIN)}, {I32, D(INT32_MAX)}}, D(INT32_MAX)},
      {23, I32, {{I32, D(-5)}, {I32, 3}}, D(-5)},
      // remainder: sign of the dividend, -1 for a divisor at or below 0
      {24, I32, {{I32, D(-7)}, {I32, 3}}, D(-1)},
      {24, I32, {{I32, 7}, {I32, 3}}, 1},
      {24, I32, {{I32, 7}, {I32, 0}}, D(-1)},
      {24, I32, {{I32, 7}, {I32, D(-3)}}, D(-1)},
      {24, I32, {{I32, D(INT32_MIN)}, {I32, 1}}, 0},
      {36, B1, {{I32, 3}}, 1},
      {36, B1, {{I32, D(-2)}}, 0},
      // BCD
      {78, I32, {{I32, 1234}}, 0x1234},
      {78, I32, {{I32, D(-5)}}, 0},
      {78, I32, {{I32, 123456789}}, 0x23456789},
      {78, I32, {{I32, INT32_MAX}}, 0x47483647},
      {79, I32, {{I32, 0x1234}}, 1234},
      {79, I32, {{I32, 0x12A4}}, 0},
      {79, I32, {{I32, D(-0x1234)}}, 0},
      {79, I32, {{I32, 0x79999999}}, 79999999},
      // bytes and words
      {120, I32, {{I32, 0x12345678}}, 0x78},
      {121, I32, {{I32, 0x12345678}}, 0x56},
      {122, I32, {{I32, D(-1)}}, 65535},
      {164, I16, {{I32, 0x12345678}}, 0x5678},
      {165, I16, {{I32, D(-1)}}, 0xFFFF},
      {162, S8, {{I16, 0x1234}}, 0x34},
      {163, S8, {{I16, 0x1234}}, 0x12},
      {166, I16, {{S8, 0x12}, {S8, B(-1)}}, 0x12FF},
      {167, I32, {{I16, W(-1)}, {I16, W(-2)}}, 0xFFFFFFFE},
      {167, I32, {{I16, 0x1234}, {I16, 0x5678}}, 0x12345678},
      {168, S8, {{B1, 1}, {B1, 0}, {B1, 0}, {B1, 0}, {B1, 0}, {B1, 0}, {B1, 0}, {B1, 5}}, 0x81},
      // parts of a millisecond count, truncating toward zero
      {123, I32, {{I32, 3723456}}, 3},
      {124, I32, {{I32, 3723456}}, 2},
      {125, I32, {{I32, 3723456}}, 1},
      {126, I32, {{I32, 3723456}}, 456},
      {123, I32, {{I32, D(-3723456)}}, D(-3)},
      {126, I32, {{I32, D(-3723456)}}, D(-456)},
      {125, I32, {{I32, D(INT32_MIN)}}, D(-596)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << c.n << " first input " << c.in[0].bits);
    // A new application for each row, so the names R, I0, I1 can be declared again and no value
    // carries over from the row before.
    RunApp app;
    app.b.var("R", c.result);
    std::string args = "R";
    for (size_t k = 0; k < c.in.size(); ++k) {
      const std::string name = "I" + std::to_string(k);
      // The declared type decides the operand's width, so it has to match what the function
      // expects. Two inputs give the argument text "R, I0, I1".
      app.b.var(name, c.in[k].type, c.in[k].bits);
      args += ", " + name;
    }
    app.program("P", StfCall(c.n, args));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_FALSE(app.stopped());
    EXPECT_EQ(app.bits("R"), c.want);
  }
}

// Functions with a type code literal: BIT_WRITE, BIT_TEST, SWAP_BYTES, ARRAY_COUNT.
TEST(StfInt, TypedBitAndByteFunctions) {
  // `bit` and `v` are placeholders where a function has no such operand: 170 takes no V, and 219
  // takes neither. A write changes a copy of `in`: 5 with bit 2 cleared gives 1, while bit 16 of a
  // 16-bit value does not exist and leaves 5.
  struct TCase { int n; uint8_t type; uint64_t in; int32_t bit; bool v; uint64_t want; };
  const TCase cases[] = {
      {169, I32, 0, 31, true, 0x80000000},
      {169, I16, 5, 16, true, 5},
      {169, I16, 5, 2, false, 1},
      {169, U16, 0, 15, true, 0x8000},
      {169, S8, 0xFF, 7, false, 0x7F},
      {169, I32, 7, -1, false, 7},  // N taken unsigned: copied unchanged
      {169, F32, Bits(1.0f), 0, true, Bits(1.0f)},
      {169, Q7BT_LINT, 0x1122334455667788, 3, true, 0x1122334455667788},
      {170, S8, 0x80, 7, false, 1},
      {170, S8, 0x80, 8, false, 0},
      {170, F32, 0xFFFFFFFF, 3, false, 0},
      {170, U32, 0x80000000, 31, false, 1},
      {219, U32, 0x11223344, 0, false, 0x44332211},
      {219, I16, 0x1122, 0, false, 0x2211},
      {219, Q7BT_LINT, 0x1122334455667788, 0, false, 0x1122334455667788},
      {219, F32, Bits(2.5f), 0, false, Bits(2.5f)},
  };
  for (const TCase& c : cases) {
    // The cast prints the type code as a number; a uint8_t would go to the stream as a character.
    SCOPED_TRACE(testing::Message() << "function " << c.n << " type " << int(c.type));
    RunApp app;
    const bool test = c.n == 170;
    // BIT_TEST answers a BOOL whatever type it looks at; the other two give back the type of their
    // input.
    app.b.var("R", test ? B1 : c.type);
    app.b.var("IN", c.type, c.in);
    app.b.var_dint("N", c.bit);
    app.b.var_bool("V", c.v);
    const std::string t = std::to_string(c.type);
    // The type code goes into the call as a literal, not as a variable. N and V are declared in
    // each case but named just where the function takes them.
    app.program("P", StfCall(c.n, c.n == 219 ? "R, " + t + ", IN"
                                  : test ? "R, " + t + ", IN, N" : "R, " + t + ", IN, N, V"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_FALSE(app.stopped());
    EXPECT_EQ(app.bits("R"), c.want);
  }
}

// The table above shows a LINT copied unchanged, but type code 17 makes the call fail: the
// application stops with one error that carries the function number, and R keeps its 9.
TEST(StfInt, SwapBytesOfUlintStopsTheApplication) {
  RunApp app;
  app.b.var_ulint("R", 9);
  app.b.var_ulint("IN", 0x0102030405060708);
  app.program("P", StfCall(219, "R, 17, IN"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_TRUE(app.stopped());
  auto errs = app.errors();
  // Must hold before errs[0] is read, as indexing an empty vector is undefined.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, Q7E_STF_FAILED);
  EXPECT_EQ(errs[0].argument, 219);
  EXPECT_EQ(app.get("R"), 9);
}

TEST(StfInt, StringsThroughTheTypedFunctionsAndArrayCount) {
  RunApp app;
  app.b.var_string("R", 10);
  app.b.var_string("R2", 10);
  app.b.var_string("IN", 10, "text");
  app.b.var_dint("N", 1);
  app.b.var_bool("V", true);
  app.b.var_dint("C");
  app.b.var_dint("ARR");
  app.b.var_dint("ARR2");
  // Type code 5 marks STRING operands, which both functions copy as they are, so N and V have no
  // effect on "text". ARRAY_COUNT answers its literal 37 although ARR is a single DINT: the count
  // comes from the call, not from the variable.
  app.program("P", StfLine(169, "R, 5, IN, N, V") + "\n" + StfLine(219, "R2, 5, IN") + "\n" +
                       StfCall(161, "C, 2, ARR, 37"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.str("R"), "text");
  EXPECT_EQ(app.str("R2"), "text");
  EXPECT_EQ(app.get("C"), 37);
}

TEST(StfInt, RandomStaysInRangeAndFollowsItsSeed) {
  RunApp app;
  app.b.var_dint("R");
  app.b.var_dint("N", 10);
  app.program("P", StfCall(29, "R, N"));
  ASSERT_EQ(app.start(), 0);
  std::set<int64_t> seen;
  // A negative N gives the same range as its magnitude. `seen` collects over both signs, so the
  // 600 draws together must hit each of the ten values.
  for (int32_t n : {10, -10}) {
    app.set("N", uint32_t(n));
    for (int i = 0; i < 300; ++i) {
      app.cycle();
      const int64_t r = app.get("R");
      ASSERT_GE(r, 0);
      ASSERT_LE(r, 9);
      seen.insert(r);
    }
  }
  EXPECT_EQ(seen.size(), 10u);
  // A limit above the generator's own maximum does not stretch the results: they still end at
  // 32767.
  app.set("N", 100000);
  for (int i = 0; i < 2000; ++i) {
    app.cycle();
    ASSERT_LE(app.get("R"), 32767);
  }
  // Zero has no range to draw from and gives 0 instead of a division by zero.
  app.set("N", 0);
  app.cycle();
  EXPECT_EQ(app.get("R"), 0);
  // The magnitude of INT32_MIN does not fit a DINT, so the check asks just for a result that is
  // not negative.
  app.set("N", uint32_t(INT32_MIN));
  app.cycle();
  EXPECT_GE(app.get("R"), 0);
  // The C library's formula from a seed: seed 1 gives 41, 18467, 6334 first.
  Q7Stf_SeedRandom(1);
  EXPECT_EQ(Q7Stf_NextRandom(), 41);
  EXPECT_EQ(Q7Stf_NextRandom(), 18467);
  EXPECT_EQ(Q7Stf_NextRandom(), 6334);
}

// The schedule service seeds the generator from its own thread while the cycle draws.
TEST(StfInt, RandomIsSeededSafelyFromAnotherThread) {
  std::thread seeder([] {
    for (uint32_t i = 0; i < 20000; ++i) Q7Stf_SeedRandom(i);
  });
  // Which seed is in force at a draw depends on thread timing, so no exact value can be expected,
  // just the range 0 to 32767.
  for (int i = 0; i < 20000; ++i) {
    const int32_t r = Q7Stf_NextRandom();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, 32767);
  }
  seeder.join();
}

TEST(StfInt, ClockAsNumbers) {
  // Year, month and day are the first, second and fourth numbers, followed by hour, minute, second
  // and millisecond. The third, 4, enters neither result.
  ClockSnapshot s{2024, 3, 4, 7, 8, 5, 9, 250};
  Q7Os_PublishClock(s);
  RunApp app;
  app.b.var_dint("T");
  app.b.var_dint("D");
  app.program("P", StfLine(118, "T") + "\n" + StfCall(119, "D"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  // 8:05:09.250 as milliseconds since midnight, 29109250.
  EXPECT_EQ(app.get("T"), 8 * 3600000 + 5 * 60000 + 9 * 1000 + 250);
  // Year in the high word, then a byte each for month and day: 0x07E80307.
  EXPECT_EQ(app.get("D"), (2024 << 16) | (3 << 8) | 7);
}

}  // namespace

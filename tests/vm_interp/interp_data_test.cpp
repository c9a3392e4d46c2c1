// Data instructions, each program built with the assembler and checked by its variables.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/vm/q7_interp_ctrl.h"
#include "core/vm/q7_interp_vars.h"
#include "tests/vm_interp/vm_fixture.h"

namespace {

// Gives the float's bit pattern, not its value converted: fb(1.0f) is 0x3F800000. REAL operands
// can thus share the integer columns of the case tables, with the upper 32 bits zero.
uint64_t fb(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t db(double d) { return std::bit_cast<uint64_t>(d); }

// Sets a raw value of the table's width.
void setRaw(VmFixture& fx, int table, uint16_t i, uint64_t v) {
  // The table fixes the C++ type that is stored, and the casts drop the higher bits. VAR32 and
  // TIME both take the default branch, as both hold 32 bits.
  switch (table) {
    case Q7TB_VAR8: fx.set<uint8_t>(table, i, uint8_t(v)); break;
    case Q7TB_VAR16: fx.set<uint16_t>(table, i, uint16_t(v)); break;
    case Q7TB_VAR64: fx.set<uint64_t>(table, i, v); break;
    default: fx.set<uint32_t>(table, i, uint32_t(v)); break;
  }
}
// Widens without sign extension, so expected values have to be unsigned patterns of the type's
// width: a SINT of -3 reads back as 253, which is why the tables write uint8_t(-3).
uint64_t getRaw(VmFixture& fx, int table, uint16_t i) {
  switch (table) {
    case Q7TB_VAR8: return fx.get<uint8_t>(table, i);
    case Q7TB_VAR16: return fx.get<uint16_t>(table, i);
    case Q7TB_VAR64: return fx.get<uint64_t>(table, i);
    default: return fx.get<uint32_t>(table, i);
  }
}

// One row is one three-operand instruction. The operands and the result are raw bit patterns in
// the low bits, whatever the type, so a single loop can serve signed, unsigned, REAL and TIME
// instructions.
struct BinCase {
  const char* op;
  int table;       // table of a and b (and of d, unless the result is BOOL)
  bool boolResult;
  uint64_t a, b, want;
  uint16_t error;  // queued error (argument: b's index 3), 0 none
};

// Short names keep each row of the tables on one line. VT is separate from V32 although both are
// 32 bits wide, because TIME variables live in their own table.
constexpr int V8 = Q7TB_VAR8, V16 = Q7TB_VAR16, V32 = Q7TB_VAR32, V64 = Q7TB_VAR64,
              VT = Q7TB_TIME;

// Some rows worked out: MUL_USINT 200 * 2 = 400, less 256 is 144; MUL_LINT 2^32 * (2^32 + 1) =
// 2^64 + 2^32, which leaves 2^32. The most negative value divided by -1 has no positive
// counterpart in its type and must come back unchanged; plain C++ division leaves that case
// undefined. A zero divisor gives the signed maximum for the unsigned types too, so DIV_USINT 200
// / 0 is 127. TESTBITS yields 1 as soon as the operands share one set bit.
const BinCase kBinCases[] = {
    // arithmetic wraps at the type's width
    {"ADD_DINT", V32, false, 0x7FFFFFFF, 1, 0x80000000, 0},
    {"SUB_DINT", V32, false, 0x80000000, 1, 0x7FFFFFFF, 0},
    {"MUL_DINT", V32, false, uint32_t(-3), 7, uint32_t(-21), 0},
    {"MUL_UDINT", V32, false, 0xFFFFFFFF, 2, 0xFFFFFFFE, 0},
    {"ADD_SINT", V8, false, 127, 1, 0x80, 0},
    {"SUB_SINT", V8, false, 0x80, 1, 0x7F, 0},
    {"MUL_USINT", V8, false, 200, 2, 144, 0},
    {"ADD_INT", V16, false, 0x7FFF, 1, 0x8000, 0},
    {"MUL_INT", V16, false, 300, 300, 90000 % 65536, 0},
    {"MUL_UINT", V16, false, 65535, 65535, 1, 0},
    {"ADD_LINT", V64, false, 0x7FFFFFFFFFFFFFFF, 1, 0x8000000000000000, 0},
    {"MUL_LINT", V64, false, 0x100000000, 0x100000001, 0x100000000, 0},
    // division truncates toward zero; zero divisors give the fixed results
    {"DIV_DINT", V32, false, uint32_t(-7), 2, uint32_t(-3), 0},
    {"DIV_DINT", V32, false, 0x80000000, uint32_t(-1), 0x80000000, 0},
    {"DIV_DINT", V32, false, 5, 0, 0x7FFFFFFF, 12},
    {"DIV_UDINT", V32, false, 0xFFFFFFFF, 2, 0x7FFFFFFF, 0},
    {"DIV_UDINT", V32, false, 9, 0, 0x7FFFFFFF, 12},
    {"DIV_SINT", V8, false, uint8_t(-7), 2, uint8_t(-3), 0},
    {"DIV_SINT", V8, false, 0x80, 0xFF, 0x80, 0},
    {"DIV_USINT", V8, false, 200, 0, 127, 21},
    {"DIV_USINT", V8, false, 200, 3, 66, 0},
    {"DIV_INT", V16, false, 1, 0, 0x7FFF, 22},
    {"DIV_UINT", V16, false, 65535, 0, 0x7FFF, 22},
    {"DIV_UINT", V16, false, 65535, 2, 32767, 0},
    {"DIV_LINT", V64, false, 0x8000000000000000, uint64_t(-1), 0x8000000000000000, 0},
    {"DIV_LINT", V64, false, 1, 0, 0x7FFFFFFFFFFFFFFF, 18},
    // REAL and LREAL
    {"ADD_REAL", V32, false, fb(1.5f), fb(2.25f), fb(3.75f), 0},
    {"MUL_REAL", V32, false, fb(0.1f), fb(3.0f), fb(0.1f * 3.0f), 0},
    {"DIV_REAL", V32, false, fb(1.0f), fb(-0.0f), 0x7CF0BDC2, 12},
    {"DIV_REAL", V32, false, fb(1.0f), fb(4.0f), fb(0.25f), 0},
    // of two NaN operands the first one's, quieted, whichever way the compiler adds
    {"ADD_REAL", V32, false, 0xFFFFFFFB, 0xFFFFFFF8, 0xFFFFFFFB, 0},
    {"MUL_REAL", V32, false, 0xFFFFFFF8, 0xFFFFFFFB, 0xFFFFFFF8, 0},
    {"ADD_REAL", V32, false, 0x7F800001, 0x7FC00002, 0x7FC00001, 0},
    {"ADD_LREAL", V64, false, 0xFFF0000000000005, 0x7FF8000000000009, 0xFFF8000000000005, 0},
    {"MUL_LREAL", V64, false, 0x7FF8000000000009, 0xFFF0000000000005, 0x7FF8000000000009, 0},
    {"SUB_LREAL", V64, false, db(1.0), db(0.25), db(0.75), 0},
    {"DIV_LREAL", V64, false, db(2.0), db(0.0), db(1.0e307), 18},
    // TIME: addition wraps modulo 2^32, subtraction stops at 0
    {"ADD_TIME", VT, false, 4294967295u, 2, 1, 0},
    {"SUB_TIME", VT, false, 100, 250, 0, 0},
    {"SUB_TIME", VT, false, 250, 100, 150, 0},
    // comparisons: signedness by type, whole bytes for 8-bit equality
    {"GT_UDINT", V32, true, 0xFFFFFFFF, 1, 1, 0},
    {"GT_DINT", V32, true, 0xFFFFFFFF, 1, 0, 0},
    {"GE_DINT", V32, true, 5, 5, 1, 0},
    {"GT_SINT", V8, true, 200, 100, 0, 0},
    {"GT_USINT", V8, true, 200, 100, 1, 0},
    {"GE_USINT", V8, true, 99, 100, 0, 0},
    {"GT_INT", V16, true, 0x8000, 1, 0, 0},
    {"GT_UINT", V16, true, 0x8000, 1, 1, 0},
    {"GE_UINT", V16, true, 7, 7, 1, 0},
    {"GE_UDINT", V32, true, 0x80000000, 0x7FFFFFFF, 1, 0},
    {"GT_LINT", V64, true, uint64_t(-1), 1, 0, 0},
    {"GE_LINT", V64, true, 0x100000000, 0xFFFFFFFF, 1, 0},
    {"EQ_BOOL", V8, true, 2, 1, 0, 0},
    {"NE_SINT", V8, true, 2, 1, 1, 0},
    {"EQ_INT", V16, true, 0x1234, 0x1234, 1, 0},
    {"EQ_DINT", V32, true, 7, 8, 0, 0},
    {"NE_LINT", V64, true, 1ull << 40, 1, 1, 0},
    {"EQ_REAL", V32, true, fb(-0.0f), fb(0.0f), 1, 0},
    {"NE_REAL", V32, true, fb(NAN), fb(NAN), 1, 0},
    {"GT_REAL", V32, true, fb(-1.0f), fb(-2.0f), 1, 0},
    {"GE_LREAL", V64, true, db(1.0), db(1.5), 0, 0},
    {"EQ_LREAL", V64, true, db(0.5), db(0.5), 1, 0},
    {"GT_TIME", VT, true, 0xFFFFFFFF, 1, 1, 0},
    {"GE_TIME", VT, true, 3, 4, 0, 0},
    {"EQ_TIME", VT, true, 9, 9, 1, 0},
    {"NE_TIME", VT, true, 9, 9, 0, 0},
    // logic and bit tests
    {"OR_BOOL", V8, false, 0x01, 0x02, 0x03, 0},
    {"AND_BOOL", V8, false, 0x03, 0x02, 0x02, 0},
    {"XOR_BOOL", V8, false, 0x01, 0x01, 0x00, 0},
    {"TESTBITS_8", V8, true, 0xF0, 0x10, 1, 0},
    {"TESTBITS_16", V16, true, 0xF000, 0x0F00, 0, 0},
    {"TESTBITS_32", V32, true, 0x80000000, 0x80000001, 1, 0},
};

// Runs each row as a program of its own in a new fixture, so neither variables nor queued errors
// carry over from one row to the next.
TEST(InterpData, TypedOperations) {
  for (const BinCase& c : kBinCases) {
    SCOPED_TRACE(c.op);
    VmFixture fx;
    // A name stands for an index only. The instruction's type selects the table, so the same three
    // names fit rows of every width.
    fx.names = {{"d", 1}, {"a", 2}, {"b", 3}};
    fx.program(1, std::string(c.op) + " d, a, b\nRET");
    setRaw(fx, c.table, 2, c.a);
    setRaw(fx, c.table, 3, c.b);
    // The run must return 1 for the zero divisors as well: they queue an error but do not end the
    // program.
    EXPECT_EQ(fx.run(1), 1);
    // Comparisons and bit tests put their result in the BOOL table at index 1, even when the
    // operands come from a wider table.
    uint64_t got = c.boolResult ? fx.b8(1) : getRaw(fx, c.table, 1);
    EXPECT_EQ(got, c.want);
    auto errs = fx.errors();
    if (c.error) {
      // An assertion rather than an expectation, since errs[0] is read next and must exist.
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].code, c.error);
      EXPECT_EQ(errs[0].argument, 3);  // the divisor's index
      EXPECT_EQ(errs[0].value, (2u << 16) | 1u);
      // The mask leaves only the run state, so other flag bits cannot disturb the comparison.
      EXPECT_EQ(fx.st()->flags & Q7ST_RUNSTATE_MASK, Q7ST_RUNNING);  // goes on
    } else {
      EXPECT_TRUE(errs.empty());
    }
  }
}

// REAL and LREAL with a NaN on one side and a number on the other: the NaN comes out, quieted,
// whichever side it is on; of two NaNs the first one's. An invalid operation (infinity less
// infinity, zero times infinity, infinity by infinity) gives a NaN; a number by infinity is
// defined; a zero divisor is the fixed result whatever the dividend.
struct FloatCase {
  const char* op;
  int table;
  uint64_t a, b;
  uint64_t want;  // kAnyNan: any NaN
  uint16_t error;
};
// An invalid operation makes a NaN whose sign differs between processors, so such rows ask only
// for some NaN. The marker cannot clash with an exact result: REAL patterns have zero upper bits,
// and no LREAL row expects this pattern.
constexpr uint64_t kAnyNan = ~0ull;
// The payloads 3, 5 and 7 differ so that the result shows which operand it came from. Quieting
// sets bit 22 and keeps the rest: 0x7F800005 becomes 0x7FC00005.
constexpr uint32_t kQNanF = 0x7FC00003, kSNanF = 0x7F800005, kNegNanF = 0xFFC00007;
// The same three kinds for LREAL, where the quiet bit is bit 51: 0x7FF0000000000005 becomes
// 0x7FF8000000000005.
constexpr uint64_t kQNanD = 0x7FF8000000000003, kSNanD = 0x7FF0000000000005,
                   kNegNanD = 0xFFF8000000000007;
const float kInfF = std::numeric_limits<float>::infinity();
const double kInfD = std::numeric_limits<double>::infinity();

// The SUB rows with a NaN as b expect its sign unchanged, so subtracting by flipping the sign of b
// and adding would fail them. Infinity plus a NaN and zero times a NaN must keep the operand's
// payload. In NaN / 0 the zero divisor takes precedence over the NaN: the fixed result and the
// error are expected. The LREAL rows repeat the REAL rows at 64 bits.
const FloatCase kFloatCases[] = {
    {"ADD_REAL", V32, fb(1.0f), kQNanF, kQNanF, 0},
    {"ADD_REAL", V32, kQNanF, fb(1.0f), kQNanF, 0},
    {"ADD_REAL", V32, fb(-2.5f), kSNanF, 0x7FC00005, 0},
    {"ADD_REAL", V32, fb(kInfF), kNegNanF, kNegNanF, 0},
    {"SUB_REAL", V32, fb(1.0f), kQNanF, kQNanF, 0},
    {"SUB_REAL", V32, kNegNanF, fb(1.0f), kNegNanF, 0},
    {"SUB_REAL", V32, kQNanF, kNegNanF, kQNanF, 0},
    {"MUL_REAL", V32, fb(3.0f), kQNanF, kQNanF, 0},
    {"MUL_REAL", V32, kSNanF, fb(3.0f), 0x7FC00005, 0},
    {"MUL_REAL", V32, fb(0.0f), kNegNanF, kNegNanF, 0},
    {"DIV_REAL", V32, fb(1.0f), kQNanF, kQNanF, 0},
    {"DIV_REAL", V32, kQNanF, fb(4.0f), kQNanF, 0},
    {"DIV_REAL", V32, kNegNanF, kQNanF, kNegNanF, 0},
    {"DIV_REAL", V32, kQNanF, fb(0.0f), 0x7CF0BDC2, 12},
    {"ADD_REAL", V32, fb(kInfF), fb(-kInfF), kAnyNan, 0},
    {"ADD_REAL", V32, fb(kInfF), fb(1.0f), fb(kInfF), 0},
    {"SUB_REAL", V32, fb(kInfF), fb(kInfF), kAnyNan, 0},
    {"MUL_REAL", V32, fb(0.0f), fb(kInfF), kAnyNan, 0},
    {"MUL_REAL", V32, fb(kInfF), fb(-2.0f), fb(-kInfF), 0},
    {"DIV_REAL", V32, fb(kInfF), fb(kInfF), kAnyNan, 0},
    {"DIV_REAL", V32, fb(1.0f), fb(-kInfF), fb(-0.0f), 0},
    {"ADD_LREAL", V64, db(1.0), kQNanD, kQNanD, 0},
    {"ADD_LREAL", V64, kQNanD, db(1.0), kQNanD, 0},
    {"ADD_LREAL", V64, db(-2.5), kSNanD, 0x7FF8000000000005, 0},
    {"ADD_LREAL", V64, db(kInfD), kNegNanD, kNegNanD, 0},
    {"SUB_LREAL", V64, db(1.0), kQNanD, kQNanD, 0},
    {"SUB_LREAL", V64, kNegNanD, db(1.0), kNegNanD, 0},
    {"SUB_LREAL", V64, kQNanD, kNegNanD, kQNanD, 0},
    {"MUL_LREAL", V64, db(3.0), kQNanD, kQNanD, 0},
    {"MUL_LREAL", V64, kSNanD, db(3.0), 0x7FF8000000000005, 0},
    {"MUL_LREAL", V64, db(0.0), kNegNanD, kNegNanD, 0},
    {"DIV_LREAL", V64, db(1.0), kQNanD, kQNanD, 0},
    {"DIV_LREAL", V64, kQNanD, db(4.0), kQNanD, 0},
    {"DIV_LREAL", V64, kNegNanD, kQNanD, kNegNanD, 0},
    {"DIV_LREAL", V64, kQNanD, db(0.0), db(1.0e307), 18},
    {"ADD_LREAL", V64, db(kInfD), db(-kInfD), kAnyNan, 0},
    {"ADD_LREAL", V64, db(kInfD), db(1.0), db(kInfD), 0},
    {"SUB_LREAL", V64, db(kInfD), db(kInfD), kAnyNan, 0},
    {"MUL_LREAL", V64, db(0.0), db(kInfD), kAnyNan, 0},
    {"MUL_LREAL", V64, db(kInfD), db(-2.0), db(-kInfD), 0},
    {"DIV_LREAL", V64, db(kInfD), db(kInfD), kAnyNan, 0},
    {"DIV_LREAL", V64, db(1.0), db(-kInfD), db(-0.0), 0},
};

TEST(InterpData, RealArithmeticWithNansAndInfinities) {
  for (const FloatCase& c : kFloatCases) {
    // The operands belong in the trace because the same instruction occurs in several rows and its
    // name alone would not tell which one failed.
    SCOPED_TRACE(testing::Message() << c.op << " 0x" << std::hex << c.a << ", 0x" << c.b);
    VmFixture fx;
    fx.names = {{"d", 1}, {"a", 2}, {"b", 3}};
    fx.program(1, std::string(c.op) + " d, a, b\nRET");
    setRaw(fx, c.table, 2, c.a);
    setRaw(fx, c.table, 3, c.b);
    EXPECT_EQ(fx.run(1), 1);
    // Results are compared as bits. As floating-point values a NaN would never equal itself, and
    // the -0.0 expected from 1 / -infinity would pass for +0.0.
    uint64_t got = getRaw(fx, c.table, 1);
    if (c.want == kAnyNan) {
      // A REAL has to be narrowed to its 32 bits before the cast; read as a double, the
      // zero-extended pattern would not be a NaN.
      bool nan = c.table == V64 ? std::isnan(std::bit_cast<double>(got))
                                : std::isnan(std::bit_cast<float>(uint32_t(got)));
      EXPECT_TRUE(nan) << std::hex << got;
    } else {
      EXPECT_EQ(got, c.want) << std::hex << got;
    }
    auto errs = fx.errors();
    // Also checks that an invalid operation such as infinity less infinity queues no error; only
    // the zero divisors do.
    ASSERT_EQ(errs.size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(errs[0].code, c.error);
    }
  }
}

// Index 1 is used as DINT, SINT, LREAL, 16-bit word, STRING and TIME at once. Each type has its
// own table, so the results stand side by side and can all be checked after one run.
TEST(InterpData, NegateNotMoveAndSetBits) {
  VmFixture fx;
  fx.names = {{"d", 1}, {"a", 2}, {"m", 3}, {"c", 4}, {"e", 5}};
  fx.set<int32_t>(V32, 2, std::numeric_limits<int32_t>::min());
  fx.set<int8_t>(V8, 2, 5);
  fx.set<double>(V64, 2, 2.5);
  fx.set<uint16_t>(V16, 1, 0x00F0);
  fx.set<uint16_t>(V16, 3, 0x0F0F);
  fx.set<uint8_t>(V8, 4, 1);
  fx.setStr(2, "hello");
  // The order matters for NOT_BOOL: it reads the 8-bit d that NEG_SINT has just written. -5 is
  // 0xFB, and any non-zero byte counts as true, so e becomes 0.
  fx.program(1, R"(
      NEG_DINT d, a        ; the most negative value wraps to itself
      NEG_SINT d, a
      NEG_LREAL d, a
      NOT_BOOL e, d        ; d (BOOL) holds -5: not zero
      SETBITS_16 d, m, c   ; c set: d OR m
      MOVE_STRING d, a
      MOVE_TIME d, a
      RET)");
  fx.set<uint32_t>(VT, 2, 777);
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(1), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(int8_t(fx.b8(1)), -5);
  EXPECT_EQ(fx.get<double>(V64, 1), -2.5);
  EXPECT_EQ(fx.b8(5), 0);
  // 0x00F0 OR 0x0F0F = 0x0FFF. This value stays in d and is the input of the second run below.
  EXPECT_EQ(fx.get<uint16_t>(V16, 1), 0x0FFF);
  EXPECT_EQ(fx.str(1), "hello");
  EXPECT_EQ(fx.t(1), 777u);
  // c clear: d AND NOT m
  fx.set<uint8_t>(V8, 4, 0);
  fx.program(1, "SETBITS_16 d, m, c\nRET");
  ASSERT_EQ(fx.run(1), 1);
  // 0x0FFF AND NOT 0x0F0F = 0x0FFF AND 0xF0F0 = 0x00F0. That is the starting value again, because
  // it shares no bit with the mask.
  EXPECT_EQ(fx.get<uint16_t>(V16, 1), 0x00F0);
}

TEST(InterpData, StringOperations) {
  VmFixture fx;
  fx.names = {{"d", 1}, {"a", 2}, {"b", 3}, {"r", 4}};
  // When one string is the beginning of the other, the longer one is the greater: "ab" is above
  // "a".
  struct { const char* op; const char* a; const char* b; uint8_t want; } cases[] = {
      {"GT_STRING", "ab", "a", 1}, {"GT_STRING", "a", "ab", 0}, {"GE_STRING", "x", "x", 1},
      {"EQ_STRING", "x", "x", 1},  {"NE_STRING", "x", "y", 1},  {"GT_STRING", "b", "a", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.a + " " + c.b);
    fx.setStr(2, c.a);
    fx.setStr(3, c.b);
    fx.program(1, std::string(c.op) + " r, a, b\nRET");
    ASSERT_EQ(fx.run(1), 1);
    EXPECT_EQ(fx.b8(4), c.want);
  }
  // 3 + 11 = 14 characters, two more than d can hold, so the result loses "mn".
  fx.setStr(2, "abc");
  fx.setStr(3, "defghijklmn");
  // The constant goes to b only after the concatenation has read it. Its 18 characters are cut to
  // 12 in the same way.
  fx.program(1, R"(
      CONCAT_STRING d, a, b   ; cut at the capacity (12)
      CONST_STRING b, "0123456789abcdefgh"
      RET)");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.str(1), "abcdefghijkl");
  EXPECT_EQ(fx.str(3), "0123456789ab");
}

TEST(InterpData, IndexedAccessChecksTheElement) {
  VmFixture fx;
  fx.names = {{"arr", 10}, {"v", 1}, {"x", 2}, {"out", 3}};
  // The array is simply consecutive indices of the DINT table: element i sits at index 10 + i and
  // holds 100 + i, so a loaded value tells which element was read.
  for (int i = 0; i < 8; ++i) fx.set<int32_t>(V32, uint16_t(10 + i), 100 + i);
  // v = 5 addresses index 10 + 5 = 15, which holds 105 before the store and -1 after it.
  fx.set<int32_t>(V32, 1, 5);
  fx.program(1, R"(
      LDX_DINT out, arr, v     ; out := arr[5]
      STX_DINT arr, v, x       ; arr[5] := x
      RET)");
  fx.set<int32_t>(V32, 2, -1);
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(3), 105);
  EXPECT_EQ(fx.i32(15), -1);

  // An element beyond the table: error 8 with the instruction's value, the application
  // stopped, nothing written.
  fx.set<int32_t>(V32, 1, 60);  // 10 + 60 >= 64
  // The first run left 105 in out. Clearing it makes a load that still writes visible in the check
  // below.
  fx.set<int32_t>(V32, 3, 0);
  // Returns 0 because the faulty access ends the run, unlike a division by zero, after which the
  // program continues.
  ASSERT_EQ(fx.run(1), 0);
  auto errs = fx.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, Q7E_BAD_OPCODE);
  EXPECT_EQ(errs[0].argument, OP_LDX_DINT);
  EXPECT_EQ(errs[0].value, (2u << 16) | 1u);
  EXPECT_EQ(fx.st()->flags & Q7ST_RUNSTATE_MASK, Q7ST_STOPPED);
  EXPECT_EQ(fx.i32(3), 0);
  // A negative offset below the table's start is refused the same way.
  fx.st()->flags = Q7ST_INITIAL | Q7ST_RUNNING;
  // 10 - 11 = -1, one below the first index. The state was set back to running just before, as the
  // previous failure had stopped the application.
  fx.set<int32_t>(V32, 1, -11);
  EXPECT_EQ(fx.run(1), 0);
  // One error, not two: the entry already read after the first failure does not appear again.
  EXPECT_EQ(fx.errors().size(), 1u);
}

// The _LK instructions test the lock bit of the variable they are about to write, chosen by the
// type of the result and by the final index; the base instructions do not test it.
TEST(InterpData, LockedVariantsSkipTheWholeInstruction) {
  VmFixture fx;
  fx.names = {{"d", 1}, {"a", 2}, {"b", 3}, {"arr", 10}, {"v", 4}, {"z", 5}};
  fx.set<int32_t>(V32, 1, 11);
  fx.set<int32_t>(V32, 2, 1);
  fx.set<int32_t>(V32, 3, 2);
  fx.set<int32_t>(V32, 4, 5);
  // The INT operands have their own values, 9 and 1, so GT_INT_LK gives 1 independently of the
  // DINTs 1 and 2 at the same indices.
  fx.set<int16_t>(V16, 2, 9);
  fx.set<int16_t>(V16, 3, 1);
  fx.lock(1) = 0x04;   // the DINT of index 1 is forced, not its BOOL
  fx.lock(15) = 0x01;  // element 5 of the BOOL array
  fx.set<uint8_t>(V8, 2, 1);
  fx.program(1, R"(
      ADD_DINT_LK d, a, b      ; skipped
      GT_INT_LK d, a, b        ; writes the BOOL: only the DINT is locked
      STX_BOOL_LK arr, v, a    ; element 5 locked: skipped
      STX_BOOL arr, z, a       ; base instruction: writes element 15 whatever the lock
      DIV_DINT_LK d, a, z      ; skipped: no error either
      RET)");
  ASSERT_EQ(fx.run(1), 1);
  // The unlocked addition would have stored 1 + 2 = 3 here.
  EXPECT_EQ(fx.i32(1), 11);
  EXPECT_EQ(fx.b8(1), 1);
  EXPECT_EQ(fx.b8(15), 0);
  // The lock has to be tested before the divisor; otherwise the skipped division could still queue
  // its error.
  EXPECT_TRUE(fx.errors().empty());
  // Only element 0 locked: the locked store writes element 5.
  fx.lock(15) = 0;
  // Locks the array's base index while v still selects index 15. A store that tested the base
  // instead of the element would wrongly be skipped.
  fx.lock(10) = 0x01;
  fx.program(1, "STX_BOOL_LK arr, v, a\nADD_DINT d, a, b\nRET");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(15), 1);
  EXPECT_EQ(fx.i32(1), 3);  // the base instruction ignores the lock
}

TEST(InterpData, ConstantsAndTheRawAddress) {
  VmSizes s;
  // A 32-byte raw segment has the offsets 0 to 31, which the last program of this test relies on.
  s.raw = 32;
  VmFixture fx(s);
  fx.names = {{"d", 1}};
  // RAW_ADDRESS sets a target that the next store to index 0 uses up. The second such store
  // therefore finds none, and must reach neither the raw bytes nor variable 0.
  fx.program(1, R"(
      CONST_32 d, 0x3F800000   ; REAL 1.0
      CONST_64 d, -2
      CONST_8 d, 0x1FF         ; low byte
      CONST_16 d, 0xBEEF
      CONST_TIME d, 86400000
      SET_TRUE 2
      RAW_ADDRESS 6
      CONST_16 0, 0x1234       ; index 0: into the raw segment, once
      CONST_16 0, 0x5678       ; raw address used up: nothing written
      RET)");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.f32(1), 1.0f);
  EXPECT_EQ(fx.get<int64_t>(V64, 1), -2);
  EXPECT_EQ(fx.b8(1), 0xFF);
  EXPECT_EQ(fx.get<uint16_t>(V16, 1), 0xBEEF);
  EXPECT_EQ(fx.t(1), 86400000u);
  EXPECT_EQ(fx.b8(2), 1);
  // The low byte comes first, so 0x1234 is 0x34 at offset 6 and 0x12 at offset 7. The values also
  // show that 0x5678 did not overwrite them.
  EXPECT_EQ(fx.raw()[6], 0x34);
  EXPECT_EQ(fx.raw()[7], 0x12);
  EXPECT_EQ(fx.get<uint16_t>(V16, 0), 0);
  // A raw address beyond the segment: error 8.
  fx.program(1, "RAW_ADDRESS 31\nCONST_32 0, 1\nRET");
  // Offset 31 is itself inside the segment, but four bytes from there would need offsets 31 to 34.
  // The whole width of the access counts, not just its start.
  EXPECT_EQ(fx.run(1), 0);
  EXPECT_EQ(fx.errors().at(0).code, Q7E_BAD_OPCODE);
}

TEST(InterpData, LocksCountOnce) {
  VmFixture fx;
  // The lock byte of an index has one bit per type: LOCK_8 sets 0x01, LOCK_32 0x04 and LOCK_STRING
  // 0x20. Index 7 thus ends at 0x01 + 0x04 = 0x05.
  ASSERT_EQ(fx.immediate("LOCK_32 7\nLOCK_32 7\nLOCK_8 7\nLOCK_STRING 3"), 1);
  EXPECT_EQ(fx.lock(7), 0x05);
  EXPECT_EQ(fx.lock(3), 0x20);
  // Four instructions but three locks: the count rises only when a bit changes from clear to set.
  EXPECT_EQ(fx.st()->lock_count, 3u);
  EXPECT_TRUE(fx.st()->flags & Q7ST_LOCKED);
  // The second UNLOCK_32 and the UNLOCK_16 meet bits that are already clear, so the count falls by
  // one only, from 3 to 2.
  ASSERT_EQ(fx.immediate("UNLOCK_32 7\nUNLOCK_32 7\nUNLOCK_16 7"), 1);
  EXPECT_EQ(fx.lock(7), 0x01);
  EXPECT_EQ(fx.st()->lock_count, 2u);
  ASSERT_EQ(fx.immediate("UNLOCK_ALL"), 1);
  EXPECT_EQ(fx.lock(7), 0);
  EXPECT_EQ(fx.st()->lock_count, 0u);
  // The flag goes together with the last lock; it must not outlive a count of 0.
  EXPECT_FALSE(fx.st()->flags & Q7ST_LOCKED);
}

TEST(InterpData, EdgesAndTheFirstCycleAfterAChange) {
  VmFixture fx;
  fx.names = {{"q", 1}, {"in", 2}, {"mem", 3}, {"qf", 4}, {"memf", 5}};
  // Each edge instruction compares the input with its own memory variable and then updates that
  // memory. They need separate ones: with a shared memory the first instruction would hide the
  // change from the second.
  fx.program(1, "RISING_EDGE q, in, mem\nFALLING_EDGE qf, in, memf\nRET");
  fx.set<uint8_t>(V8, 2, 1);
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(1), 1);
  EXPECT_EQ(fx.b8(3), 1);
  // The input is still 1 and the memory is now 1 as well, so q drops after a single cycle.
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(1), 0);
  fx.set<uint8_t>(V8, 2, 0);
  // The falling edge is seen only because memf followed the input to 1 in the earlier runs.
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(4), 1);
  // After an on-line change the edge is not reported, but the memory follows the input.
  fx.st()->options |= Q7OPT_AFTER_CHANGE;
  fx.set<uint8_t>(V8, 2, 1);
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.b8(1), 0);
  // Had the memory stayed at 0, the suppressed edge would be reported one cycle late.
  EXPECT_EQ(fx.b8(3), 1);
}

TEST(InterpData, RunningTimeValues) {
  VmSizes s;
  s.timers = 3;  // two entries usable
  VmFixture fx(s);
  // 100 ms before 24 hours (86400000 ms), so that the next step crosses the limit.
  fx.st()->cycle_tick = 86399900;
  fx.set<uint32_t>(VT, 1, 86399900);
  // Starting index 1 twice takes one entry, so index 2 still finds room. The full table is no
  // failure: the run returns 1 and index 3 is just not started.
  ASSERT_EQ(fx.immediate("TIMER_START 1\nTIMER_START 1\nTIMER_START 2\nTIMER_START 3"), 1);
  EXPECT_EQ(fx.db()->tables[Q7TB_TIMERS].used, 2);  // the third does not fit
  fx.st()->cycle_tick = 86399900u + 200u;
  // Adds the time passed since the last stamp to each running value. Variable 1 becomes 86399900 +
  // 200 - 86400000 = 100, and variable 2 becomes 0 + 200.
  Q7VM_AdvanceTimers(fx.db());
  EXPECT_EQ(fx.t(1), 100u);  // wrapped at 24 hours
  EXPECT_EQ(fx.t(2), 200u);
  EXPECT_EQ(fx.t(3), 0u);
  ASSERT_EQ(fx.immediate("TIMER_STOP 1"), 1);
  fx.st()->cycle_tick += 50;
  Q7VM_AdvanceTimers(fx.db());
  // Stopping keeps the value reached; only variable 2 gains the 50 ms.
  EXPECT_EQ(fx.t(1), 100u);
  EXPECT_EQ(fx.t(2), 250u);
  // After a warm start every running value stands still.
  Q7VM_RestampActiveSteps(fx.db());
  fx.st()->cycle_tick += 50;
  Q7VM_AdvanceTimers(fx.db());
  // Without the restamp this would be 300.
  EXPECT_EQ(fx.t(2), 250u);
}

TEST(InterpData, RawSegmentLoadStoreCopy) {
  VmSizes s;
  s.raw = 64;
  VmFixture fx(s);
  // x and s share index 1 without conflict, one being a DINT and the other a STRING.
  fx.names = {{"x", 1}, {"off", 2}, {"off2", 3}, {"n", 4}, {"y", 5}, {"s", 1}};
  fx.set<int32_t>(V32, 1, 0x11223344);
  fx.set<int32_t>(V32, 2, 8);
  fx.set<int32_t>(V32, 3, 20);
  fx.set<int32_t>(V32, 4, 4);
  fx.raw()[40] = 5;  // a Q7String of capacity 5 at raw offset 40
  fx.setStr(1, "abcdefg");
  fx.names["off3"] = 6;
  fx.set<int32_t>(V32, 6, 40);
  // The steps build on each other: the copy needs the stored bytes at 8, and the load needs the
  // copy at 20. The load with type 99 comes after y has been filled, so the later check of y shows
  // that it changes nothing and does not end the program.
  fx.program(1, R"(
      RAW_STORE 2, x, off       ; DINT x -> raw[8..11]
      RAW_COPY off2, off, n     ; raw[20..23] := raw[8..11]
      RAW_LOAD 2, y, off2
      RAW_STORE 5, s, off3      ; STRING cut to the record's capacity
      RAW_LOAD 99, y, off       ; unknown type: nothing
      RET)");
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.i32(5), 0x11223344);
  // The length byte follows the capacity byte and the characters start at offset 42. The seven
  // characters of "abcdefg" are recorded as 5.
  EXPECT_EQ(fx.raw()[41], 5);
  // The length is passed explicitly, so the check does not depend on a terminating zero in the
  // record.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fx.raw() + 42), 5), "abcde");
  // An offset that leaves the segment: error 8, nothing copied.
  fx.set<int32_t>(V32, 3, 62);
  fx.program(1, "RAW_COPY off2, off, n\nRET");
  // 62 + 4 = 66 exceeds the 64 bytes, although the copy would start inside the segment.
  EXPECT_EQ(fx.run(1), 0);
  EXPECT_EQ(fx.errors().at(0).argument, OP_RAW_COPY);
}

TEST(InterpData, ConvertTestsTheDestinationLock) {
  VmFixture fx;
  fx.names = {{"d", 1}, {"a", 2}};
  fx.set<int32_t>(V32, 2, 42);
  fx.program(1, "CONVERT_LK d, a, 3, 2\nRET");  // DINT 42 -> REAL
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.f32(1), 42.0f);
  // Clears the first result so that a conversion despite the lock would show up as 42.
  fx.set<float>(V32, 1, 0.0f);
  // The bit that locks a DINT covers the REAL too, since both types share the 32-bit table.
  fx.lock(1) = 0x04;
  ASSERT_EQ(fx.run(1), 1);
  EXPECT_EQ(fx.f32(1), 0.0f);
}

}  // namespace

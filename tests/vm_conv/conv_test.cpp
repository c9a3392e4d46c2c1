// Type conversion: both matrices cell by cell, text <-> number, FORMAT_NUMBER.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/vm/q7_conv.h"
#include "tests/vm_str/q7_test_db.h"

namespace {

// Columns of the matrices: one source variable per type, all at index 1 of their tables
// except where two types share a table (DINT 1, UDINT 2, REAL 3 in table 8; SINT 1, USINT 2,
// BOOL 3 in table 6; INT 1, UINT 2; LINT 1, LREAL 2; TIME 1; STRING 1).
struct Col { int type; uint32_t index; };
// This order is the column order of both matrices: expect[c] of a row belongs to kCols[c]. STRING
// must stay last, because the raw matrix has no such column and simply stops after 11.
const Col kCols[] = {
    {Q7T_BOOL, 3}, {Q7T_SINT, 1}, {Q7T_USINT, 2}, {Q7T_INT, 1}, {Q7T_UINT, 2}, {Q7T_DINT, 1},
    {Q7T_UDINT, 2}, {Q7T_REAL, 3}, {Q7T_TIME, 1}, {Q7T_LINT, 1}, {Q7T_LREAL, 2}, {Q7T_STRING, 1},
};
// Destinations live at other indexes (10 in each table, STRING 2).
uint32_t DstIndex(int type) { return type == Q7T_STRING ? 2 : 10; }

// The values are picked so that narrowing, sign extension and truncation each leave a different
// trace in the expected cells. Changing one means working out its whole column again in both
// matrices.
void FillSources(TestDb& t) {
  t.put<uint8_t>(Q7T_BOOL, 3, 2);  // a BOOL byte that is neither 0 nor 1
  t.put<int8_t>(Q7T_SINT, 1, -1);
  t.put<uint8_t>(Q7T_USINT, 2, 255);
  t.put<int16_t>(Q7T_INT, 1, -2);
  t.put<uint16_t>(Q7T_UINT, 2, 65535);
  t.put<int32_t>(Q7T_DINT, 1, -3);
  // 3000000000 is 0xB2D05E00: its low byte is 0, its low 16 bits are 0x5E00 = 24064, and read as a
  // signed 32-bit number it is -1294967296.
  t.put<uint32_t>(Q7T_UDINT, 2, 3000000000u);
  // Truncation toward zero gives -1 where rounding would give -2, so the two can't be confused.
  t.put<float>(Q7T_REAL, 3, -1.9f);
  t.put<uint32_t>(Q7T_TIME, 1, 3000000000u);
  // Bits are set on both sides of each narrowing: the low byte is 2, the low 16 and the low 32
  // bits are 258, and the full value is 4294967554.
  t.put<int64_t>(Q7T_LINT, 1, 0x100000102LL);
  // The fraction is dropped first, then the integer is narrowed: 300 stays whole in INT, but SINT
  // and USINT keep 300 - 256 = 44.
  t.put<double>(Q7T_LREAL, 2, 300.7);
  // Only the leading digits count for a number, so the numeric rows expect 12 (BOOL 1), while the
  // STRING row expects the text unchanged.
  t.setStr(1, "12abc");
}

// A destination variable read back as text.
std::string Show(const void* p, int type, TestDb* t = nullptr) {
  char b[64];
  switch (type) {
    case Q7T_BOOL: case Q7T_USINT: return std::to_string(*static_cast<const uint8_t*>(p));
    case Q7T_SINT: return std::to_string(*static_cast<const int8_t*>(p));
    // Copying the bytes out lets p point into a plain byte array, as in the raw tests, without any
    // demand on its alignment.
    case Q7T_INT: { int16_t v; std::memcpy(&v, p, 2); return std::to_string(v); }
    case Q7T_UINT: { uint16_t v; std::memcpy(&v, p, 2); return std::to_string(v); }
    case Q7T_DINT: { int32_t v; std::memcpy(&v, p, 4); return std::to_string(v); }
    case Q7T_UDINT: case Q7T_TIME: { uint32_t v; std::memcpy(&v, p, 4); return std::to_string(v); }
    case Q7T_LINT: { int64_t v; std::memcpy(&v, p, 8); return std::to_string(v); }
    // Nine significant digits tell any two floats apart, and 17 do so for doubles. That is why
    // -1.9f shows as -1.89999998 here and as -1.8999999761581421 once widened to LREAL.
    case Q7T_REAL: { float v; std::memcpy(&v, p, 4); std::snprintf(b, sizeof b, "%.9g", v); return b; }
    case Q7T_LREAL: { double v; std::memcpy(&v, p, 8); std::snprintf(b, sizeof b, "%.17g", v); return b; }
    // p is ignored and may be null here, but t must be given: the text is read from the
    // destination string of the database.
    case Q7T_STRING: return t->str(DstIndex(Q7T_STRING));
  }
  // An unlisted type gives a text that no expected cell holds, so the comparison fails instead of
  // passing by chance.
  return "?";
}

// One matrix row: the destination type and the expected text for each source, in kCols order. Rows
// hold 12 entries in the VM matrix and 11 in the raw one, and the loops index them without
// checking the size.
struct Row { int dst; std::vector<std::string> expect; };

// Sources: BOOL 2, SINT -1, USINT 255, INT -2, UINT 65535, DINT -3, UDINT 3000000000,
// REAL -1.9, TIME 3000000000, LINT 0x100000102, LREAL 300.7, STRING '12abc'.
const std::vector<Row> kVmMatrix = {
    {Q7T_BOOL, {"2", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}},
    {Q7T_SINT, {"2", "-1", "-1", "-2", "-1", "-3", "0", "-1", "0", "2", "44", "12"}},
    {Q7T_USINT, {"2", "255", "255", "254", "255", "253", "0", "255", "0", "2", "44", "12"}},
    {Q7T_INT, {"2", "-1", "255", "-2", "-1", "-3", "24064", "-1", "24064", "258", "300", "12"}},
    {Q7T_UINT, {"2", "65535", "255", "65534", "65535", "65533", "24064", "65535", "24064", "258", "300", "12"}},
    {Q7T_DINT, {"1", "-1", "255", "-2", "65535", "-3", "-1294967296", "-1", "-1294967296", "258", "300", "12"}},
    {Q7T_UDINT, {"2", "4294967295", "255", "4294967294", "65535", "4294967293", "3000000000", "4294967295", "3000000000", "258", "300", "12"}},
    {Q7T_TIME, {"1", "4294967295", "255", "4294967294", "65535", "4294967293", "3000000000", "0", "3000000000", "258", "300", "12"}},
    {Q7T_LINT, {"2", "-1", "255", "-2", "65535", "-3", "3000000000", "-1", "3000000000", "4294967554", "300", "12"}},
    {Q7T_REAL, {"1", "-1", "255", "-2", "65535", "-3", "3e+09", "-1.89999998", "3e+09", "4.29496781e+09", "300.700012", "12"}},
    {Q7T_LREAL, {"1", "-1", "255", "-2", "65535", "-3", "3000000000", "-1.8999999761581421", "3000000000", "4294967554", "300.69999999999999", "12"}},
    {Q7T_STRING, {"1", "-1", "255", "-2", "65535", "-3", "3000000000", "-1.9", "-1294967296", "4294967554", "300.7", "12abc"}},
};

// The raw matrix (no STRING): where it differs from the VM one, BOOL sources stay their byte
// (2) for integers and become 0/1 only for BOOL, and negative floats into unsigned types
// saturate at 0 through the unsigned intermediate.
const std::vector<Row> kRawMatrix = {
    {Q7T_BOOL, {"1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}},
    {Q7T_SINT, {"2", "-1", "-1", "-2", "-1", "-3", "0", "-1", "0", "2", "44"}},
    {Q7T_USINT, {"2", "255", "255", "254", "255", "253", "0", "0", "0", "2", "44"}},
    {Q7T_INT, {"2", "-1", "255", "-2", "-1", "-3", "24064", "-1", "24064", "258", "300"}},
    {Q7T_UINT, {"2", "65535", "255", "65534", "65535", "65533", "24064", "0", "24064", "258", "300"}},
    {Q7T_DINT, {"2", "-1", "255", "-2", "65535", "-3", "-1294967296", "-1", "-1294967296", "258", "300"}},
    {Q7T_UDINT, {"2", "4294967295", "255", "4294967294", "65535", "4294967293", "3000000000", "0", "3000000000", "258", "300"}},
    {Q7T_TIME, {"2", "4294967295", "255", "4294967294", "65535", "4294967293", "3000000000", "0", "3000000000", "258", "300"}},
    {Q7T_LINT, {"2", "-1", "255", "-2", "65535", "-3", "3000000000", "-1", "3000000000", "4294967554", "300"}},
    {Q7T_REAL, {"2", "-1", "255", "-2", "65535", "-3", "3e+09", "-1.89999998", "3e+09", "4.29496781e+09", "300.700012"}},
    {Q7T_LREAL, {"2", "-1", "255", "-2", "65535", "-3", "3000000000", "-1.8999999761581421", "3000000000", "4294967554", "300.69999999999999"}},
};

// Used only to make failure messages readable.
const char* Name(int t) {
  switch (t) {
    case Q7T_BOOL: return "BOOL"; case Q7T_SINT: return "SINT"; case Q7T_USINT: return "USINT";
    case Q7T_INT: return "INT"; case Q7T_UINT: return "UINT"; case Q7T_DINT: return "DINT";
    case Q7T_UDINT: return "UDINT"; case Q7T_REAL: return "REAL"; case Q7T_TIME: return "TIME";
    case Q7T_LINT: return "LINT"; case Q7T_LREAL: return "LREAL"; case Q7T_STRING: return "STRING";
  }
  return "?";
}

TEST(ConvTest, VmMatrixEveryPair) {
  for (const Row& r : kVmMatrix) {
    for (size_t c = 0; c < 12; ++c) {
      // A new database for each cell, so that a conversion that writes nothing can't pass on the
      // result left by the cell before it.
      TestDb t({10, 30});
      FillSources(t);
      // Operand order is destination index, source index, destination type, source type. REAL to
      // DINT, for example, is {10, 3, Q7T_DINT, Q7T_REAL}.
      const uint16_t ops[4] = {uint16_t(DstIndex(r.dst)), uint16_t(kCols[c].index),
                               uint16_t(r.dst), uint16_t(kCols[c].type)};
      Q7Conv_ConvertVar(t.db, ops);
      // A STRING destination has no plain variable to point at here; Show fetches its text through
      // t instead.
      void* d = r.dst == Q7T_STRING ? nullptr : Q7DB_GetVarPtrAndLock(t.db, r.dst, 10, nullptr, nullptr);
      EXPECT_EQ(Show(d, r.dst, &t), r.expect[c]) << Name(kCols[c].type) << " -> " << Name(r.dst);
    }
  }
}

TEST(ConvTest, RawMatrixEveryPair) {
  // One database serves all cells, since the sources are only read and each result goes into a
  // local buffer.
  TestDb t({10});
  FillSources(t);
  for (const Row& r : kRawMatrix) {
    for (size_t c = 0; c < 11; ++c) {
      // Eight bytes hold the widest destinations, LINT and LREAL; the buffer is cleared anew for
      // each cell.
      uint8_t dst[8] = {};
      const void* src = Q7DB_GetVarPtrAndLock(t.db, kCols[c].type, kCols[c].index, nullptr, nullptr);
      // the type codes' high bits are ignored
      Q7Conv_ConvertRaw(dst, src, r.dst | 0x100, kCols[c].type | 0x7700);
      EXPECT_EQ(Show(dst, r.dst), r.expect[c]) << Name(kCols[c].type) << " -> " << Name(r.dst);
    }
  }
}

TEST(ConvTest, UnsupportedCodesWriteNothing) {
  TestDb t({10, 10});
  FillSources(t);
  // Marker values: the DINT and the string must both come through the whole loop unchanged.
  t.put<int32_t>(Q7T_DINT, 10, 77);
  t.setStr(2, "keep");
  for (int code : {0, 6, 7, 8, 9, 17, 99}) {
    // The bad code is tried as source type, as destination type, and as the source of a STRING
    // destination.
    const uint16_t to_dint[4] = {10, 1, Q7T_DINT, uint16_t(code)};
    const uint16_t from_dint[4] = {10, 1, uint16_t(code), Q7T_DINT};
    const uint16_t to_str[4] = {2, 1, Q7T_STRING, uint16_t(code)};
    Q7Conv_ConvertVar(t.db, to_dint);
    Q7Conv_ConvertVar(t.db, from_dint);
    Q7Conv_ConvertVar(t.db, to_str);
    // 0xAA differs from every byte that a converted 1 would leave in an integer, so even a single
    // written byte shows.
    uint8_t raw[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    const int32_t one = 1;
    Q7Conv_ConvertRaw(raw, &one, code, Q7T_DINT);
    Q7Conv_ConvertRaw(raw, &one, Q7T_DINT, code);
    Q7Conv_ConvertRaw(raw, &one, Q7T_STRING, Q7T_DINT);  // no STRING in the raw matrix
    for (uint8_t b : raw) EXPECT_EQ(b, 0xAA) << code;
  }
  EXPECT_EQ(t.get<int32_t>(Q7T_DINT, 10), 77);
  EXPECT_EQ(t.str(2), "keep");
}

TEST(ConvTest, FloatToIntegerSaturatesAndNanIsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { int dst; double in; std::string expect; };
  // Integers stop at the nearest limit of their range, so -5 into UDINT gives 0 and 5e9 into TIME
  // gives 4294967295. A REAL destination goes to infinity instead of stopping at its largest
  // finite value.
  const std::vector<Case> cases = {
      {Q7T_DINT, 1e20, "2147483647"},   {Q7T_DINT, -1e20, "-2147483648"}, {Q7T_DINT, nan, "0"},
      {Q7T_DINT, -inf, "-2147483648"},  {Q7T_UDINT, 1e20, "4294967295"},  {Q7T_UDINT, -5, "0"},
      {Q7T_TIME, 5e9, "4294967295"},    {Q7T_LINT, 1e30, "9223372036854775807"},
      {Q7T_LINT, -1e30, "-9223372036854775808"}, {Q7T_LINT, nan, "0"}, {Q7T_SINT, 2.9, "2"},
      {Q7T_SINT, nan, "0"},             {Q7T_REAL, 1e300, "inf"},         {Q7T_REAL, -1e300, "-inf"},
  };
  for (const Case& c : cases) {
    uint8_t dst[8] = {};
    Q7Conv_ConvertRaw(dst, &c.in, c.dst, Q7T_LREAL);
    EXPECT_EQ(Show(dst, c.dst), c.expect) << c.in << " -> " << Name(c.dst);
  }
  // The VM matrix: REAL -1.9 into DINT truncates toward zero.
  TestDb t({10});
  // Index 3 keeps the source clear of the result at DINT 10, as REAL and DINT share a table.
  t.put<float>(Q7T_REAL, 3, -1.9f);
  const uint16_t ops[4] = {10, 3, Q7T_DINT, Q7T_REAL};
  Q7Conv_ConvertVar(t.db, ops);
  EXPECT_EQ(t.get<int32_t>(Q7T_DINT, 10), -1);
}

TEST(ConvTest, TextToNumber) {
  TestDb t({40});
  struct Case { std::string text; int32_t dint; uint32_t udint; int64_t lint; double lreal; };
  const double inf = std::numeric_limits<double>::infinity();
  // Each integer reader has its own rules. DINT skips leading blanks, takes a plus sign and
  // saturates. UDINT gives 0 for a minus sign and otherwise wraps at 2^32: 99999999999 - 23 *
  // 4294967296 = 1215752191. LINT accepts a minus sign only as the first character, so "  -7"
  // gives 0, and wraps at 2^64, so 2^64 + 1 gives 1. Only the floating-point readers understand
  // exponents, hexadecimal and infinity.
  const std::vector<Case> cases = {
      {"12abc", 12, 12, 12, 12},
      {"  -7", -7, 0, 0, -7},
      {"-7", -7, 0, -7, -7},
      {"-123", -123, 0, -123, -123},
      {"+5", 5, 0, 0, 5},
      {"", 0, 0, 0, 0},
      {"abc", 0, 0, 0, 0},
      {"99999999999", 2147483647, 1215752191, 99999999999LL, 99999999999.0},
      {"-99999999999", std::numeric_limits<int32_t>::min(), 0, -99999999999LL, -99999999999.0},
      {"4294967297", 2147483647, 1, 4294967297LL, 4294967297.0},
      {"18446744073709551617", 2147483647, 1, 1, 18446744073709551617.0},
      {" 1.5e3x", 1, 0, 0, 1500},
      {"\t\n.5", 0, 0, 0, 0.5},
      {"0x1A", 0, 0, 0, 26},
      {"-0x1p-2", 0, 0, 0, -0.25},
      {"1e400", 1, 1, 1, inf},
      {"1e-400", 1, 1, 1, 0},
      {"-inf", 0, 0, 0, -inf},
      {"1,5", 1, 1, 1, 1},  // the "C" form: a comma ends the number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    t.setStr(1, c.text);
    EXPECT_EQ(Q7Conv_StringToDint(t.db, 1), c.dint);
    EXPECT_EQ(Q7Conv_StringToUDint(t.db, 1), c.udint);
    EXPECT_EQ(Q7Conv_StringToLint(t.db, 1), c.lint);
    EXPECT_EQ(Q7Conv_StringToLReal(t.db, 1), c.lreal);
    // REAL must equal the LREAL result narrowed to single precision, with infinity staying
    // infinity.
    EXPECT_EQ(Q7Conv_StringToReal(t.db, 1), float(c.lreal));
  }
  t.setStr(1, "1e39");  // beyond the single range
  EXPECT_EQ(Q7Conv_StringToReal(t.db, 1), std::numeric_limits<float>::infinity());
  t.setStr(1, "nan");
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(Q7Conv_StringToLReal(t.db, 1)));
  // Emptiness is about the length of the text, not its numeric value: "0" is not empty.
  t.setStr(1, "0");
  EXPECT_EQ(Q7Conv_StringIsEmpty(t.db, 1), 0);
  t.setStr(1, "");
  EXPECT_EQ(Q7Conv_StringIsEmpty(t.db, 1), 1);
}

TEST(ConvTest, NumberToText) {
  TestDb t({30, 5});
  // TIME is written as a signed number, 3000000000 - 2^32 = -1294967296, whereas UDINT writes the
  // same bits unsigned.
  Q7Conv_TimeToString(t.db, 1, 3000000000u);
  EXPECT_EQ(t.str(1), "-1294967296");
  Q7Conv_UDintToString(t.db, 1, 3000000000u);
  EXPECT_EQ(t.str(1), "3000000000");
  Q7Conv_UDintToString(t.db, 1, 0);
  EXPECT_EQ(t.str(1), "0");
  // The smallest value has no positive counterpart in its own type, so a writer that just negated
  // it would overflow. The LINT case below tests the same edge at 64 bits.
  Q7Conv_DintToString(t.db, 1, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(t.str(1), "-2147483648");
  Q7Conv_LintToString(t.db, 1, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(t.str(1), "-9223372036854775808");
  Q7Conv_LintToString(t.db, 1, 0);
  EXPECT_EQ(t.str(1), "0");
  Q7Conv_BoolToString(t.db, 1, 0x100);  // only the low byte counts
  EXPECT_EQ(t.str(1), "0");
  // Plain conversions keep the front of a text that is too long, "-123456" becoming "-1234";
  // FORMAT_NUMBER fills the field with stars instead.
  Q7Conv_DintToString(t.db, 2, -123456);  // cut to capacity 5
  EXPECT_EQ(t.str(2), "-1234");

  struct G { double v; const char* text; };
  // Six significant digits, with an exponent from 1e6 upward and below 1e-4: 123456 stays as it
  // is, 1234567 becomes 1.23457e+06.
  for (const G& g : std::vector<G>{{1e6, "1e+06"}, {123456, "123456"}, {0.0001, "0.0001"},
                                    {1e-5, "1e-05"}, {-2.5, "-2.5"}, {0, "0"}, {1234567, "1.23457e+06"},
                                    {std::numeric_limits<double>::infinity(), "inf"}}) {
    Q7Conv_LRealToString(t.db, 1, g.v);
    EXPECT_EQ(t.str(1), g.text);
  }
  float f = 0.1f;
  uint32_t bits;
  // The REAL is handed over as its bit pattern in a uint32_t. Passing f itself would convert the
  // value and turn 0.1 into 0.
  std::memcpy(&bits, &f, 4);
  Q7Conv_RealToString(t.db, 1, bits);
  EXPECT_EQ(t.str(1), "0.1");

  // The longest 64-bit number takes 20 characters with its sign, plus the terminator.
  char buf[24];
  Q7Conv_UIntToText(buf, 4294967295u);
  EXPECT_STREQ(buf, "4294967295");
  Q7Conv_Int64ToText(buf, -42);
  EXPECT_STREQ(buf, "-42");
}

TEST(ConvTest, TextIgnoresProcessLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // The name has to be copied, because a later setlocale call may overwrite the storage that old
  // points to.
  std::string saved = old ? old : "C";
  // A failed setlocale changes nothing, so skipping here leaves no locale to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma installed";
  TestDb t({30});
  Q7Conv_LRealToString(t.db, 1, 1.5);
  EXPECT_EQ(t.str(1), "1.5");
  t.setStr(1, "2.25");
  EXPECT_EQ(Q7Conv_StringToLReal(t.db, 1), 2.25);
  // The locale belongs to the whole process and would otherwise leak into later tests. The checks
  // above are EXPECTs, so a failure still gets here.
  std::setlocale(LC_ALL, saved.c_str());
}

// ---- FORMAT_NUMBER ---------------------------------------------------------------------------

struct FmtCase {
  const char* what;
  int type;
  std::function<void(TestDb&)> set;  // puts the value at index 5 of its table
  // The sign of width picks the side: positive aligns right, negative left, and 0 means no
  // padding. A precision of 0 or less writes no decimals.
  int32_t width, precision;
  uint32_t result;  // 1: capacity 10, 2: capacity 3, 3: capacity 30
  std::string expect;
  // 1 when the number was written, 0 when it was refused and the field filled with stars. There
  // are as many stars as the width asks for, or as the capacity holds when the width is 0 or
  // larger than that.
  int answer;
};

TEST(ConvTest, FormatNumber) {
  // With width 6 and precision 2, 42 becomes "42.00" and one blank; at width 4 those five
  // characters don't fit and the answer is four stars. REAL decimals are cut, not rounded: 3.14159
  // at precision 3 gives 3.141, not 3.142.
  const std::vector<FmtCase> cases = {
      {"DINT right", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 42); }, 6, 2, 1, " 42.00", 1},
      {"DINT left", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 42); }, -6, 2, 1, "42.00 ", 1},
      {"no precision", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, -42); }, 0, -3, 1, "-42", 1},
      {"REAL cut digits", Q7T_REAL, [](TestDb& t) { t.put<float>(Q7T_REAL, 5, 3.14159f); }, 0, 3, 1, "3.141", 1},
      {"REAL -0.5", Q7T_REAL, [](TestDb& t) { t.put<float>(Q7T_REAL, 5, -0.5f); }, 0, 1, 1, "-0.5", 1},
      {"REAL NaN", Q7T_REAL, [](TestDb& t) { t.put<float>(Q7T_REAL, 5, std::nanf("")); }, 0, 2, 1, "0.00", 1},
      {"LREAL exponent", Q7T_LREAL, [](TestDb& t) { t.put<double>(Q7T_LREAL, 5, 2500000.25); }, 0, 2, 3, "2.5e+06.25", 1},
      {"LREAL -0.25", Q7T_LREAL, [](TestDb& t) { t.put<double>(Q7T_LREAL, 5, -0.25); }, 0, 2, 1, "-0.25", 1},
      {"LREAL too large", Q7T_LREAL, [](TestDb& t) { t.put<double>(Q7T_LREAL, 5, 1e120); }, 0, 0, 1, "**********", 0},
      {"LREAL infinity", Q7T_LREAL, [](TestDb& t) { t.put<double>(Q7T_LREAL, 5, INFINITY); }, 0, 0, 1, "**********", 0},
      {"BOOL", Q7T_BOOL, [](TestDb& t) { t.put<uint8_t>(Q7T_BOOL, 5, 2); }, 0, 0, 1, "1", 1},
      {"UINT", Q7T_UINT, [](TestDb& t) { t.put<uint16_t>(Q7T_UINT, 5, 65535); }, 0, 0, 1, "65535", 1},
      {"UDINT", Q7T_UDINT, [](TestDb& t) { t.put<uint32_t>(Q7T_UDINT, 5, 3000000000u); }, 0, 0, 1, "3000000000", 1},
      {"LINT left", Q7T_LINT, [](TestDb& t) { t.put<int64_t>(Q7T_LINT, 5, -5); }, -4, 0, 1, "-5  ", 1},
      {"field too small", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 123456); }, 4, 0, 1, "****", 0},
      {"capacity too small", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 123456); }, 0, 0, 2, "***", 0},
      {"decimals do not fit", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 42); }, 4, 2, 1, "****", 0},
      {"precision above L+2", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 1); }, 3, 6, 1, "***", 0},
      {"width above capacity", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 1); }, 11, 0, 1, "**********", 0},
      {"width INT_MIN", Q7T_DINT, [](TestDb& t) { t.put<int32_t>(Q7T_DINT, 5, 1); }, INT32_MIN, 0, 1, "**********", 0},
      {"STRING value", Q7T_STRING, [](TestDb&) {}, 0, 0, 1, "**********", 0},
      {"type 17", 17, [](TestDb&) {}, 0, 0, 2, "***", 0},
  };
  for (const FmtCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The list gives the string capacities, counted from index 1: the first three are the possible
    // results, and the fourth stands in as the value of the STRING case.
    TestDb t({10, 3, 30, 10, 10});
    c.set(t);
    // Old text in the usual result string shows that the call replaces it, also when it refuses.
    t.setStr(1, "old");
    uint32_t value_index = c.type == Q7T_STRING ? 4 : 5;
    EXPECT_EQ(Q7Conv_FormatNumber(t.db, c.result, c.type, value_index, c.width, c.precision), c.answer);
    EXPECT_EQ(t.str(c.result), c.expect);
  }
}

TEST(ConvTest, FormatNumberFunctionSkipsLockedResult) {
  TestDb t({10});
  t.put<int32_t>(Q7T_DINT, 5, 7);
  t.put<int32_t>(Q7T_DINT, 6, 3);   // width
  t.put<int32_t>(Q7T_DINT, 7, 1);   // precision
  // Result string, value type, then the indexes of the value, width and precision. The last two
  // name DINT variables and are not the numbers themselves: 6 leads to width 3 and 7 to precision
  // 1, so 7 becomes "7.0".
  const uint16_t args[5] = {1, Q7T_DINT, 5, 6, 7};
  EXPECT_EQ(Q7Stf_FORMAT_NUMBER(t.db, args), 1u);
  EXPECT_EQ(t.str(1), "7.0");
  t.setStr(1, "kept");
  *Q7DB_GetElement(t.db, Q7TB_LOCKS, 1) = 0x20;
  // With 0x20 in the lock byte of string 1 the text stays as it was, yet the answer is the same 1,
  // so a caller can't tell from it that nothing was written.
  EXPECT_EQ(Q7Stf_FORMAT_NUMBER(t.db, args), 1u);
  EXPECT_EQ(t.str(1), "kept");
  // a refusal still answers 1 to the dispatcher
  *Q7DB_GetElement(t.db, Q7TB_LOCKS, 1) = 0;
  const uint16_t bad[5] = {1, Q7T_STRING, 1, 6, 7};
  EXPECT_EQ(Q7Stf_FORMAT_NUMBER(t.db, bad), 1u);
  // The width is still 3, so the refusal writes three stars over "kept", which also shows that
  // clearing the lock byte lets writes through again.
  EXPECT_EQ(t.str(1), "***");
}

}  // namespace

// The string functions of the table through OP_CALL_STF: 1-based positions, argument order,
// the clock texts and FORMAT_NUMBER. (The STRING primitives themselves have their own tests.)
#include <gtest/gtest.h>

#include <climits>

#include "core/os/q7_clock.h"
#include "tests/stdlib_stf/stf_fixture.h"

namespace {

// One row of the table. Inputs a function does not take stay "" or 0; they are declared all the
// same, so one set of variables serves every row.
struct StrCase {
  int n;
  const char* args;  // over R (result), A, B (STRINGs), L, P (DINTs)
  const char* a;
  const char* b;
  int32_t l, p;
  uint8_t capacity;  // of R
  const char* want;
};

// Each row runs in its own application, so no text carries over. Positions below 1 act as 1: MID
// at 0 and at INT32_MIN both give "AB". The two ways of cutting differ: INSERT loses the tail
// ("XY" before "ABC" in 4 characters is "XYAB"), while REPLACE shortens the inserted part
// (deleting "A" leaves "BCDE", room for one character in 5, so "XBCDE").
TEST(StfString, StringResults) {
  const StrCase cases[] = {
      {45, "R, A, L", "ABCDE", "", 2, 0, 20, "AB"},            // LEFT
      {45, "R, A, L", "ABCDE", "", -1, 0, 20, ""},
      {49, "R, A, L", "ABCDE", "", 2, 0, 20, "DE"},            // RIGHT
      {49, "R, A, L", "ABCDE", "", 9, 0, 20, "ABCDE"},
      {46, "R, A, L, P", "ABCDE", "", 2, 2, 20, "BC"},         // MID
      {46, "R, A, L, P", "ABCDE", "", 2, 0, 20, "AB"},
      {46, "R, A, L, P", "ABCDE", "", 2, INT32_MIN, 20, "AB"},
      {46, "R, A, L, P", "ABCDE", "", 2, 9, 20, ""},
      {46, "R, A, L, P", "ABCDE", "", -3, 2, 20, ""},
      {42, "R, A, L, P", "ABCDE", "", 2, 2, 20, "ADE"},        // DELETE
      {42, "R, A, L, P", "ABCDE", "", -1, 2, 20, "ABCDE"},
      {42, "R, A, L, P", "ABCDE", "", 2, 9, 20, "ABCDE"},
      {44, "R, A, B, P", "ABC", "XY", 0, 2, 20, "AXYBC"},      // INSERT
      {44, "R, A, B, P", "ABC", "XY", 0, 4, 20, "ABCXY"},
      {44, "R, A, B, P", "ABC", "XY", 0, INT32_MIN, 20, "XYABC"},
      {44, "R, A, B, P", "ABC", "XY", 0, 1, 4, "XYAB"},        // cut to the result
      {48, "R, A, B, L, P", "ABCDE", "X", 2, 3, 20, "ABXE"},   // REPLACE
      {48, "R, A, B, L, P", "ABCDE", "XYZ", 1, 1, 5, "XBCDE"},  // inserted part cut to the room
      {48, "R, A, B, L, P", "ABCDE", "XY", -4, INT32_MIN, 20, "XYABCDE"},
      {41, "R, L", "", "", 0x141, 0, 20, "A"},                 // CHARSTRING
      {90, "R, L", "", "", 0x1A, 0, 20, "1A"},                 // DINT_TO_HEX
      {90, "R, L", "", "", -1, 0, 20, "FFFFFFFF"},
      {90, "R, L", "", "", 65536, 0, 20, "010000"},
      {90, "R, L", "", "", 0x1A, 0, 7, ""},
  };
  for (const StrCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.a << " " << c.l << " " << c.p);
    RunApp app;
    // R starts as "old", so a function that leaves its result untouched fails, even in the rows
    // that want an empty STRING.
    app.b.var_string("R", c.capacity, "old");
    app.b.var_string("A", 20, c.a);
    app.b.var_string("B", 20, c.b);
    app.b.var_dint("L", c.l);
    app.b.var_dint("P", c.p);
    app.program("P1", StfCall(c.n, c.args));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_FALSE(app.stopped());
    EXPECT_EQ(app.str("R"), c.want);
  }
}

// FIND answers a 1-based position, so "CA" in "ABCABC" is 3 and 0 means no match, also for an
// empty search text. HEX_TO_DINT keeps the last eight digits of a longer text: "123456789" gives
// 0x23456789.
TEST(StfString, NumberResults) {
  struct NumCase { int n; const char* args; const char* a; const char* b; int32_t p; int64_t want; bool word; };
  const NumCase cases[] = {
      {43, "R, A, B", "ABCABC", "CA", 0, 3, false},   // FIND
      {43, "R, A, B", "ABCABC", "", 0, 0, false},
      {43, "R, A, B", "AB", "ABC", 0, 0, false},
      {40, "R, A, P", "ABC", "", 2, 'B', false},      // CHARCODE
      {40, "R, A, P", "ABC", "", 0, 0, false},
      {40, "R, A, P", "ABC", "", 4, 0, false},
      {40, "R, A, P", "ABC", "", INT32_MIN, 0, false},
      {47, "R, A", "ABCDE", "", 0, 5, false},         // LEN_DINT
      {205, "R, A", "ABCDE", "", 0, 5, true},         // LEN_INT
      {89, "R, A", "1f G", "", 0, 31, false},         // HEX_TO_DINT
      {89, "R, A", "", "", 0, 0, false},
      {89, "R, A", "123456789", "", 0, 0x23456789, false},
      {93, "R, A", "123456789", "", 0, 0x4B37, true},  // STRING_CRC16
  };
  for (const NumCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.a);
    RunApp app;
    // The functions with a 16-bit result need a UINT for R, the others a DINT. Neither start value
    // is wanted by a row, so a result that was never written shows.
    if (c.word) app.b.var_uint("R", 0xEEEE);
    else app.b.var_dint("R", -99);
    app.b.var_string("A", 20, c.a);
    app.b.var_string("B", 20, c.b);
    app.b.var_dint("P", c.p);
    app.program("P1", StfCall(c.n, c.args));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("R"), c.want);
  }
}

// B is both the inserted text and the destination. Writing the result straight into B would
// destroy the "X" before it is used; the answer must equal the REPLACE row with the same inputs
// and a separate R.
TEST(StfString, ReplaceIntoItsOwnSecondInput) {
  RunApp app;
  app.b.var_string("A", 20, "ABCDE");
  app.b.var_string("B", 20, "X");
  app.b.var_dint("L", 2);
  app.b.var_dint("P", 3);
  app.program("P1", StfCall(48, "B, A, B, L, P"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.str("B"), "ABXE");
}

TEST(StfString, ClockTexts) {
  // The clock is set by hand, so the texts are fixed. The weekday stands before the day: 4 is
  // Thursday, 7 is the day of the month.
  Q7Os_PublishClock(ClockSnapshot{2024, 3, 4, 7, 8, 5, 9, 0});
  struct ClockCase { int n; const char* pattern; int32_t sel; uint8_t capacity; std::string want; };
  // With "%Y" a capacity of 4 gives only "24" and 5 gives "2024", so the four-digit year needs one
  // character more than its own length. Function 63 instead cuts its finished text: "2024/03/07"
  // in 4 characters is "2024".
  const ClockCase cases[] = {
      {171, "%Y-%m-%d %H:%M:%S", 0, 30, "2024-03-07 08:05:09"},
      {171, "%x%%", 0, 30, "%x%%"},
      {171, "%Y", 0, 4, "24"},
      {171, "%Y", 0, 5, "2024"},
      {171, "at %", 0, 30, "at %"},  // a '%' at the end stays one character, no NUL inside
      {63, "", 1, 20, "08:05:09"},
      {63, "", 2, 20, "Thursday"},
      {63, "", 0, 20, "2024/03/07"},
      {63, "", 0, 4, "2024"},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    RunApp app;
    app.b.var_string("R", c.capacity);
    app.b.var_string("PAT", 30, c.pattern);
    app.b.var_dint("SEL", c.sel);
    // Function 171 reads a pattern and 63 a selector; the input that a row does not use is
    // declared but not passed.
    app.program("P1", StfCall(c.n, c.n == 171 ? "R, PAT" : "R, SEL"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.str("R"), c.want);
  }
}

TEST(StfString, FormatNumberThroughTheTable) {
  struct FmtCase { uint8_t type; uint64_t bits; int32_t width, precision; uint8_t capacity; const char* want; };
  // A positive width pads on the left and a negative one on the right: "42.00" has 5 characters,
  // so width 6 or -6 adds one space. Extra decimals are dropped, not rounded (3.14159 gives
  // "3.141"), and a number wider than its field becomes asterisks.
  const FmtCase cases[] = {
      {Q7BT_DINT, 42, 6, 2, 20, " 42.00"},
      {Q7BT_DINT, 42, -6, 2, 20, "42.00 "},
      {Q7BT_REAL, Bits(3.14159f), 0, 3, 10, "3.141"},
      {Q7BT_DINT, 123456, 4, 0, 20, "****"},
  };
  for (const FmtCase& c : cases) {
    SCOPED_TRACE(c.want);
    RunApp app;
    app.b.var_string("R", c.capacity);
    app.b.var("V", c.type, c.bits);
    app.b.var_dint("W", c.width);
    app.b.var_dint("PR", c.precision);
    // The type code goes into the call as a plain number and must match the declared type of V,
    // since it tells the function how to read V's bits.
    app.program("P1", StfCall(196, "R, " + std::to_string(c.type) + ", V, W, PR"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_FALSE(app.stopped());  // a refusal never stops the application
    EXPECT_EQ(app.str("R"), c.want);
  }
}

}  // namespace

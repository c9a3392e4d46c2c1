// Memory blocks, STRING and array copies, the typed array copy, the bit shifter and the
// buffer functions through OP_CALL_STF. Arrays are runs of variables declared one behind the
// other (the builder numbers each group from 1 in declaration order).
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "tests/stdlib_stf/stf_fixture.h"

namespace {

// Declares `n` variables NAME0.. of a type with the given values (0 when fewer).
void Declare(RunApp& app, const std::string& name, uint8_t type, size_t n,
         std::vector<uint64_t> values = {}) {
  // The suffix counts from 0, so NAME0 is the operand a call takes as the start of the array.
  // Elements missing from `values` become 0, and a following Declare or var of the same type lies
  // directly behind the last element.
  for (size_t i = 0; i < n; ++i)
    app.b.var(name + std::to_string(i), type, i < values.size() ? values[i] : 0);
}

// Looks up each element under the names Declare gave it, so `n` must stay within the declared
// count. The values come back as plain bits, which lets one comparison serve the USINT, INT, DINT
// and REAL arrays used here.
std::vector<uint64_t> Elements(RunApp& app, const std::string& name, size_t n) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(app.bits(name + std::to_string(i)));
  return out;
}

// The four calls run in one cycle in program order: create, create again, write, read. The write
// must follow the create and the read must follow the write, so that R shows -77 in the first
// cycle. Index 3 is the last one of a block of 4.
TEST(StfBytes, MemoryBlocks) {
  RunApp app;
  app.b.var_dint("ID", 5);
  app.b.var_dint("N", 4);
  app.b.var_dint("I", 3);
  app.b.var_dint("V", -77);
  app.b.var_dint("C1");
  app.b.var_dint("C2");
  app.b.var_dint("W");
  app.b.var_dint("R");
  app.program("P", StfLine(60, "C1, ID, N") + "\n" + StfLine(60, "C2, ID, N") + "\n" +
                       StfLine(62, "W, ID, I, V") + "\n" + StfCall(61, "R, ID, I"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("C1"), 1);
  EXPECT_EQ(app.get("C2"), 2);  // already in use
  EXPECT_EQ(app.get("W"), 1);
  EXPECT_EQ(app.get("R"), -77);
  struct Case { int32_t id, n, i; int64_t create, write, read; };
  // The answers as these rows show them: create gives 2 for an id that is in use or out of range
  // and 3 for a count of 0 or less; write gives 2 without a block and 3 for an index outside it; a
  // failed read gives 0. The row with id 5 and n 0 expects 2 rather than 3, so the id is judged
  // before the count.
  const Case cases[] = {
      {127, 4, 0, 2, 2, 0},        // id outside 0..126: no block
      {-1, 4, 0, 2, 2, 0},
      {INT32_MAX, 4, 0, 2, 2, 0},  // id + 1 without overflow
      {5, 0, 4, 2, 3, 0},          // block 5 exists: i = its element count is outside
      {5, 4, -1, 2, 3, 0},
      {6, 0, 0, 3, 2, 0},          // n = 0
      {7, -5, 0, 3, 2, 0},
  };
  // All rows run in the same app, because the two rows for id 5 need the block created in the
  // first cycle. Ids 6 and 7 stay without a block since their creation is refused, hence write 2
  // there.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.n << " " << c.i);
    app.set("ID", uint32_t(c.id));
    app.set("N", uint32_t(c.n));
    app.set("I", uint32_t(c.i));
    app.cycle();
    EXPECT_EQ(app.get("C1"), c.create);
    EXPECT_EQ(app.get("W"), c.write);
    EXPECT_EQ(app.get("R"), c.read);
  }
}

TEST(StfBytes, StringsAndArrays) {
  RunApp app;
  Declare(app, "B", Q7BT_USINT, 4, {'X', 0, 'Y', 'Z'});
  Declare(app, "W", Q7BT_INT, 10);
  // Little-endian memory turns 0x64636261 into the bytes 61 62 63 64, "abcd". The second element
  // would add "ef" and two zero bytes, eight characters in all.
  Declare(app, "D", Q7BT_DINT, 2, {0x64636261, 0x00006665});
  app.b.var_string("S", 20, "ABC");
  app.b.var_string("T", 20);
  app.b.var_string("U", 6);
  app.b.var_dint("N", 3);
  app.b.var_dint("NEG", -1);
  app.b.var_dint("K1");
  app.b.var_dint("K2");
  app.b.var_dint("K3");
  app.b.var_dint("K4");
  // The order matters for B: call 138 reads X, 0, Y from it before call 137 overwrites its first
  // two elements with "AB". With 137 first, T would become "ABY". N = 3 cuts the four elements to
  // three, while NEG = -1 sets no such limit and leaves U's capacity to decide.
  app.program("P", StfLine(141, "K1, S, W0, 10") + "\n" +   // STR_TO_INTS
                       StfLine(138, "K2, B0, 4, T, N") + "\n" +  // BYTES_TO_STR
                       StfLine(140, "K3, D0, 2, U, NEG") + "\n" +  // DINTS_TO_STR
                       StfCall(137, "K4, S, B0, 2"));            // STR_TO_BYTES
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("K1"), 1);
  EXPECT_EQ(app.get("W0"), 0x4241);
  EXPECT_EQ(app.get("W1"), 0);  // the odd last character is not copied
  EXPECT_EQ(app.get("K2"), 3);
  // The length 3 is given explicitly because a string built from the bare literal would end at its
  // zero byte. The copy goes by count, so a zero in the array is an ordinary character.
  EXPECT_EQ(app.str("T"), std::string("X\0Y", 3));
  EXPECT_EQ(app.get("K3"), 1);  // capacity 6 holds one DINT's four characters
  EXPECT_EQ(app.str("U"), "abcd");
  EXPECT_EQ(app.get("K4"), 2);
  // S has three characters but the array operand has a count of 2, so 'C' is dropped and the last
  // two elements keep their values.
  EXPECT_EQ(Elements(app, "B", 4), (std::vector<uint64_t>{'A', 'B', 'Y', 'Z'}));
}

TEST(StfBytes, ArraysThatLeaveTheirTableHaveNoElements) {
  RunApp app;
  Declare(app, "B", Q7BT_USINT, 2);
  app.b.var_string("S", 20, "ABCDEFGH");
  // Starts at 99 so that the expected 0 can only come from the call having run and stored its
  // result.
  app.b.var_dint("K", 99);
  // An element count far beyond the table: nothing is copied, nothing is written outside.
  app.program("P", StfCall(137, "K, S, B0, 60000"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_FALSE(app.stopped());
  EXPECT_EQ(app.get("K"), 0);
  EXPECT_EQ(app.get("B0"), 0);
}

// With a raw data area an array lies there, from the offset its first index holds; one that
// would run past the area's end has no elements.
TEST(StfBytes, ArraysInTheRawArea) {
  RunApp app;
  app.b.raw(64);
  // Offset 56 in an area of 64 leaves exactly 8 bytes: a count of 8 ends at 64 and is accepted, a
  // count of 9 is not. S has ten characters, so it is the array that limits the first copy.
  Q7Var arr = app.b.raw_var("ARR", Q7BT_USINT, 56);
  app.b.var_string("S", 20, "ABCDEFGHIJ");
  app.b.var_dint("K1");
  app.b.var_dint("K2");
  app.program("P", StfLine(137, "K1, S, " + std::to_string(arr.index) + ", 8") + "\n" +
                       StfCall(137, "K2, S, " + std::to_string(arr.index) + ", 9"));
  ASSERT_EQ(app.start(), 0);
  uint8_t* raw = app.raw();
  ASSERT_NE(raw, nullptr);
  app.cycle();
  EXPECT_FALSE(app.stopped());
  EXPECT_EQ(app.get("K1"), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 56, 8), "ABCDEFGH");
  EXPECT_EQ(app.get("K2"), 0);  // 56 + 9 > 64
}

TEST(StfBytes, ArrayCopy) {
  struct Case { int32_t sp, dp, n; bool ok; std::vector<uint64_t> want; };
  // In the first row 1, 2, 3 move up by one place. Copying element by element from the front would
  // read values already overwritten and give 1, 1, 1, 1. In the last row sp + n is 2 + INT32_MAX,
  // which does not fit in 32 bits; a wrapped negative sum would pass a plain "not above 4" test.
  const Case cases[] = {
      {0, 1, 3, true, {1, 1, 2, 3}},   // overlapping, destination above the source
      {1, 0, 3, true, {2, 3, 4, 4}},
      {0, 0, 4, true, {1, 2, 3, 4}},
      {1, 2, 3, false, {1, 2, 3, 4}},  // past the end
      {0, 0, 0, false, {1, 2, 3, 4}},
      {-1, 0, 1, false, {1, 2, 3, 4}},
      {2, 0, INT32_MAX, false, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sp << " " << c.dp << " " << c.n);
    RunApp app;
    Declare(app, "A", Q7BT_DINT, 4, {1, 2, 3, 4});
    app.b.var_dint("SP", c.sp);
    app.b.var_dint("DP", c.dp);
    app.b.var_dint("N", c.n);
    // Preset to the opposite of the expected answer, so a call that stores no result fails the
    // check.
    app.b.var_bool("OK", !c.ok);
    app.program("P", StfCall(95, "OK, 2, A0, 4, A0, 4, SP, DP, N"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("OK"), c.ok ? 1 : 0);
    EXPECT_EQ(Elements(app, "A", 4), c.want);
  }
  // Between two arrays each range is checked against its own array: L has 4 elements, S 2.
  struct Across { const char* arrays; int32_t sp, dp, n; bool ok; std::vector<uint64_t> l, s; };
  const Across across[] = {
      {"L0, 4, S0, 2", 2, 0, 2, true, {1, 2, 3, 4}, {3, 4}},
      {"L0, 4, S0, 2", 0, 1, 2, false, {1, 2, 3, 4}, {7, 8}},  // fits the source, not S
      {"S0, 2, L0, 4", 0, 2, 2, true, {1, 2, 7, 8}, {7, 8}},
      {"S0, 2, L0, 4", 1, 0, 2, false, {1, 2, 3, 4}, {7, 8}},  // fits L, not the source S
  };
  for (const Across& c : across) {
    SCOPED_TRACE(testing::Message() << c.arrays << ": " << c.sp << " " << c.dp << " " << c.n);
    RunApp app;
    // S is declared directly behind L, and SP behind S. A range that runs past one array therefore
    // still lands on valid DINT variables, and only the element counts in the call can refuse it:
    // dp 1 + n 2 is 3, above S's count of 2.
    Declare(app, "L", Q7BT_DINT, 4, {1, 2, 3, 4});
    Declare(app, "S", Q7BT_DINT, 2, {7, 8});
    app.b.var_dint("SP", c.sp);
    app.b.var_dint("DP", c.dp);
    app.b.var_dint("N", c.n);
    app.b.var_bool("OK", !c.ok);
    app.program("P", StfCall(95, std::string("OK, 2, ") + c.arrays + ", SP, DP, N"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("OK"), c.ok ? 1 : 0);
    EXPECT_EQ(Elements(app, "L", 4), c.l);
    EXPECT_EQ(Elements(app, "S", 2), c.s);
  }
  RunApp bad;  // STRING has no element size
  Declare(bad, "A", Q7BT_DINT, 2);
  bad.b.var_dint("N", 1);
  bad.b.var_bool("OK", true);
  // The positions are 0 and 1 with one element to copy, which fits both arrays of 2. The type code
  // alone must cause the refusal.
  bad.program("P", StfCall(95, "OK, 5, A0, 2, A0, 2, 0, N, N"));
  ASSERT_EQ(bad.start(), 0);
  bad.cycle();
  EXPECT_EQ(bad.get("OK"), 0);
}

TEST(StfBytes, ShiftBits) {
  struct Case {
    uint8_t type;
    std::vector<uint64_t> in;
    // `start` and `bytes` count bytes, not elements: two INTs are shifted whole with start 0 and
    // bytes 4.
    int32_t start, bytes, repeat;
    // With `rotate` FALSE, `fill` is the bit that enters at the free end at each step. `right`
    // FALSE means a shift to the left.
    bool right, rotate, fill, ok;
    std::vector<uint64_t> want;
  };
  // The chosen bytes act as one long number whose first byte is the most significant. {0x00, 0xFF}
  // shifted left by 9 is 0x00FF moved to 0xFE00, so {0xFE, 0x00}. Bytes outside the range keep
  // their values: with start 1 and bytes 1, only 0x34 becomes 0x40. A repeat of 0 succeeds without
  // a change, while -1 and 256 are refused.
  const Case cases[] = {
      {Q7BT_USINT, {0x01, 0x00}, 0, 2, 1, true, false, false, true, {0x00, 0x80}},
      {Q7BT_USINT, {0x80, 0x00}, 0, 2, 1, false, true, false, true, {0x00, 0x01}},
      // left: bit 7 of the second byte enters bit 0 of the first, the fill bit the last bit
      {Q7BT_USINT, {0x01, 0x80}, 0, 2, 1, false, false, true, true, {0x03, 0x01}},
      {Q7BT_USINT, {0x00, 0xFF}, 0, 2, 9, false, false, false, true, {0xFE, 0x00}},
      {Q7BT_USINT, {0x00, 0x00}, 0, 2, 3, true, false, true, true, {0xE0, 0x00}},
      {Q7BT_USINT, {0x01, 0x00}, 0, 2, 1, true, true, false, true, {0x00, 0x80}},
      {Q7BT_USINT, {0x00, 0x01}, 0, 2, 1, true, true, false, true, {0x80, 0x00}},
      {Q7BT_USINT, {0x12, 0x34}, 0, 2, 0, true, false, false, true, {0x12, 0x34}},
      {Q7BT_USINT, {0x12, 0x34}, 1, 1, 4, false, false, false, true, {0x12, 0x40}},
      {Q7BT_USINT, {0x12, 0x34}, 0, 2, 256, true, false, false, false, {0x12, 0x34}},
      {Q7BT_USINT, {0x12, 0x34}, 0, 2, -1, true, false, false, false, {0x12, 0x34}},
      {Q7BT_USINT, {0x12, 0x34}, 1, 2, 1, true, false, false, false, {0x12, 0x34}},
      {Q7BT_USINT, {0x12, 0x34}, -1, 1, 1, true, false, false, false, {0x12, 0x34}},
      // INT elements are bytes in memory order (little-endian): 0x0001 is 01 00
      {Q7BT_INT, {0x0001, 0x0000}, 0, 4, 1, true, false, false, true, {0x8000, 0x0000}},
      {Q7BT_INT, {0x0001, 0x0000}, 1, 2, 1, true, false, false, true, {0x0001, 0x0000}},
      {Q7BT_REAL, {0, 0}, 0, 4, 1, true, false, false, false, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " start " << c.start << " bytes " << c.bytes
                                    << " repeat " << c.repeat);
    RunApp app;
    Declare(app, "A", c.type, 2, c.in);
    app.b.var_dint("ST", c.start);
    app.b.var_dint("BY", c.bytes);
    app.b.var_dint("RE", c.repeat);
    app.b.var_bool("RI", c.right);
    app.b.var_bool("RO", c.rotate);
    app.b.var_bool("FI", c.fill);
    app.b.var_bool("OK", !c.ok);
    app.program("P", StfCall(134, "OK, " + std::to_string(c.type) + ", A0, 2, ST, BY, RE, RI, RO, FI"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("OK"), c.ok ? 1 : 0);
    EXPECT_EQ(Elements(app, "A", 2), c.want);
  }
}

TEST(StfBytes, PutAndGetValues) {
  RunApp app;
  Declare(app, "B", Q7BT_USINT, 6);
  app.b.var_dint("V", 0x11223344);
  app.b.var_dint("G");
  app.b.var_int("GI");
  app.b.var_dint("POS", 2);
  app.b.var_dint("GPOS", 0);
  app.b.var_bool("REV", true);
  app.b.var_dint("R1");
  app.b.var_dint("R2");
  app.b.var_dint("R3");
  // Within a cycle the put fills B before the two gets read it. Each call answers the position
  // behind what it moved: 2 + 4 = 6 for a DINT, 0 + 2 = 2 for the INT. With REV TRUE the most
  // significant byte comes first, so 0x11223344 lies as 11 22 33 44, and the get with the same
  // flag restores it.
  app.program("P", StfLine(104, "R1, 2, B0, 6, V, POS, REV") + "\n" +
                       StfLine(105, "R2, 2, B0, 6, G, POS, REV") + "\n" +
                       StfCall(105, "R3, 11, B0, 6, GI, GPOS, REV"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("R1"), 6);
  EXPECT_EQ(Elements(app, "B", 6), (std::vector<uint64_t>{0, 0, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(app.get("R2"), 6);
  EXPECT_EQ(app.get("G"), 0x11223344);
  EXPECT_EQ(app.get("R3"), 2);
  EXPECT_EQ(app.get("GI"), 0);
  // A value that does not fit moves nothing and answers 0.
  app.set("POS", 3);
  // A marker value: position 3 + 4 bytes is 7, above the 6 elements, and the refused get must
  // leave this 5 alone.
  app.set("G", 5);
  app.cycle();
  EXPECT_EQ(app.get("R1"), 0);
  EXPECT_EQ(app.get("R2"), 0);
  EXPECT_EQ(app.get("G"), 5);
  app.set("POS", uint32_t(-1));
  app.cycle();
  EXPECT_EQ(app.get("R1"), 0);
  // A locked variable keeps its value; the position still advances.
  app.set("POS", 2);
  // B still holds the bytes of the first put, so an unlocked G would change from 5 to 0x11223344
  // in this cycle.
  app.lock(app.b["G"].index) = 0x04;
  app.cycle();
  EXPECT_EQ(app.get("R2"), 6);
  EXPECT_EQ(app.get("G"), 5);
}

TEST(StfBytes, PutAndGetStrings) {
  struct PutCase { int32_t p, n; bool nul, lenbyte; int64_t next; std::vector<uint64_t> want; };
  // `next` is the position behind the written text, or 0 when nothing was written. A fixed n of 4
  // pads "AB" with zeros and gives 1 + 4 = 5; a closing zero or a length byte adds one to the two
  // characters, 1 + 2 + 1 = 4. At position 4 those three bytes would end at 7, beyond 6. With n 0
  // and neither flag set, the call is refused.
  const PutCase puts[] = {
      {1, 4, false, false, 5, {0xEE, 'A', 'B', 0, 0, 0xEE}},
      {1, 0, true, false, 4, {0xEE, 'A', 'B', 0, 0xEE, 0xEE}},
      {1, 0, false, true, 4, {0xEE, 2, 'A', 'B', 0xEE, 0xEE}},
      {4, 0, true, false, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {5, 2, false, false, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0, 0, false, false, 0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const PutCase& c : puts) {
    SCOPED_TRACE(testing::Message() << "put p " << c.p << " n " << c.n);
    RunApp app;
    // Filled with 0xEE so that zeros written as padding or terminator differ from untouched bytes.
    Declare(app, "B", Q7BT_USINT, 6, std::vector<uint64_t>(6, 0xEE));
    app.b.var_string("S", 10, "AB");
    app.b.var_dint("P", c.p);
    app.b.var_dint("N", c.n);
    app.b.var_bool("Z", c.nul);
    app.b.var_bool("LB", c.lenbyte);
    app.b.var_dint("R");
    app.program("P1", StfCall(160, "R, B0, 6, S, P, N, Z, LB"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("R"), c.next);
    EXPECT_EQ(Elements(app, "B", 6), c.want);
  }
  struct GetCase { std::vector<uint64_t> bytes; int32_t p, n; bool nul, lenbyte; int64_t next; const char* want; };
  // A zero inside a fixed field ends the text but not the field: n 4 yields "HI" and still moves
  // on to 4. With a length byte of 2 the next position is 0 + 1 + 2 = 3. Without a closing zero
  // the terminator is counted all the same, so the answer 5 lies above the count of 4, and a
  // caller that chains calls must expect that.
  const GetCase gets[] = {
      {{'H', 'I', 0, 'Z'}, 0, 0, true, false, 3, "HI"},
      {{'H', 'I', 'J', 'Z'}, 1, 0, true, false, 5, "IJZ"},  // up to the array's end, one past it
      {{'H', 'I', 0, 'Z'}, 0, 4, false, false, 4, "HI"},
      {{'H', 'I', 'J', 'Z'}, 1, 2, false, false, 3, "IJ"},
      {{2, 'O', 'K', 'Z'}, 0, 0, false, true, 3, "OK"},
      {{9, 'O', 'K', 'Z'}, 0, 0, false, true, 0, "old"},  // length byte beyond the array
      {{'H', 'I', 0, 'Z'}, 4, 0, true, false, 0, "old"},
      {{'H', 'I', 0, 'Z'}, 2, 3, false, false, 0, "old"},
  };
  for (const GetCase& c : gets) {
    SCOPED_TRACE(testing::Message() << "get p " << c.p << " n " << c.n);
    RunApp app;
    Declare(app, "B", Q7BT_USINT, 4, c.bytes);
    // The initial "old" shows that a refused get leaves the string as it was instead of clearing
    // it.
    app.b.var_string("S", 10, "old");
    app.b.var_dint("P", c.p);
    app.b.var_dint("N", c.n);
    app.b.var_bool("Z", c.nul);
    app.b.var_bool("LB", c.lenbyte);
    app.b.var_dint("R");
    app.program("P1", StfCall(159, "R, B0, 4, S, P, N, Z, LB"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.get("R"), c.next);
    EXPECT_EQ(app.str("S"), c.want);
  }
}

}  // namespace

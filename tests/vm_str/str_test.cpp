// STRING primitives: clamped positions, cuts to the receiving capacity, the NUL behind the
// value, and never a byte written past a record.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "core/vm/q7_str.h"
#include "tests/vm_str/q7_test_db.h"

namespace {

// Variables: 1-3 capacity 10, 4 capacity 3, 5 capacity 0, 6 capacity 255, 7 capacity 7,
// 8 capacity 30, 9 capacity 4, 10 capacity 5.
const std::vector<uint8_t> kCaps = {10, 10, 10, 3, 0, 255, 7, 30, 4, 5};

class StrTest : public ::testing::Test {
 protected:
  TestDb t{kCaps};
  // Every record keeps its capacity byte, a length within it and the NUL behind the value:
  // a writer that ran past its record would have broken the next one's capacity byte.
  void ExpectIntact() {
    for (uint32_t i = 1; i <= kCaps.size(); ++i) {
      const uint8_t* r = t.rec(i);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r[0], kCaps[i - 1]) << "record " << i;
      EXPECT_LE(r[1], r[0]) << "record " << i;
      EXPECT_EQ(r[2 + r[1]], 0) << "record " << i;
    }
  }
};

struct FnCase {
  const char* what;
  std::string in1, in2;
  uint32_t result;  // variable receiving the result
  std::function<void(Q7Database*)> run;
  std::string expect;
};

TEST_F(StrTest, FunctionsClampPositionsAndCutToCapacity) {
  const int64_t kMinP = int64_t(INT32_MIN) - 1;  // what a caller passes for P = INT32_MIN
  const std::vector<FnCase> cases = {
      {"LEFT 2", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Left(d, 3, 1, 2); }, "AB"},
      {"LEFT negative", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Left(d, 3, 1, -1); }, ""},
      {"LEFT beyond", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Left(d, 3, 1, 99); }, "ABCDE"},
      {"LEFT cut", "ABCDE", "", 4, [](Q7Database* d) { Q7Str_Left(d, 4, 1, 5); }, "ABC"},
      {"RIGHT 2", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Right(d, 3, 1, 2); }, "DE"},
      {"RIGHT negative", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Right(d, 3, 1, -3); }, ""},
      {"RIGHT cut", "ABCDE", "", 4, [](Q7Database* d) { Q7Str_Right(d, 4, 1, 5); }, "ABC"},
      {"MID 2,2", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Mid(d, 3, 1, 1, 2); }, "BC"},
      {"MID P=0", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Mid(d, 3, 1, -1, 2); }, "AB"},
      {"MID P=INT_MIN", "ABCDE", "", 3, [=](Q7Database* d) { Q7Str_Mid(d, 3, 1, kMinP, 2); }, "AB"},
      {"MID P beyond", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Mid(d, 3, 1, 9, 2); }, ""},
      {"MID L negative", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Mid(d, 3, 1, 1, -1); }, ""},
      {"MID L long", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Mid(d, 3, 1, 3, 50); }, "DE"},
      {"DELETE 2 at 2", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Delete(d, 3, 1, 1, 2); }, "ADE"},
      {"DELETE L<0", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Delete(d, 3, 1, 1, -1); }, "ABCDE"},
      {"DELETE P beyond", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Delete(d, 3, 1, 9, 2); }, "ABCDE"},
      {"DELETE too many", "ABCDE", "", 3, [](Q7Database* d) { Q7Str_Delete(d, 3, 1, 3, 9); }, "ABC"},
      {"INSERT at 2", "ABC", "XY", 3, [](Q7Database* d) { Q7Str_Insert(d, 3, 1, 2, 1); }, "AXYBC"},
      {"INSERT at 4", "ABC", "XY", 3, [](Q7Database* d) { Q7Str_Insert(d, 3, 1, 2, 3); }, "ABCXY"},
      {"INSERT at 0", "ABC", "XY", 3, [](Q7Database* d) { Q7Str_Insert(d, 3, 1, 2, -1); }, "XYABC"},
      {"INSERT at INT_MIN", "ABC", "XY", 3, [=](Q7Database* d) { Q7Str_Insert(d, 3, 1, 2, kMinP); }, "XYABC"},
      // the inserted part is cut against IN1's capacity (10), then the result to its own (3)
      {"INSERT cut", "ABCDEFGH", "XYZ", 3, [](Q7Database* d) { Q7Str_Insert(d, 3, 1, 2, 0); }, "XYABCDEFGH"},
      {"INSERT result cut", "ABC", "XY", 4, [](Q7Database* d) { Q7Str_Insert(d, 4, 1, 2, 0); }, "XYA"},
      {"REPLACE", "ABCDE", "X", 3, [](Q7Database* d) { Q7Str_Replace(d, 3, 1, 2, 2, 2); }, "ABXE"},
      {"REPLACE L<0", "ABCDE", "X", 3, [](Q7Database* d) { Q7Str_Replace(d, 3, 1, 2, -4, 2); }, "ABXCDE"},
      {"REPLACE into IN2", "ABCDE", "X", 2, [](Q7Database* d) { Q7Str_Replace(d, 2, 1, 2, 2, 2); }, "ABXE"},
      // the remaining text (5 - 1) is longer than the result's room: nothing inserted
      {"REPLACE no room", "ABCDE", "XY", 4, [](Q7Database* d) { Q7Str_Replace(d, 4, 1, 2, 1, 0); }, "BCD"},
      {"CONCAT", "ABC", "DEF", 3, [](Q7Database* d) { Q7Str_Concat(d, 3, 1, 2); }, "ABCDEF"},
      {"CONCAT cut", "ABC", "DEF", 9, [](Q7Database* d) { Q7Str_Concat(d, 9, 1, 2); }, "ABCD"},
      {"CONCAT self", "ABC", "", 1, [](Q7Database* d) { Q7Str_Concat(d, 1, 1, 1); }, "ABCABC"},
      {"ASSIGN cut", "ABCDE", "", 4, [](Q7Database* d) { Q7Str_Assign(d, 4, 1); }, "ABC"},
      {"ASSIGN to cap 0", "ABCDE", "", 5, [](Q7Database* d) { Q7Str_Assign(d, 5, 1); }, ""},
      {"CHARSTRING", "", "", 3, [](Q7Database* d) { Q7Str_SetChar(d, 3, 0x141); }, "A"},
      {"CHARSTRING NUL", "", "", 3, [](Q7Database* d) { Q7Str_SetChar(d, 3, 0); }, std::string(1, '\0')},
      {"CLEAR", "ABC", "", 1, [](Q7Database* d) { Q7Str_Clear(d, 1); }, ""},
      {"HEX cap 7", "", "", 7, [](Q7Database* d) { Q7Str_DintToHex(d, 7, 0x1A); }, ""},
      {"HEX 0", "", "", 3, [](Q7Database* d) { Q7Str_DintToHex(d, 3, 0); }, "00"},
      {"HEX 1A", "", "", 3, [](Q7Database* d) { Q7Str_DintToHex(d, 3, 0x1A); }, "1A"},
      {"HEX 1ABC", "", "", 3, [](Q7Database* d) { Q7Str_DintToHex(d, 3, 0x1ABC); }, "1ABC"},
      {"HEX 65536", "", "", 3, [](Q7Database* d) { Q7Str_DintToHex(d, 3, 65536); }, "010000"},
      {"HEX -1", "", "", 3, [](Q7Database* d) { Q7Str_DintToHex(d, 3, 0xFFFFFFFFu); }, "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.setStr(1, c.in1);
    t.setStr(2, c.in2);
    t.setStr(3, "old");
    t.setStr(4, "old");
    t.setStr(7, "old");
    t.setStr(9, "old");
    c.run(t.db);
    EXPECT_EQ(t.str(c.result), c.expect);
    ExpectIntact();
  }
}

TEST_F(StrTest, CapacityZeroAndFullTargetsStayUnchanged) {
  Q7Str_SetChar(t.db, 5, 'A');
  EXPECT_EQ(t.str(5), "");
  t.setStr(4, "ABC");  // length equals capacity
  t.setStr(2, "XY");
  Q7Str_Insert(t.db, 4, 4, 2, 1);
  EXPECT_EQ(t.str(4), "ABC");
  ExpectIntact();
}

TEST_F(StrTest, ReadsFindCompareCharAndHex) {
  struct Case { std::string a, b; int find, cmp; };
  const std::vector<Case> cases = {
      {"ABCABC", "CA", 3, -2},   {"ABCABC", "", 0, 1},  {"AB", "ABC", 0, -1},
      {"b", "a", 0, 1},          {"ABC", "ABC", 1, 0},  {"\xE9", "z", 0, 0xE9 - 'z'},
      {"ABC", "X", 0, 'A' - 'X'}, {"", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    t.setStr(1, c.a);
    t.setStr(2, c.b);
    EXPECT_EQ(Q7Str_Find(t.db, 1, 2), c.find);
    EXPECT_EQ(Q7Str_Compare(t.db, 1, 2), c.cmp);
  }

  t.setStr(1, "A\xE9");
  EXPECT_EQ(Q7Str_CharAt(t.db, 1, 0), 'A');
  EXPECT_EQ(Q7Str_CharAt(t.db, 1, 1), 0xE9);
  EXPECT_EQ(Q7Str_CharAt(t.db, 1, -1), 0);  // CHARCODE with P = 0
  EXPECT_EQ(Q7Str_CharAt(t.db, 1, 2), 0);   // beyond the length
  EXPECT_EQ(Q7Str_GetLength(t.db, 1), 2);
  EXPECT_EQ(Q7Str_GetCapacity(t.db, 1), 10);

  struct Hex { std::string text; uint32_t value; };
  for (const Hex& h : std::vector<Hex>{{"1f G", 31}, {"", 0}, {"123456789", 0x23456789},
                                        {"ffffFFFF", 0xFFFFFFFF}, {"G1", 0}}) {
    t.setStr(6, h.text);
    EXPECT_EQ(Q7Str_HexToDint(t.db, 6), h.value) << h.text;
  }

  t.setStr(1, "123456789");
  EXPECT_EQ(Q7Str_Crc16(t.db, 1), 0x4B37);  // the CRC-16/MODBUS check value
  t.setStr(1, "");
  EXPECT_EQ(Q7Str_Crc16(t.db, 1), 0xFFFF);
}

TEST_F(StrTest, StoresCutAndTerminate) {
  // A counted text longer than the capacity, and a code literal whose count is taken mod 256.
  uint8_t counted[256] = {6, 'a', 'b', 'c', 'd', 'e', 'f'};
  Q7Str_SetCounted(t.db, 4, counted);
  EXPECT_EQ(t.str(4), "abc");
  const uint16_t literal[] = {0x0102, 0x141, 'Y'};  // count 258 -> 2
  Q7Str_SetLiteral(t.db, 3, literal);
  EXPECT_EQ(t.str(3), "AY");
  Q7Str_CopyChars(Q7Str_GetRecord(t.db, 1), "xyz", 256 + 3);  // n mod 256
  EXPECT_EQ(t.str(1), "xyz");
  t.setStr(6, std::string(255, 'q'));
  Q7Str_CopyBuffer(Q7Str_GetRecord(t.db, 9), Q7Str_GetRecord(t.db, 6));
  EXPECT_EQ(t.str(9), "qqqq");
  EXPECT_STREQ(Q7Str_GetChars(t.db, 9), "qqqq");
  ExpectIntact();

  // An index that names no record reads as empty and is never written.
  EXPECT_STREQ(Q7Str_GetChars(t.db, 0), "");
  EXPECT_STREQ(Q7Str_GetChars(t.db, 99), "");
  EXPECT_EQ(Q7Str_SetCounted(t.db, 99, counted), 0);

  // A damaged length byte (a reloaded database) never makes a reader pass the record.
  t.rec(4)[1] = 200;
  Q7Str_Assign(t.db, 6, 4);
  EXPECT_EQ(t.str(6), "abc");
  t.rec(4)[2 + 3] = 'x';  // and its NUL overwritten: the C text still ends in the record
  EXPECT_STREQ(Q7Str_GetChars(t.db, 4), "abc");
}

TEST_F(StrTest, ClockPattern) {
  const uint32_t date = (2024u << 16) | (3u << 8) | 7u;
  const uint32_t ms = ((8u * 60 + 5) * 60 + 9) * 1000 + 123;
  struct Case { uint32_t var; std::string pattern, expect; };
  const std::vector<Case> cases = {
      {8, "%Y-%m-%d %H:%M:%S", "2024-03-07 08:05:09"},
      {8, "%x%%", "%x%%"},
      {8, "%y", "24"},
      {9, "%Y", "24"},     // capacity 4: two digits
      {10, "%Y", "2024"},  // capacity 5: four
      {4, "%H%M", "08%"},  // no room for the second field: its '%' is plain
      {8, "A%", "A%"},     // a trailing '%' is copied alone
      {9, "abcdef", "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    t.setStr(6, c.pattern);
    Q7Str_FormatPattern(t.db, c.var, 6, date, ms);
    EXPECT_EQ(t.str(c.var), c.expect);
    ExpectIntact();
  }
  char two[3] = {};
  Q7Str_PutTwoDigits(two, 123);
  EXPECT_STREQ(two, "23");
}

// Every primitive on random inputs, positions and lengths (extremes included): no record is
// ever damaged, whatever the mix of capacities.
TEST_F(StrTest, RandomOperationsNeverDamageARecord) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const int64_t extremes[] = {INT64_MIN / 2, int64_t(INT32_MIN) - 1, -1, 0, 1, 254, 255, 256,
                              INT32_MAX};
  auto pos = [&]() {
    return (next() & 1) ? extremes[next() % 9] : int64_t(next() % 300) - 20;
  };
  auto var = [&]() { return uint32_t(next() % 12); };  // 0 and 11 name no record
  for (uint32_t i = 1; i <= kCaps.size(); ++i) t.setStr(i, std::string(255, char('a' + i)));
  for (int k = 0; k < 20000; ++k) {
    const uint32_t r = var(), a = var(), b = var();
    switch (next() % 14) {
      case 0: Q7Str_Left(t.db, r, a, pos()); break;
      case 1: Q7Str_Right(t.db, r, a, pos()); break;
      case 2: Q7Str_Mid(t.db, r, a, pos(), pos()); break;
      case 3: Q7Str_Delete(t.db, r, a, pos(), pos()); break;
      case 4: Q7Str_Insert(t.db, r, a, b, pos()); break;
      case 5: Q7Str_Replace(t.db, r, a, b, pos(), pos()); break;
      case 6: Q7Str_Concat(t.db, r, a, b); break;
      case 7: Q7Str_Assign(t.db, r, a); break;
      case 8: Q7Str_SetChar(t.db, r, int32_t(next())); break;
      case 9: Q7Str_DintToHex(t.db, r, uint32_t(next())); break;
      case 10: Q7Str_FormatPattern(t.db, r, a, uint32_t(next()), uint32_t(next())); break;
      case 11: {
        uint8_t counted[256];
        for (uint8_t& c : counted) c = uint8_t(next());
        Q7Str_SetCounted(t.db, r, counted);
        break;
      }
      case 12: Q7Str_CopyBuffer(Q7Str_GetRecord(t.db, r), Q7Str_GetRecord(t.db, a)); break;
      default:
        (void)Q7Str_Find(t.db, a, b);
        (void)Q7Str_Compare(t.db, a, b);
        (void)Q7Str_CharAt(t.db, a, pos());
        break;
    }
    ExpectIntact();
    if (HasFailure()) {
      ADD_FAILURE() << "after operation " << k;
      return;
    }
  }
}

}  // namespace

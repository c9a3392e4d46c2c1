// Array functions per type, with NaN and STRING cases and arrays that leave their table.
#include <cmath>
#include <limits>

#include "tests/fblib/fb_fixture.h"

namespace {

// Runs the array functions by name on runs of variables and reads the answers back from result
// variables. An array here is no object of its own: it is a type code, the index of its first
// variable and a count, so the fixture declares each run with consecutive indexes. SetUp declares
// every variable before Build(), and the tests then store inputs, call a function and compare.
// Several result variables are first set to a value the call should not give, so a result that was
// not written shows up.
class FbArray : public FbTest {
 protected:
  // Declares `n` variables of `type` in a row (an array) and returns the first index.
  uint16_t Array(int type, int n, const std::string& name, uint8_t capacity = 8) {
    uint16_t first = 0;
    for (int k = 0; k < n; ++k) {
      std::string v = name + std::to_string(k);
      Q7Var var = type == Q7T_STRING ? b_.var_string(v, capacity) : b_.var(v, uint8_t(type));
      if (k == 0) first = var.index;
      // The functions reach element k as first + k, so a gap in the indexes would make every later
      // test work on the wrong variables.
      EXPECT_EQ(var.index, first + k);
    }
    return first;
  }
  void SetUp() override {
    FbTest::SetUp();
    d_ = Array(Q7T_DINT, 4, "d");
    s8_ = Array(Q7T_SINT, 3, "s8");
    u8_ = Array(Q7T_USINT, 2, "u8");
    i16_ = Array(Q7T_INT, 3, "i16");
    l_ = Array(Q7T_LINT, 2, "l");
    ul_ = Array(Q7T_ULINT, 2, "ul");
    r_ = Array(Q7T_REAL, 4, "r");
    lr_ = Array(Q7T_LREAL, 3, "lr");
    // Capacity 4 here against 10 for vs_ and 1 for vs1_ lets the tests see texts cut when they go
    // into a shorter STRING.
    s_ = Array(Q7T_STRING, 3, "s", 4);
    val_ = b_.var_dint("val");
    start_ = b_.var_dint("start");
    res_ = b_.var_dint("res");
    ok_ = b_.var_bool("ok");
    vs8_ = b_.var_sint("vs8");
    vu8_ = b_.var_usint("vu8");
    vl_ = b_.var_lint("vl");
    vul_ = b_.var_ulint("vul");
    vr_ = b_.var_real("vr");
    vlr_ = b_.var_lreal("vlr");
    vs_ = b_.var_string("vs", 10);
    vs1_ = b_.var_string("vs1", 1);
    Build();
  }
  // `value` is the index of the variable holding the wanted value, not the value itself. The
  // result starts at 12345, which no test expects, so a function that leaves it alone is noticed.
  int32_t CountOrFind(const char* name, int type, uint16_t first, uint16_t n, uint16_t value,
                      int32_t start) {
    SetD(start_, start);
    SetD(res_, 12345);
    Call(name, {uint16_t(type), first, n, value, start_, res_});
    return D(res_);
  }
  // T is not checked against `type`; the caller must name the C++ type that belongs to the type
  // code.
  template <class T> void Fill(int type, uint16_t first, std::initializer_list<T> values) {
    int k = 0;
    for (T v : values) Set<T>(type, uint16_t(first + k++), v);
  }
  uint16_t d_, s8_, u8_, i16_, l_, ul_, r_, lr_, s_, val_, start_, res_, ok_, vs8_, vu8_, vl_,
      vul_, vr_, vlr_, vs_, vs1_;
};

TEST_F(FbArray, CountAndFind) {
  Fill<int32_t>(Q7T_DINT, d_, {5, 1, 5, 5});
  SetD(val_, 5);
  // From element 1 on the values are 1, 5, 5, which makes 2. A start equal to the count, or a
  // negative one, counts nothing.
  EXPECT_EQ(CountOrFind("ARCOUNT", Q7T_DINT, d_, 4, val_, 1), 2);
  EXPECT_EQ(CountOrFind("ARCOUNT", Q7T_DINT, d_, 4, val_, 4), 0);
  EXPECT_EQ(CountOrFind("ARCOUNT", Q7T_DINT, d_, 4, val_, -1), 0);
  // The position found is counted from the array's beginning, not from the start position: the
  // search begins at 1 and answers 2.
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_DINT, d_, 4, val_, 1), 2);
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_DINT, d_, 4, val_, 4), -1);
  SetD(val_, 7);
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_DINT, d_, 4, val_, 0), -1);

  SetStr(s_, "a");
  SetStr(uint16_t(s_ + 1), "bc");
  SetStr(uint16_t(s_ + 2), "b");
  SetStr(vs_, "b");
  // Whole texts are compared: "bc" at element 1 begins with "b" but is no match, so the answer is
  // 2.
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_STRING, s_, 3, vs_, 0), 2);

  // The smallest LINT has 32 zero low bits, so a comparison of only the low half would wrongly
  // find 0 at element 0.
  Fill<int64_t>(Q7T_LINT, l_, {std::numeric_limits<int64_t>::min(), 0});
  Set<int64_t>(Q7T_LINT, vl_, 0);
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_LINT, l_, 2, vl_, 0), 1);

  // REAL: equal bit patterns (-0.0 is not 0.0, a NaN finds its own bits); LREAL: numbers.
  float nan = std::nanf("1");
  Fill<float>(Q7T_REAL, r_, {-0.0f, 0.0f, nan, 1});
  SetR(vr_, 0.0f);
  EXPECT_EQ(CountOrFind("ARCOUNT", Q7T_REAL, r_, 4, vr_, 0), 1);
  SetR(vr_, nan);
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_REAL, r_, 4, vr_, 0), 2);
  Fill<double>(Q7T_LREAL, lr_, {-0.0, std::nan("1"), 0.0});
  Set<double>(Q7T_LREAL, vlr_, 0.0);
  // As numbers -0.0 and 0.0 are equal, so elements 0 and 2 both count; the NaN between them equals
  // nothing, not even itself.
  EXPECT_EQ(CountOrFind("ARCOUNT", Q7T_LREAL, lr_, 3, vlr_, 0), 2);
  Set<double>(Q7T_LREAL, vlr_, std::nan("1"));
  EXPECT_EQ(CountOrFind("ARFIND", Q7T_LREAL, lr_, 3, vlr_, 0), -1);
}

// The values are picked so that a comparison with the wrong signedness picks the wrong element: -3
// read as unsigned is 253, 250 read as signed is -6, and 2^63 read as signed is negative.
TEST_F(FbArray, MinMaxPerType) {
  auto minmax = [&](const char* name, int type, uint16_t first, uint16_t n, uint16_t result) {
    Call(name, {uint16_t(type), first, n, result});
  };
  Fill<int8_t>(Q7T_SINT, s8_, {5, -3, 7});
  minmax("ARMIN", Q7T_SINT, s8_, 3, vs8_);
  EXPECT_EQ(Get<int8_t>(Q7T_SINT, vs8_), -3);
  Fill<uint8_t>(Q7T_USINT, u8_, {250, 3});
  minmax("ARMIN", Q7T_USINT, u8_, 2, vu8_);
  EXPECT_EQ(Get<uint8_t>(Q7T_USINT, vu8_), 3);
  Fill<uint64_t>(Q7T_ULINT, ul_, {1, uint64_t(1) << 63});
  minmax("ARMAX", Q7T_ULINT, ul_, 2, vul_);
  EXPECT_EQ(Get<uint64_t>(Q7T_ULINT, vul_), uint64_t(1) << 63);
  Fill<int64_t>(Q7T_LINT, l_, {-1, 1});
  minmax("ARMAX", Q7T_LINT, l_, 2, vl_);
  EXPECT_EQ(Get<int64_t>(Q7T_LINT, vl_), 1);
  // The NaN at element 1 is passed over in both directions, leaving -1 as the minimum and 3 as the
  // maximum.
  Fill<float>(Q7T_REAL, r_, {2, std::nanf("1"), -1, 3});
  minmax("ARMIN", Q7T_REAL, r_, 4, vr_);
  EXPECT_EQ(R(vr_), -1);
  minmax("ARMAX", Q7T_REAL, r_, 4, vr_);
  EXPECT_EQ(R(vr_), 3);

  SetStr(s_, "b");
  SetStr(uint16_t(s_ + 1), "ab");
  SetStr(uint16_t(s_ + 2), "abc");
  // Order is by character and a prefix comes before the longer text: "ab", "abc", "b". By length
  // "b" would have been the minimum.
  minmax("ARMIN", Q7T_STRING, s_, 3, vs_);
  EXPECT_EQ(Str(vs_), "ab");
  // The same minimum "ab" goes into a STRING of capacity 1 and arrives as "a".
  minmax("ARMIN", Q7T_STRING, s_, 3, vs1_);
  EXPECT_EQ(Str(vs1_), "a");
  minmax("ARMAX", Q7T_STRING, s_, 3, vs_);
  EXPECT_EQ(Str(vs_), "b");
}

TEST_F(FbArray, FillAndSort) {
  Fill<int16_t>(Q7T_INT, i16_, {3, -1, 2});
  SetB(ok_, false);
  Call("ARSORT", {Q7T_INT, i16_, 3, ok_});
  EXPECT_TRUE(B(ok_));
  EXPECT_EQ(Get<int16_t>(Q7T_INT, i16_), -1);
  EXPECT_EQ(Get<int16_t>(Q7T_INT, uint16_t(i16_ + 1)), 2);
  EXPECT_EQ(Get<int16_t>(Q7T_INT, uint16_t(i16_ + 2)), 3);
  SetB(ok_, false);
  // One element is already in order, and the call still reports success.
  Call("ARSORT", {Q7T_INT, i16_, 1, ok_});
  EXPECT_TRUE(B(ok_));

  SetStr(s_, "bb");
  SetStr(uint16_t(s_ + 1), "abcd");
  SetStr(uint16_t(s_ + 2), "ab");
  // "abcd" fills its capacity of 4 and has to move without losing a character; it sorts before the
  // shorter "bb".
  Call("ARSORT", {Q7T_STRING, s_, 3, ok_});
  EXPECT_EQ(Str(s_), "ab");
  EXPECT_EQ(Str(uint16_t(s_ + 1)), "abcd");
  EXPECT_EQ(Str(uint16_t(s_ + 2)), "bb");

  SetStr(vs_, "abcdef");
  // The six characters of the value are cut to the elements' capacity of 4.
  Call("ARFILL", {Q7T_STRING, s_, 3, vs_, ok_});
  EXPECT_TRUE(B(ok_));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Str(uint16_t(s_ + k)), "abcd");
  SetD(val_, -9);
  Call("ARFILL", {Q7T_DINT, d_, 4, val_, ok_});
  for (int k = 0; k < 4; ++k) EXPECT_EQ(D(uint16_t(d_ + k)), -9);
  Set<double>(Q7T_LREAL, vlr_, 0.25);
  Call("ARFILL", {Q7T_LREAL, lr_, 3, vlr_, ok_});
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Get<double>(Q7T_LREAL, uint16_t(lr_ + k)), 0.25);
}

// Arrays that leave their table, unknown type codes and missing values are refused and
// nothing is written.
TEST_F(FbArray, BadArraysAreRefused) {
  // Descending and without a 0, so that a stray sort, or a stray fill from val_, would show in the
  // last loop.
  Fill<int32_t>(Q7T_DINT, d_, {4, 3, 2, 1});
  SetD(val_, 0);
  const uint16_t past = 4000;  // far beyond every table
  struct Case { int type; uint16_t first, count; };
  // A count of 60000 starts at a real variable but runs out of the table; index 0 is refused like
  // one beyond the end.
  const Case cases[] = {{Q7T_DINT, d_, 0},       {Q7T_DINT, d_, 60000}, {Q7T_DINT, past, 2},
                        {Q7T_DINT, 0, 2},        {6, d_, 2},            {18, d_, 2},
                        {Q7T_STRING, s_, 200},   {Q7T_STRING, past, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.first) + " " + std::to_string(c.count));
    // Set to TRUE before each call, so the FALSE must come from the function itself.
    SetB(ok_, true);
    Call("ARFILL", {uint16_t(c.type), c.first, c.count, val_, ok_});
    EXPECT_FALSE(B(ok_));
    SetB(ok_, true);
    Call("ARSORT", {uint16_t(c.type), c.first, c.count, ok_});
    EXPECT_FALSE(B(ok_));
    EXPECT_EQ(CountOrFind("ARCOUNT", c.type, c.first, c.count, val_, 0), 0);
    EXPECT_EQ(CountOrFind("ARFIND", c.type, c.first, c.count, val_, 0), -1);
    // ARMIN has no status output: a refusal shows only in the result keeping its old value, here
    // 77.
    SetD(res_, 77);
    Call("ARMIN", {uint16_t(c.type), c.first, c.count, res_});
    EXPECT_EQ(D(res_), 77);
  }
  SetB(ok_, true);
  Call("ARFILL", {Q7T_DINT, d_, 4, past, ok_});  // the value does not exist
  EXPECT_FALSE(B(ok_));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(D(uint16_t(d_ + k)), 4 - k);
}

}  // namespace

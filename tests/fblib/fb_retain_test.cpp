// Retain storage and the microsecond timers.
#include <cmath>

#include "fblib/retain.h"
#include "fblib/tmr_us.h"
#include "host/ce_base.h"
#include "tests/fblib/fb_fixture.h"

namespace {

// Drives the retain blocks and the microsecond timers through their public calls and compares what
// they leave in the database, the battery memory and its file. A retain test declares variables in
// the first cycle, lets retain_cycle write them, then calls host_pac_load and PowerOn, in that
// order, to play a power cycle. Declaring again is what brings a value back, so tests repeat their
// declarations before reading. The timer tests set the performance counter by hand, which makes
// the expected microseconds exact.
class FbRetain : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    PowerOn();
  }
  // A fresh start of the application: new database with initial values, first cycle.
  void PowerOn() {
    // The builder starts over and the variables are declared in the same order, so the indices
    // kept in the members fit the new database. Battery memory is not touched here; a test that
    // wants it reloaded from the file calls host_pac_load first.
    app_.reset();
    b_ = Q7ImageBuilder();
    x_ = b_.var_dint("x", 5);
    y_ = b_.var_dint("y");
    r_ = b_.var_real("r");
    l_ = b_.var_lint("l");
    u8_ = b_.var_usint("u8");
    cell_ = b_.var_dint("cell");
    count_ = b_.var_dint("count");
    ok_ = b_.var_bool("ok");
    for (int k = 0; k < 5; ++k) a_[k] = b_.var_dint("a" + std::to_string(k));
    for (int k = 0; k < 3; ++k) la_[k] = b_.var_lint("la" + std::to_string(k));
    Build();
    // Declarations are refused after the first cycle, so the flag has to be up before a test
    // declares anything.
    drv_first_cycle = 1;
    retain_reset();
  }
  void NextCycle() { drv_first_cycle = 0; }
  // The type and the variable's index go in as plain numbers, while the cell goes in through a
  // database variable. The result is preset to true, so a false answer can only have been written
  // by the block.
  bool Var(int type, uint16_t var, int32_t cell) {
    SetD(cell_, cell);
    SetB(ok_, true);
    Call("RETAIN_VAR", {uint16_t(type), var, cell_, ok_});
    return B(ok_);
  }
  bool Ary(int type, uint16_t first, uint16_t size, int32_t cell, int32_t count) {
    SetD(cell_, cell);
    SetD(count_, count);
    SetB(ok_, true);
    Call("RETAIN_ARY", {uint16_t(type), first, size, cell_, count_, ok_});
    return B(ok_);
  }
  // Preset to false, the opposite of Var and Ary, so a true answer must come from the block.
  bool Flag(const char* name) {
    SetB(ok_, false);
    Call(name, {ok_});
    return B(ok_);
  }
  // Takes a byte address, not a cell number. Cells 1 to 10000 are 4 bytes wide at (cell - 1) * 4;
  // cells 10001 to 12000 are 8 bytes wide at (cell - 5001) * 8. Both formulas give 40000 at the
  // seam, so the two kinds adjoin without a gap.
  uint32_t Battery32(uint32_t address) {
    uint32_t v = 0;
    pac_ReadMemory(address, &v, 4, 0);
    return v;
  }
  uint16_t x_, y_, r_, l_, u8_, cell_, count_, ok_, a_[5], la_[3];
};

TEST_F(FbRetain, DeclaredVariablesSurviveAPowerCycle) {
  EXPECT_TRUE(Var(Q7T_DINT, x_, 1));
  EXPECT_TRUE(Var(Q7T_LINT, l_, 10050));
  EXPECT_TRUE(Var(Q7T_USINT, u8_, 12000));  // a narrow value in an 8-byte cell
  EXPECT_EQ(D(x_), 0);                      // restored from the empty cell
  SetD(x_, -42);
  Set<int64_t>(Q7T_LINT, l_, -1234567890123ll);
  Set<uint8_t>(Q7T_USINT, u8_, 200);
  retain_cycle(db());
  EXPECT_EQ(int32_t(Battery32(0)), -42);

  host_pac_load();  // power off and on
  PowerOn();
  // Shows that the reload alone changes no variable: without this check, a restore done too early
  // would go unnoticed.
  EXPECT_EQ(D(x_), 5);  // the initial value until declared
  EXPECT_TRUE(Var(Q7T_DINT, x_, 1));
  EXPECT_TRUE(Var(Q7T_LINT, l_, 10050));
  EXPECT_TRUE(Var(Q7T_USINT, u8_, 12000));
  EXPECT_EQ(D(x_), -42);
  EXPECT_EQ(Get<int64_t>(Q7T_LINT, l_), -1234567890123ll);
  EXPECT_EQ(Get<uint8_t>(Q7T_USINT, u8_), 200);
}

TEST_F(FbRetain, DeclarationsAreCheckedAndOnlyInTheFirstCycle) {
  struct Case { int type; uint16_t var; int32_t cell; bool ok; };
  // 64-bit types need an 8-byte cell, so 10000 fails and 10001 passes. Narrower types may use
  // either kind, so DINT passes at 12000, the last cell. Zero, negative and higher cells fail, as
  // do strings, an unknown type and a variable index outside the table.
  const Case cases[] = {
      {Q7T_LINT, l_, 50, false},    {Q7T_LINT, l_, 10000, false}, {Q7T_LINT, l_, 10001, true},
      {Q7T_LREAL, l_, 12001, false}, {Q7T_DINT, x_, 0, false},    {Q7T_DINT, x_, 12001, false},
      {Q7T_DINT, x_, -3, false},    {Q7T_STRING, 1, 5, false},    {7, x_, 5, false},
      {Q7T_DINT, 999, 5, false},    {Q7T_DINT, x_, 12000, true},  {Q7T_REAL, r_, 10000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Var(c.type, c.var, c.cell), c.ok) << c.type << " " << c.var << " " << c.cell;

  // Arrays: count 1..size, both ends valid for the type, the array whole in its table.
  EXPECT_FALSE(Ary(Q7T_DINT, a_[0], 5, 100, 0));
  EXPECT_FALSE(Ary(Q7T_DINT, a_[0], 5, 100, 6));
  // The last element would need cell 11999 + 2 = 12001, one past the end.
  EXPECT_FALSE(Ary(Q7T_DINT, a_[0], 5, 11999, 3));
  // Here the far end, cell 10001, would suit a LINT, but the first cell, 9999, is only 4 bytes
  // wide. Checking one end is not enough.
  EXPECT_FALSE(Ary(Q7T_LINT, la_[0], 3, 9999, 3));
  EXPECT_FALSE(Ary(Q7T_DINT, a_[0], 60000, 100, 5));  // the array would leave its table
  EXPECT_FALSE(Ary(Q7T_STRING, 1, 1, 100, 1));

  NextCycle();
  int32_t before = D(y_);
  EXPECT_FALSE(Var(Q7T_DINT, y_, 7));
  EXPECT_FALSE(Ary(Q7T_DINT, a_[0], 5, 100, 5));
  EXPECT_EQ(D(y_), before);
  // A new value makes a wrongly accepted declaration visible: it would reach cell 7 in the next
  // write.
  SetD(y_, 1234);
  retain_cycle(db());
  EXPECT_EQ(Battery32(6 * 4), 0u);  // cell 7 was not declared
}

TEST_F(FbRetain, ArraysAcrossTheCellKindsAnd64BitElements) {
  // The array crosses from 4-byte to 8-byte cells: elements 0 to 2 land in 9998 to 10000, elements
  // 3 and 4 in 10001 and 10002. The address must therefore be worked out per element, not by a
  // fixed stride from the first.
  ASSERT_TRUE(Ary(Q7T_DINT, a_[0], 5, 9998, 5));  // cells 9998..10002
  ASSERT_TRUE(Ary(Q7T_LINT, la_[0], 3, 11000, 3));
  for (int k = 0; k < 5; ++k) SetD(a_[k], 100 + k);
  // The values lie beyond 32 bits, so an element cut to its lower half would not compare equal
  // after the restore.
  for (int k = 0; k < 3; ++k) Set<int64_t>(Q7T_LINT, la_[k], -(int64_t(1) << 40) - k);
  retain_cycle(db());
  EXPECT_EQ(Battery32((10000 - 1) * 4), 102u);
  EXPECT_EQ(Battery32((10001 - 5001) * 8), 103u);

  host_pac_load();
  PowerOn();
  ASSERT_TRUE(Ary(Q7T_DINT, a_[0], 5, 9998, 5));
  ASSERT_TRUE(Ary(Q7T_LINT, la_[0], 3, 11000, 3));
  for (int k = 0; k < 5; ++k) EXPECT_EQ(D(a_[k]), 100 + k) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(Get<int64_t>(Q7T_LINT, la_[k]), -(int64_t(1) << 40) - k);
}

TEST_F(FbRetain, NanRestoresAsZero) {
  uint32_t nan = 0x7FC00000;
  pac_WriteMemory(40, &nan, 4, 0);  // cell 11
  retain_reset();
  // A value other than zero beforehand proves that the zero below was written by the restore.
  SetR(r_, 7);
  EXPECT_TRUE(Var(Q7T_REAL, r_, 11));
  EXPECT_EQ(R(r_), 0.0f);
}

TEST_F(FbRetain, OnlyChangedPagesAreWrittenAndOtherCellsKept) {
  uint32_t other = 0x5A5A5A5A;  // a cell another application version uses
  // Address 4 is cell 2, on the same page as cell 1. Writing x_ rewrites that page, so its
  // undeclared neighbours have to go back unchanged.
  pac_WriteMemory(4, &other, 4, 0);
  retain_reset();
  ASSERT_TRUE(Var(Q7T_DINT, x_, 1));
  ASSERT_TRUE(Var(Q7T_DINT, y_, 5000));  // another page
  SetD(x_, 9);
  // Counted after the declarations, so the difference covers the cycle's own writes only.
  uint64_t w0 = host_pac_memory_blocks_written(0);
  retain_cycle(db());
  uint64_t w1 = host_pac_memory_blocks_written(0);
  EXPECT_EQ(w1 - w0, 1u);  // page 0 only, in the file's first block (y kept its stored 0)
  EXPECT_EQ(Battery32(4), other);
  NextCycle();
  for (int k = 0; k < 3; ++k) retain_cycle(db());
  EXPECT_EQ(host_pac_memory_blocks_written(0), w1);  // nothing changed, nothing written
  // Cell 5000 begins at byte 19996, in the last four bytes of page 49. That single page straddles
  // two blocks of the file, hence a count of 2 for one changed variable.
  SetD(y_, 1);
  retain_cycle(db());
  EXPECT_EQ(host_pac_memory_blocks_written(0), w1 + 2);  // page 49: bytes 19,600..19,999
}

TEST_F(FbRetain, AfterAnOnlineChangeRunningValuesWin) {
  ASSERT_TRUE(Var(Q7T_DINT, x_, 1));
  SetD(x_, 11);
  retain_cycle(db());
  NextCycle();
  SetD(x_, 12);  // not yet written
  // The first-cycle flag is already down, so it is this option that lets the declaration through.
  // The battery still holds 11; restoring it would throw a running process back to an older value.
  Q7DB_GetStatus(db())->options |= Q7OPT_AFTER_CHANGE;
  retain_reset();
  EXPECT_TRUE(Var(Q7T_DINT, x_, 1));
  EXPECT_EQ(D(x_), 12);
  Q7DB_GetStatus(db())->options &= ~uint32_t(Q7OPT_AFTER_CHANGE);
}

TEST_F(FbRetain, ValidityFlagSurvivesAPowerCycle) {
  EXPECT_FALSE(Flag("RETAIN_FLAG_GET"));
  EXPECT_TRUE(Flag("RETAIN_FLAG_SET"));
  EXPECT_TRUE(Flag("RETAIN_FLAG_GET"));
  retain_cycle(db());  // written with the cycle, even without a retained cell
  EXPECT_EQ(Battery32(RETAIN_FLAG_ADDRESS), RETAIN_VALID_MARK);
  host_pac_load();
  PowerOn();
  EXPECT_TRUE(Flag("RETAIN_FLAG_GET"));
  EXPECT_TRUE(Flag("RETAIN_FLAG_CLR"));
  EXPECT_FALSE(Flag("RETAIN_FLAG_GET"));
  // The cleared flag also needs a cycle to reach the memory; the reload would otherwise bring the
  // old mark back.
  retain_cycle(db());
  host_pac_load();
  PowerOn();
  EXPECT_FALSE(Flag("RETAIN_FLAG_GET"));
}

TEST_F(FbRetain, DamagedMemoryIsNotRestored) {
  ASSERT_TRUE(Var(Q7T_DINT, x_, 3000));
  SetD(x_, 77);
  Flag("RETAIN_FLAG_SET");
  retain_cycle(db());
  // The file is read and altered directly below, so pending writes must be in it first.
  ASSERT_EQ(host_pac_flush(), 0);  // the file holds the cycle
  std::string file = Read(Trelvane("retain.bin"));
  file[4096 + 520 * 3] ^= 1;  // a block the last change did not touch
  Write(Trelvane("retain.bin"), file);
  testing::internal::CaptureStderr();
  host_pac_load();
  PowerOn();
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("retain.bin is damaged"), std::string::npos) << report;
  EXPECT_EQ(Read(Trelvane("retain.bin.damaged")), file);  // kept aside for the maintainer
  EXPECT_TRUE(Var(Q7T_DINT, x_, 3000));
  // One flipped bit discards the whole content, not just its own block: neither the cell nor the
  // validity flag comes back.
  EXPECT_EQ(D(x_), 0);
  EXPECT_FALSE(Flag("RETAIN_FLAG_GET"));
}

// ---- microsecond timers on an injected counter -----------------------------------------

class FbTimer : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    idx_ = b_.var_dint("idx");
    out_ = b_.var_dint("out");
    Build();
    // Timers are picked by number and keep their state outside the database, so a new database
    // alone would not clear what an earlier test left running.
    tmr_reset_all();
  }
  void TearDown() override {
    host_set_performance_counter(0, 0);
    FbTest::TearDown();
  }
  // The output is preset to -7, which no timer reading can be, so a call that writes nothing is
  // recognisable.
  int32_t Do(const char* name, int32_t timer) {
    SetD(idx_, timer);
    SetD(out_, -7);
    Call(name, {idx_, out_});
    return D(out_);
  }
  uint16_t idx_, out_;
};

TEST_F(FbTimer, CountsMicrosecondsOnTheCounter) {
  host_set_performance_counter(10000000, 1000);  // 10 MHz
  Do("TMR_START", 2);
  host_set_performance_counter(10000000, 1000 + 12345);
  // Ten ticks make a microsecond, so 12345 ticks are 1234.5, cut to 1234. The reading at 20000
  // ticks must be 2000: adding up truncated pieces would give 1234 + 765 = 1999.
  EXPECT_EQ(Do("TMR_GET", 2), 1234);
  Do("TMR_START", 2);  // running: keeps its start
  host_set_performance_counter(10000000, 1000 + 20000);
  EXPECT_EQ(Do("TMR_GET", 2), 2000);  // no rounding loss across readings
  EXPECT_EQ(Do("TMR_GET", 6), -7);    // outside 0..5: output untouched
  EXPECT_EQ(Do("TMR_GET", -1), -7);
  host_set_performance_counter(10000000, 1000 + 30000);
  EXPECT_EQ(Do("TMR_STOP", 2), 3000);  // brought up to date first
  host_set_performance_counter(10000000, 1000 + 90000);
  EXPECT_EQ(Do("TMR_GET", 2), 3000);  // stopped
  Do("TMR_START", 2);
  host_set_performance_counter(10000000, 1000 + 100000);
  // Reset does not stop a running timer: from 100000 to 105000 are 5000 ticks, so the next reading
  // is 500.
  EXPECT_EQ(Do("TMR_RESET", 2), 0);
  host_set_performance_counter(10000000, 1000 + 105000);
  EXPECT_EQ(Do("TMR_GET", 2), 500);  // counting on from the reset
  EXPECT_EQ(Do("TMR_GET", 3), 0);    // never started
}

TEST_F(FbTimer, CounterWrapAndSlowCounter) {
  const uint64_t wrap = uint64_t(1) << 36;
  // The low 36 bits stand 100 ticks before their wrap here and at 900 after it, which makes 1000
  // ticks, or 100 microseconds at 10 MHz.
  host_set_performance_counter(10000000, (uint64_t(7) << 36) + wrap - 100);
  Do("TMR_START", 0);
  host_set_performance_counter(10000000, (uint64_t(8) << 36) + 900);
  EXPECT_EQ(Do("TMR_GET", 0), 100);  // 1000 ticks

  tmr_reset_all();
  // At 5000 Hz, 100 microseconds are half a tick, so a scale kept in whole ticks would be zero.
  // The 5000 ticks below are one second.
  host_set_performance_counter(5000, 0);  // below 10 kHz: no whole tick per 100 us
  Do("TMR_START", 1);
  host_set_performance_counter(5000, 5000);
  EXPECT_EQ(Do("TMR_GET", 1), 1000000);
}

}  // namespace

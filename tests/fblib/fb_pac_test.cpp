// Controller functions: EEPROM cells, battery, serial number, clock, system load, reboot.
#include <chrono>
#include <cmath>
#include <ctime>

#include "core/os/q7_clock.h"
#include "host/ce_base.h"
#include "platform/pac_prim.h"
#include "platform/sysload.h"
#include "tests/fblib/fb_fixture.h"
#include "tests/support/file_size_limit.h"

namespace {

class FbPac : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    addr_ = b_.var_dint("addr");
    ok_ = b_.var_bool("ok");
    v8_ = b_.var_sint("v8");
    v16_ = b_.var_uint("v16");
    v32_ = b_.var_dint("v32");
    vr_ = b_.var_real("vr");
    vt_ = b_.var_time("vt");
    v64_ = b_.var_lint("v64");
    vl_ = b_.var_lreal("vl");
    s_ = b_.var_string("s", 10);
    for (int k = 0; k < 8; ++k) sn_[k] = b_.var_dint("sn" + std::to_string(k));
    Build();
  }
  // EEP_READ / EEP_WRITE of `type` at cell `cell` through variable `v`; the OK output.
  bool Eep(const char* name, int type, int32_t cell, uint16_t v) {
    SetD(addr_, cell);
    SetB(ok_, !B(ok_));  // whatever it was, the call sets it
    Call(name, {uint16_t(type), addr_, v, ok_});
    return B(ok_);
  }
  std::vector<uint8_t> Cell(uint32_t address, uint32_t n) {
    std::vector<uint8_t> bytes(n);
    pac_ReadMemory(address, bytes.data(), n, 1);
    return bytes;
  }
  uint16_t addr_, ok_, v8_, v16_, v32_, vr_, vt_, v64_, vl_, s_, sn_[8];
};

TEST_F(FbPac, EepromRoundTripsPerTypeAndCellRange) {
  SetD(v32_, -5);
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_DINT, 1, v32_));
  SetD(v32_, 0);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_DINT, 1, v32_));
  EXPECT_EQ(D(v32_), -5);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_UINT, 1, v16_));
  EXPECT_EQ(Get<uint16_t>(Q7T_UINT, v16_), 65531);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_SINT, 1, v8_));
  EXPECT_EQ(Get<int8_t>(Q7T_SINT, v8_), -5);

  // An 8-bit value is zero-extended into its 4-byte cell at (1000 - 1) * 4.
  Set<int8_t>(Q7T_SINT, v8_, -2);
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_SINT, 1000, v8_));
  EXPECT_EQ(Cell(3996, 4), (std::vector<uint8_t>{0xFE, 0, 0, 0}));

  // 64-bit values in the 8-byte cells 1001..1200, bytes 4000..5599.
  Set<int64_t>(Q7T_LINT, v64_, -0x123456789ABCDEFll);
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_LINT, 1200, v64_));
  Set<int64_t>(Q7T_LINT, v64_, 0);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_LINT, 1200, v64_));
  EXPECT_EQ(Get<int64_t>(Q7T_LINT, v64_), -0x123456789ABCDEFll);
  Set<double>(Q7T_LREAL, vl_, 2.5);
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_LREAL, 1001, vl_));
  Set<double>(Q7T_LREAL, vl_, 0);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_LREAL, 1001, vl_));
  EXPECT_EQ(Get<double>(Q7T_LREAL, vl_), 2.5);
  // A 32-bit value in an 8-byte cell has a zero upper half.
  SetR(vr_, 1.5f);
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_REAL, 1100, vr_));
  std::vector<uint8_t> c = Cell((1100 - 501) * 8, 8);
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 4, c.end()), (std::vector<uint8_t>{0, 0, 0, 0}));
  SetR(vr_, 0);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_REAL, 1100, vr_));
  EXPECT_EQ(R(vr_), 1.5f);
  *reinterpret_cast<uint32_t*>(fb::ptime(db(), vt_)) = 86400000u;
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_TIME, 500, vt_));
  *reinterpret_cast<uint32_t*>(fb::ptime(db(), vt_)) = 0;
  EXPECT_TRUE(Eep("EEP_READ", Q7T_TIME, 500, vt_));
  EXPECT_EQ(fb::get_time(db(), vt_), 86400000u);

  // Writing is enabled only for the write itself.
  uint32_t x = 0xFFFFFFFF;
  pac_WriteMemory(0, &x, 4, 1);
  EXPECT_EQ(Cell(0, 4), (std::vector<uint8_t>{0xFB, 0xFF, 0xFF, 0xFF}));  // still -5
}

// While the EEPROM's file cannot take writes (a full disk), a crash of the machine would lose
// them: once its writer has met the full disk, EEP_WRITE answers FALSE. Once the disk has room
// and the file has taken the writes, the next write answers TRUE and the value is kept.
TEST_F(FbPac, EepromWriteThatTheFileCannotTakeAnswersFalse) {
  EXPECT_TRUE(Eep("EEP_READ", Q7T_DINT, 7, v32_));  // the EEPROM file exists from here on
  SetD(v32_, 1234);
  {
    testfs::SizeLimit disk(100);  // below one journal record
    ASSERT_TRUE(disk.ok());
    testing::internal::CaptureStderr();
    Eep("EEP_WRITE", Q7T_DINT, 7, v32_);  // battery memory takes it; the file is written later
    EXPECT_NE(host_pac_flush(), 0);
    EXPECT_FALSE(Eep("EEP_WRITE", Q7T_DINT, 7, v32_));
    testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(host_pac_flush(), 0);
  EXPECT_TRUE(Eep("EEP_WRITE", Q7T_DINT, 7, v32_));
  host_pac_load();  // as after a restart
  SetD(v32_, 0);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_DINT, 7, v32_));
  EXPECT_EQ(D(v32_), 1234);
}

TEST_F(FbPac, EepromRefusalsLeaveValueAndCellsUntouched) {
  SetD(v32_, 77);
  ASSERT_TRUE(Eep("EEP_WRITE", Q7T_DINT, 2, v32_));
  Set<int64_t>(Q7T_LINT, v64_, 99);
  std::vector<uint8_t> before = Cell(0, 5600);
  struct Case { const char* name; int type; int32_t cell; uint16_t var; };
  const Case cases[] = {
      {"EEP_READ", Q7T_LINT, 1000, v64_},   {"EEP_WRITE", Q7T_LINT, 1000, v64_},
      {"EEP_READ", Q7T_ULINT, 1201, v64_},  {"EEP_WRITE", Q7T_LREAL, 0, vl_},
      {"EEP_READ", Q7T_DINT, 0, v32_},      {"EEP_WRITE", Q7T_DINT, 1201, v32_},
      {"EEP_WRITE", Q7T_DINT, -1, v32_},    {"EEP_READ", Q7T_STRING, 2, s_},
      {"EEP_WRITE", Q7T_STRING, 2, s_},     {"EEP_READ", 7, 2, v32_},
      {"EEP_WRITE", 18, 2, v32_},           {"EEP_READ", 0, 2, v32_},
      {"EEP_WRITE", Q7T_DINT, 3, 999},      // no such variable
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " type " + std::to_string(k.type) + " cell " +
                 std::to_string(k.cell));
    EXPECT_FALSE(Eep(k.name, k.type, k.cell, k.var));
    EXPECT_EQ(D(v32_), 77);
    EXPECT_EQ(Get<int64_t>(Q7T_LINT, v64_), 99);
  }
  EXPECT_EQ(Cell(0, 5600), before);
  // With address 1001 a LINT reads bytes 4000..4007.
  EXPECT_TRUE(Eep("EEP_READ", Q7T_LINT, 1001, v64_));
}

TEST_F(FbPac, EepromNanReadsZeroAndNotOk) {
  uint32_t nan_bits = 0x7FC00001;
  uint64_t nan64 = 0x7FF8000000000001ull;
  pac_EnableEEPROM(1);
  pac_WriteMemory(8, &nan_bits, 4, 1);
  pac_WriteMemory((1010 - 501) * 8, &nan64, 8, 1);
  pac_EnableEEPROM(0);
  SetR(vr_, 3);
  EXPECT_FALSE(Eep("EEP_READ", Q7T_REAL, 3, vr_));
  EXPECT_EQ(R(vr_), 0.0f);
  EXPECT_FALSE(std::signbit(R(vr_)));
  Set<double>(Q7T_LREAL, vl_, 3);
  EXPECT_FALSE(Eep("EEP_READ", Q7T_LREAL, 1010, vl_));
  EXPECT_EQ(Get<double>(Q7T_LREAL, vl_), 0.0);
  EXPECT_TRUE(Eep("EEP_READ", Q7T_DINT, 3, v32_));  // as a DINT the bits are a number
  EXPECT_EQ(uint32_t(D(v32_)), nan_bits);
}

TEST_F(FbPac, BatterySerialNumberAndSystemLoad) {
  struct Case { int32_t battery; int16_t flag1, flag2; bool ok; };
  const Case cases[] = {{1, 99, 0, true}, {1, 0, 99, false}, {2, 0, 99, true},
                        {2, 99, 0, false}, {3, 99, 99, false}, {0, 99, 99, false}};
  for (const Case& c : cases) {
    drv_battery1 = c.flag1;
    drv_battery2 = c.flag2;
    SetD(v32_, c.battery);
    SetB(ok_, !c.ok);
    Call("PAC_BATTERY", {v32_, ok_});
    EXPECT_EQ(B(ok_), c.ok) << c.battery << " " << c.flag1 << " " << c.flag2;
  }
  drv_battery1 = 99;
  drv_battery2 = 99;

  uint8_t serial[8];
  drv_get_serial_number(serial);
  std::vector<uint16_t> args(sn_, sn_ + 8);
  Call("PAC_SN", args);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(D(sn_[k]), serial[k]) << k;

  host_set_performance_counter(0, 0);
  drv_update_load();
  for (int32_t select : {0, 1}) {
    SetD(v32_, select);
    SetD(addr_, -1);
    Call("GETSYSUSAGE", {v32_, addr_});
    EXPECT_GE(D(addr_), select == 1 ? 1 : 0) << select;  // some memory is always in use
    EXPECT_LE(D(addr_), 1000) << select;
  }
  for (int32_t select : {2, -1, 100}) {
    SetD(v32_, select);
    SetD(addr_, 55);
    Call("GETSYSUSAGE", {v32_, addr_});
    EXPECT_EQ(D(addr_), 0) << select;
  }
}

TEST_F(FbPac, TimeSetSetsTheControllerClockOnRisingEdges) {
  uint16_t en = ok_;
  uint16_t f[6];
  for (int k = 0; k < 6; ++k) f[k] = sn_[k];
  auto set_inputs = [&](int y, int mo, int d, int h, int mi, int s) {
    const int v[6] = {y, mo, d, h, mi, s};
    for (int k = 0; k < 6; ++k) SetD(f[k], v[k]);
  };
  std::vector<uint16_t> args = {en, f[0], f[1], f[2], f[3], f[4], f[5]};
  uint8_t previous = 1;
  Call("TIME_SET", args, &previous, Q7FB_INSTANCE_INIT);
  EXPECT_EQ(previous, 0);
  time_t host_before = time(nullptr);

  set_inputs(2031, 5, 6, 7, 8, 9);
  SetB(en, true);
  const auto set_at = std::chrono::steady_clock::now();
  Call("TIME_SET", args, &previous);
  SYSTEMTIME t;
  GetLocalTime(&t);
  // The clock runs on from the time set, for as long as a loaded machine took to read it.
  const long waited = long(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - set_at).count());
  EXPECT_EQ(t.wYear, 2031);
  EXPECT_EQ(t.wMonth, 5);
  EXPECT_EQ(t.wDay, 6);
  EXPECT_EQ(t.wHour, 7);
  const long after_07_08 = (long(t.wMinute) - 8) * 60 + t.wSecond;
  EXPECT_GE(after_07_08, 9) << t.wMinute << ":" << t.wSecond;
  EXPECT_LE(after_07_08, 9 + waited + 1) << t.wMinute << ":" << t.wSecond;
  EXPECT_EQ(t.wDayOfWeek, 2);  // 6 May 2031 is a Tuesday
  EXPECT_LT(std::labs(long(time(nullptr) - host_before)), 60);  // the host's clock is not touched

  // EN held: no second set.
  set_inputs(2030, 1, 1, 0, 0, 0);
  Call("TIME_SET", args, &previous);
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2031);
  // A new rising edge sets it again; a date that does not exist leaves the clock alone.
  SetB(en, false);
  Call("TIME_SET", args, &previous);
  SetB(en, true);
  Call("TIME_SET", args, &previous);
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2030);
  SetB(en, false);
  Call("TIME_SET", args, &previous);
  set_inputs(2032, 2, 30, 0, 0, 0);
  SetB(en, true);
  Call("TIME_SET", args, &previous);
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2030);
  SetB(en, false);
  Call("TIME_SET", args, &previous);
  set_inputs(2030 + 65536, 1, 1, 0, 0, 0);  // would wrap into a valid year
  SetB(en, true);
  Call("TIME_SET", args, &previous);
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2030);
  host_set_local_time(nullptr);
  GetLocalTime(&t);
  EXPECT_LT(std::labs(long(t.wYear) - long(1900 + localtime(&host_before)->tm_year)), 2);
}

TEST_F(FbPac, TimeGetWritesTheCycleSnapshot) {
  ClockSnapshot s{2029, 12, 1, 31, 23, 59, 58, 999};
  Q7Os_PublishClock(s);
  std::vector<uint16_t> args(sn_, sn_ + 7);
  uint8_t instance[4] = {};
  Call("TIME_GET", args, instance);
  const int32_t want[7] = {2029, 12, 31, 1, 23, 59, 58};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(D(sn_[k]), want[k]) << k;
}

TEST_F(FbPac, RebootRestartsTheControllerNotTheHost) {
  EXPECT_EXIT(
      {
        Call("PAC_REBOOT", {ok_});
        std::exit(0);
      },
      testing::ExitedWithCode(PAC_REBOOT_EXIT_CODE), "reboot");
}

}  // namespace

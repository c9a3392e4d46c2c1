// HMI string sharing: STRING variables registered by PUB_STRING, exchanged with the string
// registers of the shared-register file (whose HMI side the test plays) after each cycle.
#include <gtest/gtest.h>

#include <string>

#include "core/fblib_table.h"
#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"
#include "host/ce_base.h"
#include "host/fleetmem.h"
#include "platform/hmi_str.h"
#include "tests/lifecycle/life_support.h"

namespace {

constexpr DWORD kT0 = 7000000;

Q7FbHandler Handler(const char* name) {
  for (int i = 0; i < fblib_count(); ++i)
    if (std::string(name) == fblib_get_name(i)) return fblib_get_handler(i);
  return nullptr;
}

std::string RegisterText(uint32_t reg) {
  char text[300];
  host_fleet_get_text(reg, text, sizeof text);
  return text;
}

class HmiStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_fleet_open(), 0);
    host_set_tick(kT0);
    host_hold_tick(true);
    v1_ = CounterApp();
    v1_.string_buffer_min(1024);  // room for a later version's strings
    reg_ = v1_.var_dint("REG", 0);
    ok_ = v1_.var_bool("OK", false);
    s1_ = v1_.var_string("S1", 20, "hello");
    s2_ = v1_.var_string("S2", 10, "");
    app_ = std::make_unique<BuiltApp>(v1_.build());
    ASSERT_EQ(app_->rc(), 0);
    pubstr_clear();
  }
  void TearDown() override {
    pubstr_clear();
    drv_first_cycle = 0;
    drv_relink_cycle = 0;
    host_hold_tick(false);
    app_.reset();
    if (next_.bytes) Q7DB_ReleaseImage(&next_);
    host_fleet_close();
  }
  Q7Database* db() { return app_->db(); }
  // PUB_STRING (REGISTER, TEXT, OK) as the interpreter calls it; the OK output.
  bool Publish(int32_t reg, uint16_t text) {
    app_->set_dint(reg_, reg);
    uint16_t args[] = {reg_, text, ok_};
    Handler("PUB_STRING")(Q7FB_RUN, db(), nullptr, nullptr, args, nullptr);
    return *static_cast<uint8_t*>(Q7DB_GetVarPtr8(db(), ok_)) != 0;
  }
  // The exchange after a cycle ending at `ms` past the start.
  void SyncAt(DWORD ms) {
    host_set_tick(kT0 + ms);
    hmi_sync_strings(db());
  }
  std::string Var(uint16_t s) {
    Q7String* r = Q7Str_GetRecord(db(), s);
    return std::string(Q7Str_Text(r), r->length);
  }
  void SetVar(uint16_t s, const std::string& text) {
    Q7Str_CopyChars(Q7Str_GetRecord(db(), s), text.data(), uint32_t(text.size()));
  }
  TempRoot root_;
  Q7ImageBuilder v1_;
  Q7Var reg_, ok_, s1_, s2_;
  std::unique_ptr<BuiltApp> app_;
  // A later version the database was changed to (it must outlive the database's use).
  std::vector<uint8_t> next_bytes_;
  Q7CodeImage next_{};
};

TEST_F(HmiStrings, OnlyTheFirstCycleRegistersAndOnlyRegisters1To1024) {
  drv_first_cycle = 1;
  EXPECT_FALSE(Publish(0, s1_));
  EXPECT_FALSE(Publish(1025, s1_));
  EXPECT_TRUE(Publish(1024, s1_));
  EXPECT_TRUE(Publish(1, s2_));
  drv_first_cycle = 0;
  EXPECT_FALSE(Publish(2, s1_));
  EXPECT_EQ(pubstr_list().count, 2);
}

TEST_F(HmiStrings, TextsGoBothWaysAtMostEvery100Ms) {
  SyncAt(0);
  drv_first_cycle = 1;
  ASSERT_TRUE(Publish(5, s1_));
  ASSERT_TRUE(Publish(6, s2_));
  // The first pass publishes whatever the time since the last exchange.
  SyncAt(10);
  drv_first_cycle = 0;
  EXPECT_EQ(RegisterText(5), "hello");

  host_fleet_set_hmi_text(5, "ABC");
  SyncAt(60);
  EXPECT_EQ(Var(s1_), "hello") << "inside the 100 ms";
  SyncAt(110);
  EXPECT_EQ(Var(s1_), "ABC");

  SetVar(s1_, "xyz");
  SyncAt(160);
  EXPECT_EQ(RegisterText(5), "ABC");
  SyncAt(210);
  EXPECT_EQ(RegisterText(5), "xyz");

  // Both changed: the HMI's text wins.
  SetVar(s1_, "app");
  host_fleet_set_hmi_text(5, "hmi");
  SyncAt(310);
  EXPECT_EQ(Var(s1_), "hmi");
  EXPECT_EQ(RegisterText(5), "hmi");

  // A register whose flag is set is left alone both ways.
  host_fleet_set_flag(5, 1);
  SetVar(s1_, "app2");
  host_fleet_set_hmi_text(5, "hmi2");
  SyncAt(410);
  EXPECT_EQ(Var(s1_), "app2");
  EXPECT_EQ(RegisterText(5), "hmi2");
  host_fleet_set_flag(5, 0);
  SyncAt(510);
  EXPECT_EQ(Var(s1_), "hmi2");

  // An HMI text longer than the variable is cut to its capacity.
  host_fleet_set_hmi_text(6, "0123456789ABCDEF");
  SyncAt(610);
  EXPECT_EQ(Var(s2_), "0123456789");
}

// A shorter text leaves the end of the longer one behind its NUL; that is no change, so an
// application's next text is not taken back for the HMI's.
TEST_F(HmiStrings, BytesBehindTheTextAreNoChange) {
  drv_first_cycle = 1;
  ASSERT_TRUE(Publish(5, s1_));
  SyncAt(0);
  drv_first_cycle = 0;
  SetVar(s1_, "abcdefghijklmnop");
  SyncAt(100);
  SetVar(s1_, "ab");
  SyncAt(200);
  EXPECT_EQ(RegisterText(5), "ab");
  SetVar(s1_, "cd");
  SyncAt(310);
  EXPECT_EQ(Var(s1_), "cd");
  EXPECT_EQ(RegisterText(5), "cd");
}

// After an on-line change that adds variables, the registered entries still designate their
// variables and are published again, as on a first cycle.
TEST_F(HmiStrings, AnOnlineChangePublishesAgainAndKeepsTheEntries) {
  drv_first_cycle = 1;
  ASSERT_TRUE(Publish(5, s1_));
  SyncAt(0);
  drv_first_cycle = 0;
  UserSetReg_Str_Trelvane(5, "stale", 20);

  Q7ImageBuilder v2 = v1_.next_version();
  Q7Var s3 = v2.var_string("S3", 30, "added");
  next_bytes_ = v2.build();
  next_ = Q7CodeImage{next_bytes_.data(), uint32_t(next_bytes_.size())};
  ASSERT_EQ(Q7VM_CheckCompatibility(&next_, db()), 0);
  ASSERT_EQ(Q7VM_OnlineChange(&next_, db(), nullptr, "DEMO", kT0 + 10), 0);
  Q7VM_Cycle(db(), kT0 + 20, nullptr);  // its programs run before the exchange
  SyncAt(20);
  drv_relink_cycle = 0;
  EXPECT_EQ(RegisterText(5), "hello");

  host_fleet_set_hmi_text(5, "after");
  SyncAt(120);
  EXPECT_EQ(Var(s1_), "after");
  EXPECT_EQ(Var(s3), "added");
}

}  // namespace

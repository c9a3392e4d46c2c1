// On-line-change table checks: each refusal with an update image made from the running
// image's next version, the passes that must not be refused, and apply mode moving the
// variable tables forward without touching the existing values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/vm/q7_olc.h"
#include "core/vm/q7_str.h"
#include "tests/vm_data/vm_data_support.h"
#include "tests/support/builtin_standins.h"

namespace {

// The running application: two variables in every group, three block instances, one
// C function, programs of kind 0 and 1, spare room behind everything.
Q7ImageBuilder running() {
  Q7ImageBuilder b;
  b.app("PLANT").room(4);
  b.var_bool("B1", true);
  b.var_bool("B2");
  b.var_int("I1", 3);
  b.var_int("I2");
  b.var_dint("D1", 5);
  b.var_dint("D2", 7);
  b.var_lint("L1", 9);
  b.var_lint("L2");
  b.var_time("T1", 1000);
  b.var_time("T2");
  b.var_string("S1", 10, "pump");
  b.var_string("S2", 4, "on");
  b.string_buffer_min(64);  // room for strings a later version adds
  b.instance_data_min(256);
  b.builtin("TON", "T_A", 11);
  b.builtin("TON", "T_B", 22);
  b.builtin("R_TRIG", "E_C", 33);
  b.cfunc("F1");
  b.program("MAIN", {68});
  b.program("CHART", {68}, 1);
  return b;
}

struct Change {
  BuiltDb run;
  std::vector<uint8_t> update;
  Q7CodeImage image{};
  explicit Change(const Q7ImageBuilder& b1, std::vector<uint8_t> upd)
      : run(b1.build()), update(std::move(upd)) {
    image = Q7CodeImage{update.data(), uint32_t(update.size())};
  }
  bool ok() const { return run.layout_rc == 0 && run.build_rc == 0 && Q7Code_Check(&image) == 0; }
  uint16_t check(int apply = 0) {
    uint16_t code = 0xFFFF;
    int fits = Q7VM_CheckTables(&image, run.db, apply, &code);
    EXPECT_EQ(fits, code == 0 ? 1 : 0);
    return code;
  }
  std::vector<uint8_t> snapshot() const {
    const auto* p = reinterpret_cast<const uint8_t*>(run.db);
    return {p, p + Q7DB_GetSize(run.db)};
  }
};

std::vector<uint8_t> updated(const std::function<void(Q7ImageBuilder&)>& edit) {
  Q7ImageBuilder v2 = running().next_version();
  edit(v2);
  return v2.build();
}

TEST(OnlineChangeCheck, SameLayoutAndAdditionsPass) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  struct Case {
    const char* what;
    std::function<void(Q7ImageBuilder&)> edit;
  } cases[] = {
      {"unchanged", [](Q7ImageBuilder&) {}},
      {"two DINTs behind", [](Q7ImageBuilder& b) { b.var_dint("D3", 1); b.var_dint("D4", 2); }},
      {"one of each group", [](Q7ImageBuilder& b) {
         b.var_bool("B3"); b.var_int("I3"); b.var_dint("D3"); b.var_lint("L3");
         b.var_time("T3"); b.var_string("S3", 30, "new");
       }},
      {"an instance behind", [](Q7ImageBuilder& b) { b.builtin("TON", "T_D", 44); }},
      {"a program behind", [](Q7ImageBuilder& b) { b.program("EXTRA", {68}, 2); }},
  };
  for (const Case& c : cases) {
    Change ch(running(), updated(c.edit));
    ASSERT_TRUE(ch.ok()) << c.what;
    auto before = ch.snapshot();
    EXPECT_EQ(ch.check(), 0) << c.what;
    EXPECT_EQ(ch.snapshot(), before) << c.what << ": check mode changed the database";
  }
}

// Each variable group: a capacity that differs (53..58) and a kept index that falls below
// the running table's first new index (153..158).
TEST(OnlineChangeCheck, VariableTableRefusals) {
  const Q7Group groups[] = {Q7Group::Var8, Q7Group::Var16, Q7Group::Var32,
                            Q7Group::Var64, Q7Group::Time,  Q7Group::String};
  Q7ImageBuilder v1 = running();
  BuiltDb ref(v1.build());
  const int tables[] = {Q7TB_VAR8, Q7TB_VAR16, Q7TB_VAR32, Q7TB_VAR64, Q7TB_TIME, Q7TB_STRINGS};
  for (int g = 0; g < 6; ++g) {
    uint16_t cap = ref.table(tables[g]).capacity;
    {
      Change ch(v1, updated([&](Q7ImageBuilder& b) { b.highest(groups[g], cap); }));
      ASSERT_TRUE(ch.ok()) << "group " << g;
      auto before = ch.snapshot();
      EXPECT_EQ(ch.check(), 53 + g) << "group " << g;
      EXPECT_EQ(ch.snapshot(), before);
    }
    {
      Change ch(v1, updated([&](Q7ImageBuilder& b) { b.highest_kept(groups[g], 1); }));
      ASSERT_TRUE(ch.ok()) << "group " << g;
      EXPECT_EQ(ch.check(), 153 + g) << "group " << g;
    }
    {
      // A kept index above the highest one would move the table past its end.
      Change ch(v1, updated([&](Q7ImageBuilder& b) { b.highest_kept(groups[g], cap); }));
      if (Q7Code_Check(&ch.image) == 0) {
        EXPECT_EQ(ch.check(), 53 + g) << "group " << g;
        EXPECT_EQ(ch.check(1), 53 + g) << "group " << g;
      }
    }
  }
  // Check order: the first failing table is the one reported.
  Change both(v1, updated([&](Q7ImageBuilder& b) {
    b.highest(Q7Group::Var64, ref.table(Q7TB_VAR64).capacity);
    b.highest(Q7Group::Var16, ref.table(Q7TB_VAR16).capacity);
  }));
  EXPECT_EQ(both.check(), 54);
}

TEST(OnlineChangeCheck, StringRefusals) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  // A lengthened existing STRING: the capacity list byte of S1 goes from 10 to 12.
  {
    Q7ImageBuilder v2 = running().next_version();
    auto img = v2.build();
    ASSERT_EQ(img[v2.capacity_list()], 10);
    q7img::poke8(img, v2.capacity_list(), 12);
    Change ch(running(), img);
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ(ch.check(), 63);
  }
  // The running buffer is smaller than the new image's stated minimum.
  {
    Change ch(running(), updated([](Q7ImageBuilder& b) { b.string_buffer_min(65); }));
    EXPECT_EQ(ch.check(), 62);
  }
  // A new STRING that does not fit behind the existing ones: 64 bytes hold 13 + 7 for S1
  // and S2, and 44 more; a capacity of 41 (44 bytes) fits, 42 does not.
  {
    Change fits(running(), updated([](Q7ImageBuilder& b) { b.var_string("S3", 41); }));
    EXPECT_EQ(fits.check(), 0);
    Change full(running(), updated([](Q7ImageBuilder& b) { b.var_string("S3", 42); }));
    EXPECT_EQ(full.check(), 62);
  }
}

// The running application built with instance 3's parameter and program 2's kind given.
Q7ImageBuilder variant(uint32_t param3, uint16_t kind2) {
  Q7ImageBuilder b;
  b.app("PLANT").room(2);
  b.var_dint("D1", 5);
  b.instance_data_min(64);
  b.builtin("TON", "T_A", 11);
  b.builtin("TON", "T_B", 22);
  b.builtin("R_TRIG", "E_C", param3);
  b.program("MAIN", {68});
  b.program("P2", {68}, kind2);
  b.program("P3", {68});
  return b;
}

TEST(OnlineChangeCheck, BlockFunctionAndProgramRefusals) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  struct Case {
    const char* what;
    std::function<Q7ImageBuilder()> v1;
    std::function<void(Q7ImageBuilder&)> edit;
    uint16_t code;
  } cases[] = {
      {"instance capacity", running, [](Q7ImageBuilder& b) { b.highest_instance(8); }, 59},
      {"kept instances below the existing",
       running, [](Q7ImageBuilder& b) { b.highest_kept_instance(1); }, 159},
      {"instance data below the stated minimum",
       running, [](Q7ImageBuilder& b) { b.instance_data_min(257); }, 64},
      {"C-function capacity", running, [](Q7ImageBuilder& b) { b.highest_cfunc(6); }, 60},
      {"more programs than the table holds", running, [](Q7ImageBuilder& b) {
         for (int i = 0; i < 5; ++i) b.program("X" + std::to_string(i), {68});
       }, 67},
  };
  for (const Case& c : cases) {
    Q7ImageBuilder v2 = c.v1().next_version();
    c.edit(v2);
    auto img = v2.build();
    Change ch(c.v1(), img);
    ASSERT_TRUE(ch.ok()) << c.what;
    EXPECT_EQ(ch.check(), c.code) << c.what;
  }

  // Instance data the registry needs for new instances beyond the running area: v1 has
  // exactly what its three instances need, v2 adds a TON.
  {
    Q7ImageBuilder v1 = running().instance_data_min(0);
    Q7ImageBuilder v2 = v1.next_version();
    v2.builtin("TON", "T_D", 44);
    Change ch(v1, v2.build());
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ(ch.check(), 64);
  }

  struct Variant {
    const char* what;
    uint32_t param3;
    uint16_t kind_before, kind_after;
    uint16_t code;
  } variants[] = {
      {"instance 3 parameter changed", 99, 0, 0, 65},
      {"kind 1 made kind 0", 33, 1, 0, 66},
      {"kind 2 made kind 1", 33, 2, 1, 66},
      {"kind 0 made kind 3", 33, 0, 3, 0},
      {"kind 3 made kind 0", 33, 3, 0, 0},
  };
  for (const Variant& v : variants) {
    Change ch(variant(33, v.kind_before), variant(v.param3, v.kind_after).build());
    ASSERT_TRUE(ch.ok()) << v.what;
    EXPECT_EQ(ch.check(), v.code) << v.what;
  }
}

TEST(OnlineChangeApply, NewVariablesClearedOldKept) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  Q7ImageBuilder v1 = running();
  Q7ImageBuilder v2 = v1.next_version();
  v2.var_dint("D3", 100);
  v2.var_dint("D4", 200);
  v2.var_lint("L3", 300);
  Change ch(v1, v2.build());
  ASSERT_TRUE(ch.ok());
  Q7Database* db = ch.run.db;

  // Values the running application has reached, and junk where the new variables go.
  int32_t d1 = 4711, d2 = -9;
  std::memcpy(Q7DB_GetVarPtr(db, Q7T_DINT, 1), &d1, 4);
  std::memcpy(Q7DB_GetVarPtr(db, Q7T_DINT, 2), &d2, 4);
  std::memset(Q7DB_GetVarPtr(db, Q7T_DINT, 3), 0xAA, 4);
  std::memset(Q7DB_GetVarPtr(db, Q7T_DINT, 4), 0xAA, 4);
  std::memset(Q7DB_GetVarPtr(db, Q7T_DINT, 5), 0xAA, 4);  // spare room: not a new variable
  std::memset(Q7DB_GetVarPtr(db, Q7T_LINT, 3), 0xAA, 8);
  ASSERT_EQ(ch.run.table(Q7TB_VAR32).first_uninit, 3);

  ASSERT_EQ(ch.check(0), 0);
  EXPECT_EQ(ch.check(1), 0);
  EXPECT_EQ(ch.run.get<int32_t>(Q7T_DINT, 1), 4711);
  EXPECT_EQ(ch.run.get<int32_t>(Q7T_DINT, 2), -9);
  EXPECT_EQ(ch.run.get<int32_t>(Q7T_DINT, 3), 0);
  EXPECT_EQ(ch.run.get<int32_t>(Q7T_DINT, 4), 0);
  EXPECT_EQ(ch.run.get<uint32_t>(Q7T_DINT, 5), 0xAAAAAAAAu);
  EXPECT_EQ(ch.run.get<int64_t>(Q7T_LINT, 3), 0);
  EXPECT_EQ(ch.run.get<int64_t>(Q7T_LINT, 1), 9);
  EXPECT_EQ(ch.run.table(Q7TB_VAR32).first_uninit, 5);
  EXPECT_EQ(ch.run.table(Q7TB_VAR32).used, 5);
  EXPECT_EQ(ch.run.table(Q7TB_VAR64).first_uninit, 4);
  // Untouched groups stay where they were.
  EXPECT_EQ(ch.run.table(Q7TB_VAR16).first_uninit, 3);
  EXPECT_EQ(ch.run.get<int16_t>(Q7T_INT, 1), 3);

  // A second change on top of the first, with nothing new, is a pass and moves nothing.
  uint16_t code = 1;
  Q7CodeImage same = ch.image;
  EXPECT_EQ(Q7VM_CheckTables(&same, db, 0, &code), 1);
  EXPECT_EQ(code, 0);
}

TEST(OnlineChangeApply, NewStringsPlacedBehindTheExistingOnes) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  Q7ImageBuilder v1 = running();
  Q7ImageBuilder v2 = v1.next_version();
  v2.var_string("S3", 5, "xyz");
  v2.var_string("S4", 1);
  Change ch(v1, v2.build());
  ASSERT_TRUE(ch.ok());
  Q7Database* db = ch.run.db;
  ASSERT_EQ(Q7Str_CopyChars(Q7Str_GetRecord(db, 1), "valve", 5), 0);

  ASSERT_EQ(ch.check(0), 0);
  ASSERT_EQ(ch.check(1), 0);
  EXPECT_EQ(std::string(Q7Str_GetChars(db, 1)), "valve");
  EXPECT_EQ(std::string(Q7Str_GetChars(db, 2)), "on");
  uint8_t* s2 = Q7DB_GetStringRecord(db, 2);
  uint8_t* s3 = Q7DB_GetStringRecord(db, 3);
  uint8_t* s4 = Q7DB_GetStringRecord(db, 4);
  ASSERT_TRUE(s2 && s3 && s4);
  EXPECT_EQ(s3, s2 + 4 + 3);
  EXPECT_EQ(s4, s3 + 5 + 3);
  EXPECT_EQ(s3[0], 5);
  EXPECT_EQ(s3[1], 0);
  EXPECT_EQ(s3[2], 0);
  EXPECT_EQ(s4[0], 1);
  EXPECT_EQ(s4[1], 0);
  EXPECT_EQ(ch.run.table(Q7TB_STRINGS).first_uninit, 5);
  EXPECT_EQ(ch.run.table(Q7TB_STRINGS).used, 5);
}

TEST(OnlineChangeCheck, NullArgumentsAreRefused) {
  uint16_t code = 0;
  EXPECT_EQ(Q7VM_CheckTables(nullptr, nullptr, 0, &code), 0);
  EXPECT_NE(code, 0);
}

}  // namespace

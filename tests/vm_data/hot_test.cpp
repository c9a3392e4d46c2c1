// "\q7.hot": a built database saved through the data block, loaded into a fresh block and
// linked again holds every value it held; a file that does not match its own descriptors is
// not loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/vm/q7_mem.h"
#include "host/ce_files.h"
#include "core/vm/q7_str.h"
#include "tests/vm_data/vm_data_support.h"

namespace fs = std::filesystem;

namespace {

class HotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vm_data_hot.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    ASSERT_EQ(host_set_root(root.c_str()), 0);
    Q7Mem_InitSet(&set, 0);
  }
  void TearDown() override {
    Q7Mem_FreeCodeAndData(&set);
    fs::remove_all(root);
  }

  // Builds the database inside the set's data block, as the cold start does.
  Q7Database* buildInto(const Q7CodeImage* im) {
    Q7DbTable d[Q7TB_COUNT];
    if (Q7DB_ComputeLayout(im, d) != 0) return nullptr;
    if (Q7Mem_AllocData(&set, Q7DB_ComputeSize(d)) != 0) return nullptr;
    Q7Database* db = Q7Mem_LockData(&set);
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    return Q7DB_Build(im, db, 0) == 0 ? db : nullptr;
  }

  std::vector<uint8_t> hotBytes() {
    std::ifstream in(root / "q7.hot", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void writeHot(const std::vector<uint8_t>& v) {
    std::ofstream(root / "q7.hot", std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
  }

  fs::path root;
  Q7MemSet set;
};

TEST_F(HotFile, ReloadedDatabaseHoldsEveryValue) {
  Q7ImageBuilder ib;
  ib.var_bool("B", true);
  ib.var_int("I", -7);
  ib.var_real("R", 3.25f);
  ib.var_lint("L", 1LL << 40);
  ib.var_time("T", 1234);
  Q7Var s = ib.var_string("S", 12, "before");
  ib.var_string("S2", 3, "xyz");
  ib.raw(32);
  ib.raw_init(0, {9, 8, 7});
  std::vector<uint8_t> img = ib.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  Q7Database* db = buildInto(&im);
  ASSERT_NE(db, nullptr);
  // Values the application changed while it ran, and a queued error.
  uint8_t counted[] = {5, 'a', 'f', 't', 'e', 'r'};
  Q7Str_SetCounted(db, s, counted);
  int64_t l = -99;
  std::memcpy(Q7DB_GetElement(db, Q7TB_VAR64, 1), &l, 8);
  Q7DB_PushError(db, 30, 0, 7);
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(db),
                              reinterpret_cast<uint8_t*>(db) + set.data.size);

  ASSERT_EQ(Q7Mem_SaveData(&set), 0);
  Q7Mem_UnlockData(&set);
  ASSERT_EQ(Q7Mem_FreeData(&set), 0);

  ASSERT_EQ(Q7Mem_LoadData(&set), 0);
  Q7Database* again = Q7Mem_LockData(&set);
  ASSERT_NE(again, nullptr);
  Q7DB_LinkTables(again);
  Q7DB_AttachImage(again, &im);
  ASSERT_EQ(set.data.size, before.size());
  EXPECT_EQ(std::memcmp(again, before.data(), before.size()), 0);
  // Read through the accessors of the relinked block, every typed table and the strings.
  for (int id : {Q7TB_VAR8, Q7TB_VAR16, Q7TB_VAR32, Q7TB_VAR64, Q7TB_TIME, Q7TB_RAW})
    EXPECT_EQ(std::memcmp(Q7DB_TableData(again, id), before.data() + again->tables[id].buffer,
                          Q7DB_TableBytes(again, id)), 0) << id;
  EXPECT_STREQ(Q7Str_GetChars(again, s), "after");
  EXPECT_STREQ(Q7Str_GetChars(again, 2), "xyz");
  uint16_t code = 0, arg = 0;
  uint32_t value = 0;
  EXPECT_EQ(Q7DB_PopError(again, &code, &arg, &value), 1);
  EXPECT_EQ(code, 30);
  EXPECT_EQ(value, 7u);
  Q7Mem_UnlockData(&set);
  Q7DB_ReleaseImage(&im);
}

TEST_F(HotFile, AFileThatDisagreesWithItsDescriptorsIsRefused) {
  Q7ImageBuilder ib;
  ib.var_dint("D", 1);
  std::vector<uint8_t> img = ib.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  ASSERT_NE(buildInto(&im), nullptr);
  ASSERT_EQ(Q7Mem_SaveData(&set), 0);
  Q7Mem_UnlockData(&set);
  Q7Mem_FreeData(&set);
  const std::vector<uint8_t> good = hotBytes();
  ASSERT_EQ(Q7DB_CheckHotImage(good.data(), good.size()), 0);

  std::vector<uint8_t> v(good.begin(), good.end() - 8);  // cut short
  EXPECT_EQ(Q7DB_CheckHotImage(v.data(), v.size()), 1);
  writeHot(v);
  EXPECT_EQ(Q7Mem_LoadData(&set), 1);
  EXPECT_EQ(set.data.flags, 0);

  v = good;  // a variable table that claims more elements than the file holds
  reinterpret_cast<Q7DbTable*>(v.data())[Q7TB_VAR32].capacity += 100;
  EXPECT_EQ(Q7DB_CheckHotImage(v.data(), v.size()), 1);

  v = good;  // a record layout other than the kernel's
  reinterpret_cast<Q7DbTable*>(v.data())[Q7TB_VAR32].element_size = 2;
  EXPECT_EQ(Q7DB_CheckHotImage(v.data(), v.size()), 1);

  v = good;  // a used count beyond the capacity
  reinterpret_cast<Q7DbTable*>(v.data())[Q7TB_PROGRAMS].used = 9;
  EXPECT_EQ(Q7DB_CheckHotImage(v.data(), v.size()), 1);

  v = good;  // no kernel block mark
  uint32_t kb = reinterpret_cast<Q7DbTable*>(v.data())[Q7TB_KERNEL].buffer;
  v[kb] ^= 1;
  EXPECT_EQ(Q7DB_CheckHotImage(v.data(), v.size()), 29);
  writeHot(v);
  EXPECT_EQ(Q7Mem_LoadData(&set), 29);
  EXPECT_EQ(set.data.flags, 0);

  writeHot(good);
  EXPECT_EQ(Q7Mem_LoadData(&set), 0);
}

}  // namespace

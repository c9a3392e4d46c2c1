// The build's services of the subsystems above the kernel: what the layout asks them for and when
// the build calls them, with a recording stand-in table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vm/q7_db_hooks.h"
#include "tests/vm_data/vm_data_support.h"

namespace {

std::vector<std::string> g_calls;
int g_modbusResult = 0;

uint64_t ioSize() { return 2000; }
uint64_t mbSize(const Q7CodeImage*) { return 100; }
uint64_t links(const Q7CodeImage*) { return 2; }
uint64_t vars(const Q7CodeImage*) { return 3; }
int ioOpen(const Q7CodeImage*, Q7Database* db) {
  g_calls.push_back("io " + std::to_string(Q7DB_TableBytes(db, Q7TB_IOAREA)));
  return 0;
}
int mbBuild(const Q7CodeImage*, Q7Database* db) {
  g_calls.push_back("modbus " + std::to_string(Q7DB_TableBytes(db, Q7TB_MODBUS)));
  return g_modbusResult;
}
int extBuild(const Q7CodeImage*, Q7Database* db) {
  g_calls.push_back("ext " + std::to_string(db->tables[Q7TB_EXTVARS].capacity));
  return 0;
}

class DbServices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Positional: four size or count queries, then the three build calls. Static, so the table
    // outlives SetUp while it is installed.
    static const Q7DbServices kRecording = {ioSize, mbSize, links, vars, ioOpen, mbBuild, extBuild};
    Q7DB_SetServices(&kRecording);
    g_calls.clear();
    g_modbusResult = 0;
  }
  void TearDown() override { Q7DB_SetServices(nullptr); }
};

TEST_F(DbServices, LayoutSizesAndBuildOrder) {
  Q7ImageBuilder ib;
  ib.ext_links({1}, {2});
  std::vector<uint8_t> img = ib.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  Q7DbTable d[Q7TB_COUNT];
  ASSERT_EQ(Q7DB_ComputeLayout(&im, d), 0);
  EXPECT_EQ(d[Q7TB_IOAREA].byte_size, 2000u);
  EXPECT_EQ(d[Q7TB_MODBUS].byte_size, 100u);
  EXPECT_EQ(d[Q7TB_EXTLINKS].capacity, 2);
  EXPECT_EQ(d[Q7TB_EXTVARS].capacity, 3);

  // BuiltDb passes 0 to Q7DB_Build, so no "io" entry is logged although the I/O area was sized.
  BuiltDb plain(img);  // built without the I/O flag
  ASSERT_EQ(plain.build_rc, 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modbus 100", "ext 3"}));

  g_calls.clear();
  // Rounds up to whole 64-bit words, which also keeps the block 8-aligned: 20 bytes would take 3
  // words.
  std::vector<uint64_t> block((Q7DB_ComputeSize(d) + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  ASSERT_EQ(Q7DB_BuildWithIo(&im, db), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"io 2000", "modbus 100", "ext 3"}));
  Q7DB_ReleaseImage(&im);
}

TEST_F(DbServices, AFailingServiceStopsTheBuild) {
  // A nonzero service result ends the build and comes back unchanged as its return code.
  g_modbusResult = 50;
  BuiltDb b(Q7ImageBuilder().build());
  EXPECT_EQ(b.build_rc, 50);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modbus 100"}));  // the external ones not reached
}

TEST_F(DbServices, WithoutExternalSectionsNoExternalTables) {
  Q7DB_SetServices(nullptr);
  Q7ImageBuilder ib;
  ib.ext_links({1}, {2});
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  // The image still carries external links, yet the capacity is 0: the count comes from the
  // service, not from the image alone.
  EXPECT_EQ(b.table(Q7TB_EXTLINKS).capacity, 0);
  EXPECT_EQ(Q7DB_TableBytes(b.db, Q7TB_IOAREA), 1072u);
}

}  // namespace

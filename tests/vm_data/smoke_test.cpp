// A first smoke test on a tiny hand-laid image: the smallest image the reader accepts,
// laid out, built and read back. The thorough cases use the test image builder.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

// Header, signature, application information, counts (TIME highest 1), program header,
// one program of one word, the end record, the CRC.
std::vector<uint8_t> tinyImage() {
  std::vector<uint8_t> b(274, 0);
  put32(b, 0, 1);
  put32(b, 4, 64);
  std::memcpy(&b[64], "Q7RTI", 5);
  std::memcpy(&b[80], "1.00", 4);
  put32(b, 8, 96);
  std::memcpy(&b[96], "TINY", 4);
  put32(b, 96 + 28, uint32_t(b.size()));
  put32(b, 32, 144);
  put16(b, 144 + 48, 1);  // highest TIME index
  put32(b, 48, 240);
  put16(b, 240, 1);  // highest program number
  put32(b, 56, 244);
  put32(b, 244, 268);
  put32(b, 248, 2);
  put32(b, 270, 0xCAFEF00D);
  return b;
}

}  // namespace

TEST(VmDataSmoke, TinyImageBuildsIntoADatabase) {
  std::vector<uint8_t> bytes = tinyImage();
  Q7CodeImage im{bytes.data(), uint32_t(bytes.size())};
  ASSERT_EQ(Q7Code_Check(&im), 0);

  Q7DbTable d[Q7TB_COUNT];
  ASSERT_EQ(Q7DB_ComputeLayout(&im, d), 0);
  uint32_t size = Q7DB_ComputeSize(d);
  std::vector<uint64_t> block((size + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  ASSERT_EQ(Q7DB_Build(&im, db, 0), 0);

  Q7AppStatus* st = Q7DB_GetStatus(db);
  EXPECT_STREQ(st->name, "TINY");
  EXPECT_EQ(st->code_crc, 0xCAFEF00Du);
  EXPECT_EQ(st->flags, Q7ST_INITIAL | Q7ST_RUNNING);
  EXPECT_EQ(st->call_depth, 16);
  EXPECT_EQ(Q7DB_GetProgram(db, 1)->code, 268u);
  EXPECT_EQ(Q7DB_GetImage(db), &im);

  // Shortened by one byte, the size field no longer matches.
  Q7CodeImage cut{bytes.data(), uint32_t(bytes.size() - 1)};
  EXPECT_EQ(Q7Code_Check(&cut), 1);
}

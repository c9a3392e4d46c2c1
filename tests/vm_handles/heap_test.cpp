// The application heap: layout, free size, relocation, compaction, dynamic chunks, set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_heap.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/vm_str/q7_test_db.h"

namespace {

Q7HeapInfo Info(const Q7Heap* h) {
  Q7HeapInfo i{};
  EXPECT_EQ(Q7Heap_GetInfo(h, &i), 1);
  return i;
}

uint32_t Le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

TEST(HeapTest, FixedLayoutAndFreeSize) {
  std::vector<uint8_t> area(200, 0xEE);
  EXPECT_EQ(Q7Heap_CreateFixed(area.data(), 32, 0, 0x100), nullptr);
  EXPECT_EQ(Q7Heap_CreateFixed(area.data(), 35, 0, 0x100), nullptr);  // rounds down to 32

  Q7Heap* h = Q7Heap_CreateFixed(area.data(), 40, 0x80000005u, 0x100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::memcmp(area.data(), "Q7SH", 4), 0);
  EXPECT_EQ(Le32(&area[4]), 40u);
  EXPECT_EQ(Le32(&area[8]), 0x100u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(h), area.data() + 16);
  Q7HeapInfo i = Info(h);
  EXPECT_EQ(i.capacity, 4u);
  EXPECT_EQ(i.data_start, 0x10Cu);
  EXPECT_EQ(i.flags, 5u);  // bit 31 is the dynamic mark, never set on a fixed heap
  EXPECT_EQ(Q7Heap_GetFreeSize(h), 0);
  EXPECT_EQ(area[40], 0xEE);  // nothing written past the area

  h = Q7Heap_CreateFixed(area.data(), 103, 0, 0x100);  // 100 bytes: capacity 64
  EXPECT_EQ(Info(h).capacity, 64u);
  EXPECT_EQ(Q7Heap_GetFreeSize(h), 56);
  ASSERT_EQ(Q7Heap_AllocBlock(h, 14, 0), 0);  // rounded to 16
  EXPECT_EQ(Q7Heap_GetFreeSize(h), 64 - (16 + 8 + 8));
  EXPECT_EQ(Q7Heap_AllocBlock(h, 40, 0), -1);  // would run into the handle records
  ASSERT_EQ(Q7Heap_AllocBlock(h, 32, 0), 1);
  EXPECT_EQ(Q7Heap_GetFreeSize(h), 0);
  Q7Heap_Reset(h);
  i = Info(h);
  EXPECT_EQ(i.used + i.handle_count + i.free_count, 0u);
}

TEST(HeapTest, RelocateMovesEveryBlockAddress) {
  std::vector<uint8_t> a(128, 0), b(128, 0);
  Q7Heap* h = Q7Heap_CreateFixed(a.data(), 128, 0, 0x2000);
  ASSERT_NE(h, nullptr);
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(Q7Heap_AllocBlock(h, 8, k == 1), k);
    std::memset(Q7Heap_BlockData(h, k), 'a' + k, 8);
  }
  Q7Heap_FreeBlock(h, 2);
  std::vector<uint32_t> before(3);
  for (uint32_t k = 0; k < 3; ++k) Q7Heap_GetRecord(h, k, nullptr, &before[k]);

  b = a;  // the area found again at another place (a reloaded database)
  Q7Heap* r = Q7Heap_Relocate(b.data(), 128, 0x3000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Le32(&b[8]), 0x3000u);
  EXPECT_EQ(Info(r).data_start, 0x300Cu);
  for (uint32_t k = 0; k < 3; ++k) {
    uint32_t addr = 0;
    Q7Heap_GetRecord(r, k, nullptr, &addr);
    EXPECT_EQ(addr, before[k] + 0x1000) << k;
  }
  ASSERT_NE(Q7Heap_BlockData(r, 1), nullptr);
  EXPECT_EQ(Q7Heap_BlockData(r, 1)[0], 'b');

  std::vector<uint8_t> c = a;
  EXPECT_EQ(Q7Heap_Relocate(c.data(), 124, 0x3000), nullptr);  // another size
  // The stored 128 is not the size asked for when that is 129..131, though it rounds to it.
  for (uint32_t n : {129u, 130u, 131u}) EXPECT_EQ(Q7Heap_Relocate(c.data(), n, 0x3000), nullptr) << n;
  c[0] = 'X';
  EXPECT_EQ(Q7Heap_Relocate(c.data(), 128, 0x3000), nullptr);  // no magic
  // A damaged descriptor from a file (used beyond the capacity) is not re-attached.
  c = a;
  uint32_t big = 1000;
  std::memcpy(&c[128 - 24 + 4], &big, 4);
  EXPECT_EQ(Q7Heap_Relocate(c.data(), 128, 0x3000), nullptr);
}

TEST(HeapTest, CompactionMovesMergesAndShrinks) {
  std::vector<uint8_t> area(256, 0);
  Q7Heap* h = Q7Heap_CreateFixed(area.data(), 256, 0, 0x400);
  // A B C D, 8 bytes each, filled with their letter.
  for (int k = 0; k < 4; ++k) {
    ASSERT_EQ(Q7Heap_AllocBlock(h, 8, 0), k);
    std::memset(Q7Heap_BlockData(h, k), 'A' + k, 8);
  }
  EXPECT_EQ(Q7Heap_Compact(h, 32), 0);  // nothing free: nothing to do

  // A and B free: merged, then C and D moved down one by one, then the free space given back.
  Q7Heap_FreeBlock(h, 0);
  Q7Heap_FreeBlock(h, 1);
  EXPECT_EQ(Q7Heap_Compact(h, 1), 1);  // one step only: the merge
  EXPECT_EQ(Info(h).free_count, 1u);
  EXPECT_EQ(Q7Heap_Compact(h, 32), 3);
  Q7HeapInfo i = Info(h);
  EXPECT_EQ(i.used, 16u);
  EXPECT_EQ(i.free_count, 0u);
  EXPECT_EQ(i.handle_count, 4u);  // records 0 and 1 are empty but not trailing
  ASSERT_NE(Q7Heap_BlockData(h, 2), nullptr);
  EXPECT_EQ(Q7Heap_BlockData(h, 2), area.data() + 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area.data() + 12), 16), "CCCCCCCCDDDDDDDD");

  // Freeing the last block drops its trailing record.
  Q7Heap_FreeBlock(h, 3);
  EXPECT_EQ(Q7Heap_Compact(h, 32), 1);
  i = Info(h);
  EXPECT_EQ(i.used, 8u);
  EXPECT_EQ(i.handle_count, 3u);
}

TEST(HeapTest, FixedBlocksAreNeverMoved) {
  std::vector<uint8_t> area(256, 0);
  Q7Heap* h = Q7Heap_CreateFixed(area.data(), 256, 0, 0x400);
  ASSERT_EQ(Q7Heap_AllocBlock(h, 8, 0), 0);
  ASSERT_EQ(Q7Heap_AllocBlock(h, 8, 1), 1);  // fixed
  ASSERT_EQ(Q7Heap_AllocBlock(h, 8, 0), 2);
  ASSERT_EQ(Q7Heap_AllocBlock(h, 8, 0), 3);
  uint8_t* fixed = Q7Heap_BlockData(h, 1);
  Q7Heap_FreeBlock(h, 0);
  EXPECT_EQ(Q7Heap_Compact(h, 32), 0);  // the hole before the fixed block stays
  Q7Heap_FreeBlock(h, 2);                // a hole behind it can still close
  EXPECT_EQ(Q7Heap_Compact(h, 32), 2);
  EXPECT_EQ(Q7Heap_BlockData(h, 1), fixed);
  EXPECT_EQ(Info(h).used, 24u);
  EXPECT_EQ(Q7Heap_Compact(h, 0), 0);  // n below 1 is one step
}

TEST(HeapTest, DynamicHeapChunks) {
  Q7Heap* h = Q7Heap_CreateDynamic(1);  // raised to 3 per chunk
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Q7Heap_IsDynamic(h), 1);
  EXPECT_EQ(Q7Heap_GetFreeSize(h), -1);
  for (int k = 0; k < 7; ++k) ASSERT_EQ(Q7Heap_AllocBlock(h, 16, 0), k);  // three chunks
  std::memset(Q7Heap_BlockData(h, 6), 1, 16);
  Q7Heap_FreeBlock(h, 4);
  EXPECT_EQ(Q7Heap_BlockData(h, 4), nullptr);
  EXPECT_EQ(Q7Heap_AllocBlock(h, 16, 0), 4);  // the free slot is reused
  EXPECT_EQ(Q7Heap_Compact(h, 32), 0);
  EXPECT_EQ(Q7Heap_GetInfo(h, nullptr), 0);
  Q7Heap_Reset(h);
  EXPECT_EQ(Q7Heap_BlockData(h, 0), nullptr);
  Q7Heap_Free(h);
}

std::vector<uint8_t> ImageWithHeap(int32_t size) {
  Q7ImageBuilder b;
  b.ext_heap(size);
  return b.build();
}

TEST(HeapTest, DatabaseBuildLaysOutTheHeapInTheKernelBlock) {
  auto image = ImageWithHeap(100);
  Q7CodeImage im{image.data(), uint32_t(image.size())};
  Q7DbTable d[Q7TB_COUNT];
  ASSERT_EQ(Q7DB_ComputeLayout(&im, d), 0);
  std::vector<uint64_t> block((Q7DB_ComputeSize(d) + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  ASSERT_EQ(Q7DB_Build(&im, db, 0), 0);
  Q7Heap* h = Q7Heap_Get(db);
  ASSERT_NE(h, nullptr);
  const uint8_t* area = reinterpret_cast<uint8_t*>(Q7DB_GetKernel(db)) + Q7DB_KERNEL_SIZE;
  EXPECT_EQ(std::memcmp(area, "Q7SH", 4), 0);
  EXPECT_EQ(Le32(area + 8), Q7DB_ToOffset(db, area));  // its address is a database offset
  EXPECT_EQ(Info(h).capacity, 64u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(h), area + 100 - 24);
  Q7Heap_Release(db);
  Q7DB_ReleaseImage(&im);
}

TEST(HeapTest, SetupColdAndWarmStarts) {
  TestDb t({}, 64);
  Q7KernelBlock* kb = Q7DB_GetKernel(t.db);
  auto image = ImageWithHeap(64);
  Q7CodeImage im{image.data(), uint32_t(image.size())};

  ASSERT_EQ(Q7Heap_Setup(&im, t.db, 0), 0);
  Q7Heap* h = Q7Heap_Get(t.db);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Info(h).capacity, 28u);
  ASSERT_EQ(Q7Heap_AllocBlock(h, 4, 0), 0);
  std::memcpy(Q7Heap_BlockData(h, 0), "keep", 4);

  // A warm start finds the heap again, contents and all.
  ASSERT_EQ(Q7Heap_Setup(&im, t.db, 1), 0);
  ASSERT_NE(Q7Heap_Get(t.db), nullptr);
  EXPECT_EQ(std::memcmp(Q7Heap_BlockData(Q7Heap_Get(t.db), 0), "keep", 4), 0);

  // A damaged area at a warm start refuses with 71.
  uint8_t* area = reinterpret_cast<uint8_t*>(kb) + Q7DB_KERNEL_SIZE;
  area[0] = 0;
  EXPECT_EQ(Q7Heap_Setup(&im, t.db, 1), Q7E_HEAP);

  // An image asking for more than the kernel block holds is refused, never laid out.
  auto huge = ImageWithHeap(4096);
  Q7CodeImage him{huge.data(), uint32_t(huge.size())};
  EXPECT_EQ(Q7Heap_Setup(&him, t.db, 0), Q7E_HEAP);

  // No heap.
  auto none = ImageWithHeap(0);
  Q7CodeImage nim{none.data(), uint32_t(none.size())};
  EXPECT_EQ(Q7Heap_Setup(&nim, t.db, 0), 0);
  EXPECT_EQ(kb->heap, 0u);
  EXPECT_EQ(Q7Heap_Get(t.db), nullptr);
}

// A heap size that is not a multiple of 4 is laid out rounded down, and a warm start looks for
// that rounded size: the heap is found again with its blocks and their bytes.
TEST(HeapTest, AHeapSizeNotAMultipleOfFourSurvivesAWarmStart) {
  for (int32_t size : {1001, 1002, 1003, 1004}) {
    SCOPED_TRACE(size);
    TestDb t({}, uint32_t(size));
    auto image = ImageWithHeap(size);
    Q7CodeImage im{image.data(), uint32_t(image.size())};
    ASSERT_EQ(Q7Heap_Setup(&im, t.db, 0), 0);
    Q7Heap* h = Q7Heap_Get(t.db);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Info(h).capacity, (uint32_t(size) & ~3u) - 36u);
    ASSERT_EQ(Q7Heap_AllocBlock(h, 6, 0), 0);
    ASSERT_EQ(Q7Heap_AllocBlock(h, 300, 1), 1);
    std::memcpy(Q7Heap_BlockData(h, 0), "first", 6);
    std::memset(Q7Heap_BlockData(h, 1), 0xA5, 300);

    ASSERT_EQ(Q7Heap_Setup(&im, t.db, 1), 0);
    h = Q7Heap_Get(t.db);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Info(h).handle_count, 2u);
    ASSERT_NE(Q7Heap_BlockData(h, 0), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(Q7Heap_BlockData(h, 0)), "first");
    ASSERT_NE(Q7Heap_BlockData(h, 1), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(Q7Heap_BlockData(h, 1), Q7Heap_BlockData(h, 1) + 300),
              std::vector<uint8_t>(300, 0xA5));
  }
}

TEST(HeapTest, DynamicHeapDoesNotSurviveHotStart) {
  TestDb t({});
  auto image = ImageWithHeap(-1);
  Q7CodeImage im{image.data(), uint32_t(image.size())};
  EXPECT_EQ(Q7Heap_Setup(&im, t.db, 1), Q7E_HEAP);
  ASSERT_EQ(Q7Heap_Setup(&im, t.db, 0), 0);
  Q7Heap* h = Q7Heap_Get(t.db);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Q7Heap_IsDynamic(h), 1);
  EXPECT_EQ(Q7Heap_AllocBlock(h, 100, 0), 0);
  const uint32_t token = Q7DB_GetKernel(t.db)->heap;
  Q7Heap_Release(t.db);  // the stop
  EXPECT_EQ(Q7DB_GetKernel(t.db)->heap, 0u);
  EXPECT_EQ(Q7Heap_Get(t.db), nullptr);
  // The next run's heap may take the same slot; the old token (as a reloaded database would
  // hold it) still names nothing.
  ASSERT_EQ(Q7Heap_Setup(&im, t.db, 0), 0);
  const uint32_t fresh = Q7DB_GetKernel(t.db)->heap;
  EXPECT_NE(fresh, token);
  Q7DB_GetKernel(t.db)->heap = token;
  EXPECT_EQ(Q7Heap_Get(t.db), nullptr);
  Q7DB_GetKernel(t.db)->heap = fresh;
  Q7Heap_Release(t.db);
}

}  // namespace

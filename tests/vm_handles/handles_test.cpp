// The handle table: memory blocks, tokens for files, sockets and buffers, and the stop that
// releases everything.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/vm/q7_handles.h"
#include "tests/vm_str/q7_test_db.h"

namespace {

std::vector<Q7Os_File*> g_closed_files;
std::vector<int32_t> g_closed_sockets;

class HandlesTest : public ::testing::Test {
 protected:
  TestDb t{{}};
  int file_a = 0, file_b = 0;  // stand-ins for native files: only their addresses matter
  Q7Os_File* A() { return reinterpret_cast<Q7Os_File*>(&file_a); }
  Q7Os_File* B() { return reinterpret_cast<Q7Os_File*>(&file_b); }
  void SetUp() override {
    g_closed_files.clear();
    g_closed_sockets.clear();
    Q7Hdl_SetNativeClosers([](Q7Os_File* f) { g_closed_files.push_back(f); },
                           [](int32_t s) { g_closed_sockets.push_back(s); });
  }
  void TearDown() override { Q7Hdl_ReleaseAll(t.db); }
  uint32_t InUse() {
    uint32_t n = 0;
    for (uint32_t k = 0; k < Q7DB_HANDLE_COUNT; ++k) n += Q7Hdl_GetEntry(t.db, k)->in_use != 0;
    return n;
  }
};

TEST_F(HandlesTest, MemoryBlockIdsCountsAndElements) {
  struct Case { int64_t id, count; int expect; };
  for (const Case& c : std::vector<Case>{{127, 4, 1}, {128, 4, 2}, {0, 4, 2}, {-1, 4, 2},
                                          {5, 4, 1}, {5, 4, 2}, {6, 0, 3}, {6, -1, 3},
                                          {7, 0x40000000, 4}}) {
    EXPECT_EQ(Q7Hdl_AllocBlock(t.db, c.id, c.count, 4), c.expect) << c.id << " x " << c.count;
  }
  EXPECT_EQ(InUse(), 2u);

  int32_t v = 0x12345678, out = 0;
  EXPECT_EQ(Q7Hdl_WriteBlock(t.db, 5, 3, 4, &v), 1);
  EXPECT_EQ(Q7Hdl_ReadBlock(t.db, 5, 3, 4, &out), 1);  // the last element
  EXPECT_EQ(out, v);
  EXPECT_EQ(Q7Hdl_ReadBlock(t.db, 5, 4, 4, &out), 0);  // one past it
  EXPECT_EQ(Q7Hdl_ReadBlock(t.db, 5, -1, 4, &out), 0);
  EXPECT_EQ(Q7Hdl_ReadBlock(t.db, 5, 0, 0x10004, &out), 1);  // element size taken as 16 bits
  EXPECT_EQ(Q7Hdl_ReadBlock(t.db, 9, 0, 4, &out), 0);
  EXPECT_EQ(Q7Hdl_WriteBlock(t.db, 5, 4, 4, &v), 3);
  EXPECT_EQ(Q7Hdl_WriteBlock(t.db, 5, -1, 4, &v), 3);
  EXPECT_EQ(Q7Hdl_WriteBlock(t.db, 5, 0x7FFFFFFF, 0xFFFF, &v), 3);  // no 32-bit overflow
  EXPECT_EQ(Q7Hdl_WriteBlock(t.db, 9, 0, 4, &v), 2);
  EXPECT_EQ(Q7Hdl_WriteBlock(t.db, 200, 0, 4, &v), 2);

  ASSERT_NE(Q7Hdl_FindBlock(t.db, 127), nullptr);
  EXPECT_EQ(Q7Hdl_FindBlock(t.db, 127)->kind, Q7HDL_BLOCK);
  EXPECT_EQ(Q7Hdl_FindBlock(t.db, 127)->size, 16u);
}

TEST_F(HandlesTest, FullTableRefusesNewEntries) {
  for (int id = 1; id <= 127; ++id) ASSERT_EQ(Q7Hdl_AllocBlock(t.db, id, 1, 4), 1);
  ASSERT_NE(Q7Hdl_FindFree(t.db), nullptr);
  ASSERT_NE(Q7Hdl_AllocBuffer(t.db, 8), 0u);  // the 128th entry
  EXPECT_EQ(Q7Hdl_FindFree(t.db), nullptr);
  EXPECT_EQ(Q7Hdl_AllocBuffer(t.db, 8), 0u);
  Q7Hdl_FreeBuffer(t.db, Q7Hdl_GetEntry(t.db, 127)->value);
  EXPECT_EQ(Q7Hdl_AllocBlock(t.db, 1, 1, 4), 2);  // id in use
  EXPECT_EQ(Q7Hdl_FindFree(t.db), Q7Hdl_GetEntry(t.db, 127));
}

TEST_F(HandlesTest, TokensOfOneKindNeverPassForAnother) {
  const uint32_t f = Q7Hdl_PutFile(t.db, Q7Hdl_FindFree(t.db), A());
  const uint32_t s = Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), 7);
  ASSERT_NE(f, 0u);
  ASSERT_NE(s, Q7HDL_NO_SOCKET);
  EXPECT_NE(f, s);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f), A());
  EXPECT_EQ(Q7Hdl_GetSocket(t.db, s), 7);
  EXPECT_EQ(Q7Hdl_FindFile(t.db, s)->kind, Q7HDL_SOCKET);  // any kind: callers check it

  // A socket is not a file and a file not a socket: each close refuses the other kind.
  EXPECT_EQ(Q7Hdl_CloseFile(t.db, s), 0);
  EXPECT_EQ(Q7Hdl_CloseSocket(t.db, f), 0);
  EXPECT_EQ(Q7Hdl_FindSocket(t.db, f), nullptr);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, s), nullptr);
  EXPECT_TRUE(g_closed_files.empty() && g_closed_sockets.empty());

  // Invented values resolve to nothing.
  for (uint32_t v : {0u, 1u, 7u, f + 1, f + (1u << 10), s ^ 0x70000000u}) {
    EXPECT_EQ(Q7Hdl_GetFile(t.db, v), nullptr) << v;
    EXPECT_EQ(Q7Hdl_GetSocket(t.db, v), -1) << v;
  }

  // A closed file's token stays dead, also when its slot is used again.
  EXPECT_EQ(Q7Hdl_CloseFile(t.db, f), 1);
  EXPECT_EQ(g_closed_files, std::vector<Q7Os_File*>{A()});
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f), nullptr);
  EXPECT_EQ(Q7Hdl_CloseFile(t.db, f), 0);
  const uint32_t f2 = Q7Hdl_PutFile(t.db, Q7Hdl_FindFree(t.db), B());
  EXPECT_NE(f2, f);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f), nullptr);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f2), B());

  EXPECT_EQ(Q7Hdl_CloseSocket(t.db, s), 1);
  EXPECT_EQ(g_closed_sockets, std::vector<int32_t>{7});
  EXPECT_EQ(Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), -1), Q7HDL_NO_SOCKET);
  // An entry that is taken cannot be filled twice.
  Q7HandleEntry* taken = Q7Hdl_FindFile(t.db, f2);
  EXPECT_EQ(Q7Hdl_PutFile(t.db, taken, A()), 0u);
}

TEST_F(HandlesTest, StopReleasesEverything) {
  Q7Hdl_PutFile(t.db, Q7Hdl_FindFree(t.db), A());
  Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), 11);
  const uint32_t buf = Q7Hdl_AllocBuffer(t.db, 32);
  uint32_t size = 0;
  ASSERT_NE(Q7Hdl_GetBuffer(t.db, buf, &size), nullptr);
  EXPECT_EQ(size, 32u);
  ASSERT_EQ(Q7Hdl_AllocBlock(t.db, 3, 10, 4), 1);
  // An entry marked as a socket with no socket behind it (-1), as a reloaded database may
  // hold one, is cleared without a close.
  *Q7Hdl_FindFree(t.db) = Q7HandleEntry{Q7HDL_NO_SOCKET, 0, 1, Q7HDL_SOCKET};
  EXPECT_EQ(Q7Hdl_AnyInUse(t.db), 1);
  EXPECT_EQ(InUse(), 5u);

  Q7Hdl_ReleaseAll(t.db);
  EXPECT_EQ(Q7Hdl_AnyInUse(t.db), 0);
  EXPECT_EQ(g_closed_files, std::vector<Q7Os_File*>{A()});
  EXPECT_EQ(g_closed_sockets, std::vector<int32_t>{11});
  EXPECT_EQ(Q7Hdl_GetBuffer(t.db, buf, nullptr), nullptr);
  EXPECT_EQ(Q7Hdl_BlockData(t.db, 3, nullptr), nullptr);
  for (uint32_t k = 0; k < Q7DB_HANDLE_COUNT; ++k) {
    const Q7HandleEntry* e = Q7Hdl_GetEntry(t.db, k);
    EXPECT_EQ(e->value | e->size | e->in_use | e->kind, 0u) << k;
  }
  EXPECT_EQ(Q7Hdl_GetEntry(t.db, Q7DB_HANDLE_COUNT), nullptr);
}

}  // namespace

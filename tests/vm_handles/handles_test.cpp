// The handle table: memory blocks, tokens for files, sockets and buffers, and the stop that
// releases everything.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <filesystem>
#include <string>

#include "core/os/q7_file.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_handles.h"
#include "host/ce_files.h"
#include "host/winsock.h"
#include "tests/vm_str/q7_test_db.h"

namespace {

// Real files in a temporary ROOT and real sockets on loopback.
class HandlesTest : public ::testing::Test {
 protected:
  TestDb t{{}};
  std::filesystem::path root;

  void SetUp() override {
    // A name no other run can hold, also with the same test running in another build.
    std::string pattern = (std::filesystem::temp_directory_path() / "q7hdl_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    ASSERT_EQ(host_set_root(root.c_str()), 0);
  }
  void TearDown() override {
    Q7Hdl_ReleaseAll(t.db);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  uint32_t InUse() {
    uint32_t n = 0;
    for (uint32_t k = 0; k < Q7DB_HANDLE_COUNT; ++k) n += Q7Hdl_GetEntry(t.db, k)->in_use != 0;
    return n;
  }
  // A file opened for writing with three bytes still in its stream buffer.
  Q7Os_File* OpenWritten(const char* name) {
    Q7Os_File* f = Q7Os_FileOpen(name, 1);
    EXPECT_NE(f, nullptr);
    if (f) {
      EXPECT_EQ(Q7Os_FileWrite(f, "abc", 3), 1);
    }
    return f;
  }
  // A connected loopback pair: the server side (for the table) and the client side.
  bool Connect(int32_t* listener, int32_t* server, int32_t* client) {
    if (Q7Os_TcpListen(0, 4, listener) != 0) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(*listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
    uint8_t pending = 0, error = 0;
    if (Q7Os_TcpConnect("127.0.0.1", ntohs(a.sin_port), client, &pending) != 0) return false;
    for (int i = 0; i < 200 && (*server = Q7Os_TcpAccept(*listener)) == -1; ++i)
      host_socket_ready(*listener, HOST_SOCK_READ, 10);
    for (int i = 0; i < 200 && Q7Os_TcpCheckConnect(*client, &error) != 0 && !error; ++i)
      host_socket_ready(*client, HOST_SOCK_WRITE, 10);
    return *server != -1 && !error;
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
  Q7Os_File* file_a = OpenWritten("\\a.bin");
  int32_t sock = -1;
  ASSERT_EQ(Q7Os_UdpOpen(0, &sock), 0);
  const uint32_t f = Q7Hdl_PutFile(t.db, Q7Hdl_FindFree(t.db), file_a);
  const uint32_t s = Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), sock);
  ASSERT_NE(f, 0u);
  ASSERT_NE(s, Q7HDL_NO_SOCKET);
  EXPECT_NE(f, s);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f), file_a);
  EXPECT_EQ(Q7Hdl_GetSocket(t.db, s), sock);
  EXPECT_EQ(Q7Hdl_FindFile(t.db, s)->kind, Q7HDL_SOCKET);  // any kind: callers check it

  // A socket is not a file and a file not a socket: each close refuses the other kind.
  EXPECT_EQ(Q7Hdl_CloseFile(t.db, s), 0);
  EXPECT_EQ(Q7Hdl_CloseSocket(t.db, f), 0);
  EXPECT_EQ(Q7Hdl_FindSocket(t.db, f), nullptr);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, s), nullptr);
  EXPECT_EQ(InUse(), 2u);

  // Invented values resolve to nothing.
  for (uint32_t v : {0u, 1u, uint32_t(sock), f + 1, f + (1u << 10), s ^ 0x70000000u}) {
    EXPECT_EQ(Q7Hdl_GetFile(t.db, v), nullptr) << v;
    EXPECT_EQ(Q7Hdl_GetSocket(t.db, v), -1) << v;
  }

  // A closed file's token stays dead, also when its slot is used again.
  EXPECT_EQ(Q7Hdl_CloseFile(t.db, f), 1);
  EXPECT_EQ(Q7Os_FileSize("\\a.bin"), 3u);  // closed: its buffer reached the file
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f), nullptr);
  EXPECT_EQ(Q7Hdl_CloseFile(t.db, f), 0);
  Q7Os_File* file_b = OpenWritten("\\b.bin");
  const uint32_t f2 = Q7Hdl_PutFile(t.db, Q7Hdl_FindFree(t.db), file_b);
  EXPECT_NE(f2, f);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f), nullptr);
  EXPECT_EQ(Q7Hdl_GetFile(t.db, f2), file_b);

  EXPECT_EQ(Q7Hdl_CloseSocket(t.db, s), 1);
  EXPECT_EQ(Q7Hdl_CloseSocket(t.db, s), 0);
  EXPECT_EQ(Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), -1), Q7HDL_NO_SOCKET);
  // An entry that is taken cannot be filled twice.
  EXPECT_EQ(Q7Hdl_PutFile(t.db, Q7Hdl_FindFile(t.db, f2), file_b), 0u);
  EXPECT_EQ(InUse(), 1u);
}

TEST_F(HandlesTest, StopClosesFilesAndSocketsAndFreesEverything) {
  int32_t listener = -1, server = -1, client = -1;
  ASSERT_TRUE(Connect(&listener, &server, &client));
  Q7Hdl_PutFile(t.db, Q7Hdl_FindFree(t.db), OpenWritten("\\log.bin"));
  Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), listener);
  Q7Hdl_PutSocket(t.db, Q7Hdl_FindFree(t.db), server);
  const uint32_t buf = Q7Hdl_AllocBuffer(t.db, 32);
  uint32_t size = 0;
  ASSERT_NE(Q7Hdl_GetBuffer(t.db, buf, &size), nullptr);
  EXPECT_EQ(size, 32u);
  ASSERT_EQ(Q7Hdl_AllocBlock(t.db, 3, 10, 4), 1);
  // An entry marked as a socket with no socket behind it (-1), as a reloaded database may
  // hold one, is cleared without a close.
  *Q7Hdl_FindFree(t.db) = Q7HandleEntry{Q7HDL_NO_SOCKET, 0, 1, Q7HDL_SOCKET};
  EXPECT_EQ(Q7Hdl_AnyInUse(t.db), 1);
  EXPECT_EQ(InUse(), 6u);

  Q7Hdl_ReleaseAll(t.db);
  EXPECT_EQ(Q7Hdl_AnyInUse(t.db), 0);
  for (uint32_t k = 0; k < Q7DB_HANDLE_COUNT; ++k) {
    const Q7HandleEntry* e = Q7Hdl_GetEntry(t.db, k);
    EXPECT_EQ(e->value | e->size | e->in_use | e->kind, 0u) << k;
  }
  EXPECT_EQ(Q7Hdl_GetEntry(t.db, Q7DB_HANDLE_COUNT), nullptr);
  EXPECT_EQ(Q7Hdl_GetBuffer(t.db, buf, nullptr), nullptr);
  EXPECT_EQ(Q7Hdl_BlockData(t.db, 3, nullptr), nullptr);

  // The file was closed (its buffered bytes are in it) and the peer of the server socket
  // sees the abortive close.
  EXPECT_EQ(Q7Os_FileSize("\\log.bin"), 3u);
  uint8_t error = 0, byte;
  for (int i = 0; i < 200 && !error; ++i) {
    host_socket_ready(client, HOST_SOCK_READ, 10);
    if (Q7Os_TcpRecv(client, 1, &byte, &error) != 0) break;
  }
  EXPECT_EQ(error, 1);
  Q7Os_SocketClose(client);
}

}  // namespace

// File transfer of "q7.upl" over loopback: checksum, sub-commands, and one transfer at a
// time between two clients.
#include <gtest/gtest.h>

#include "comm/q7_cs.h"
#include "comm/q7_cs_file.h"
#include "tests/comm/cs_test_support.h"
#include "tests/support/held_port.h"
#include "tests/support/file_size_limit.h"

using namespace cstest;

namespace {

TEST(TransferChecksum, KnownValues) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(Q7Cs_TransferChecksum(0xFFFFFFFFu, abc, 3), 0x1709BF76u);
  EXPECT_EQ(Q7Cs_TransferChecksum(0xFFFFFFFFu, abc, 0), 0xFFFFFFFFu);
  // Running over pieces gives the same as over the whole.
  uint32_t c = Q7Cs_TransferChecksum(0xFFFFFFFFu, abc, 1);
  EXPECT_EQ(Q7Cs_TransferChecksum(c, abc + 1, 2), 0x1709BF76u);
}

}  // namespace

namespace {

// Kind-19 request: sub-command and its data.
Bytes ft(uint8_t sub, const Bytes& data = {}) {
  Bytes body = {sub};
  body.insert(body.end(), data.begin(), data.end());
  return mark_frame(19, body);
}
Bytes name_bytes(const std::string& name) {
  Bytes b(name.begin(), name.end());
  b.push_back(0);
  return b;
}
Bytes open_write(const std::string& name, uint32_t size = 0) {
  Bytes d = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  Bytes n = name_bytes(name);
  d.insert(d.end(), n.begin(), n.end());
  return ft(1, d);
}
Bytes write_block(const Bytes& data) {
  Bytes d = {uint8_t(data.size() >> 8), uint8_t(data.size())};
  d.insert(d.end(), data.begin(), data.end());
  return ft(2, d);
}

struct FtAnswer {
  uint16_t status = 0xFFFF;
  uint8_t sub = 0;
  Bytes data;
};

class CsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_root();
    port = held.port();
    testwire::HeldPort discovery(testwire::PortKind::kUdp);
    Q7CsSettings settings{port, 1, nullptr, discovery.port()};
    discovery.release();  // the discovery socket binds it now
    Q7Cs_Open(&server, &settings);
    a = connect();
    b = connect();
  }
  void TearDown() override {
    close_fd(a);
    close_fd(b);
    Q7Cs_Close(&server);
    remove_temp_root(root);
  }
  int connect() {
    int busy = Q7Cs_CountBusySlots(&server);
    int fd = tcp_connect(port);
    EXPECT_TRUE(pump_until(&server, nullptr, [&] { return Q7Cs_CountBusySlots(&server) > busy; }));
    return fd;
  }
  // Sends one request and reads its answer from the layout: mark, length n + 4, kind 19,
  // status, sub-command, n data bytes.
  FtAnswer ask(int fd, const Bytes& request) {
    EXPECT_TRUE(send_all(fd, request));
    Bytes head = read_n(fd, 8, &server, nullptr);
    FtAnswer r;
    if (head.size() < 8) return r;
    EXPECT_EQ(head[0], 'Q');
    EXPECT_EQ(head[1], '7');
    EXPECT_EQ(head[4], 19);
    uint16_t len = uint16_t(head[2] << 8 | head[3]);
    r.status = uint16_t(head[5] << 8 | head[6]);
    r.sub = head[7];
    if (len > 4) r.data = read_n(fd, len - 4u, &server, nullptr);
    return r;
  }
  static uint32_t be32(const Bytes& b) {
    return b.size() < 4 ? 0 : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  static Q7CsServer server;
  std::string root;
  testwire::HeldPort held;
  uint16_t port = 0;
  int a = -1, b = -1;
};
Q7CsServer CsFile::server;

TEST_F(CsFile, StoreAndFetchWithTheChecksum) {
  Bytes content(2000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + 3);
  uint32_t expect = Q7Cs_TransferChecksum(0xFFFFFFFFu, content.data(), 2000);

  EXPECT_EQ(ask(a, open_write("q7.upl", 2000)).status, 0);
  for (size_t at = 0; at < 2000; at += 500)
    EXPECT_EQ(ask(a, write_block(Bytes(content.begin() + at, content.begin() + at + 500))).status, 0);
  FtAnswer closed = ask(a, ft(3));
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(be32(closed.data), expect);

  FtAnswer opened = ask(a, ft(4, name_bytes("q7.upl")));
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(be32(opened.data), 2000u);
  Bytes back;
  for (uint16_t want : {800, 800, 400, 0}) {
    FtAnswer r = ask(a, ft(5));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 2u + want);
    EXPECT_EQ(uint16_t(r.data[0] << 8 | r.data[1]), want);
    back.insert(back.end(), r.data.begin() + 2, r.data.end());
  }
  EXPECT_EQ(back, content);
  closed = ask(a, ft(6));
  EXPECT_EQ(closed.sub, 6);
  EXPECT_EQ(be32(closed.data), expect);
}

TEST_F(CsFile, SubCommandFailures) {
  struct Case {
    const char* what;
    Bytes request;
    uint16_t status;
  } cases[] = {
      {"name in capitals", open_write("Q7.UPL"), 2},
      {"name with a folder", open_write("x/q7.upl"), 2},
      {"name with a backslash", open_write("\\q7.upl"), 2},
      {"name without its NUL", ft(1, {0, 0, 0, 0, 'q', '7'}), 2},
      {"write without a file", write_block({1, 2, 3}), 3},
      {"close without a file", ft(3), 4},
      {"read without a file", ft(5), 6},
      {"open for reading, wrong name", ft(4, name_bytes("q7.cod")), 5},
      {"directory listing", ft(7), 8},
      {"next entry without a listing", ft(8), 10},
      {"close without a listing", ft(9), 9},
      {"apply", ft(10), 7},
      {"unknown sub-command", ft(11), 1},
      {"no sub-command", mark_frame(19, {}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(a, c.request).status, c.status);
  }
  // A block count beyond the frame is refused and the open file stays usable.
  EXPECT_EQ(ask(a, open_write("q7.upl")).status, 0);
  EXPECT_EQ(ask(a, ft(2, {0, 9, 1, 2, 3})).status, 3);
  EXPECT_EQ(ask(a, write_block({'a', 'b', 'c'})).status, 0);
  EXPECT_EQ(be32(ask(a, ft(3)).data), 0x1709BF76u);
}

// A store whose last bytes fail at the close (a full disk) must not be answered with the
// checksum: the workstation would take the archive for stored.
TEST_F(CsFile, AStoreThatFailsAtTheCloseGetsTheCloseFailure) {
  {
    testfs::SizeLimit disk(100);
    ASSERT_TRUE(disk.ok());
    EXPECT_EQ(ask(a, open_write("q7.upl")).status, 0);
    EXPECT_EQ(ask(a, write_block(Bytes(300, 'x'))).status, 0);  // only buffered
    FtAnswer closed = ask(a, ft(3));
    EXPECT_EQ(closed.status, 4);
    EXPECT_TRUE(closed.data.empty());
  }
  // The file is closed all the same and the transfer is free again.
  EXPECT_EQ(ask(a, ft(3)).status, 4);
  EXPECT_EQ(ask(b, open_write("q7.upl")).status, 0);
  EXPECT_EQ(ask(b, write_block({'a', 'b', 'c'})).status, 0);
  FtAnswer closed = ask(b, ft(3));
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(be32(closed.data), 0x1709BF76u);
}

TEST_F(CsFile, OneTransferAtATime) {
  EXPECT_EQ(ask(a, open_write("q7.upl")).status, 0);
  EXPECT_EQ(ask(a, write_block({'a'})).status, 0);
  // The other client's sub-commands fail until the first one closes.
  EXPECT_EQ(ask(b, open_write("q7.upl")).status, 2);
  EXPECT_EQ(ask(b, write_block({'x'})).status, 3);
  EXPECT_EQ(ask(b, ft(4, name_bytes("q7.upl"))).status, 5);
  EXPECT_EQ(ask(b, ft(3)).status, 4);
  EXPECT_EQ(ask(b, ft(5)).status, 6);
  EXPECT_EQ(ask(b, ft(6)).status, 4);
  EXPECT_EQ(ask(b, ft(10)).status, 7);  // and the first client's file stays open
  EXPECT_EQ(ask(a, write_block({'b', 'c'})).status, 0);
  EXPECT_EQ(be32(ask(a, ft(3)).data), 0x1709BF76u);  // b's byte never entered
  EXPECT_EQ(ask(b, ft(4, name_bytes("q7.upl"))).status, 0);
  EXPECT_EQ(ask(b, ft(5)).data, (Bytes{0, 3, 'a', 'b', 'c'}));
}

TEST_F(CsFile, AVanishedOwnerReleasesTheTransfer) {
  EXPECT_EQ(ask(a, open_write("q7.upl")).status, 0);
  close_fd(a);
  a = -1;
  pump_until(&server, nullptr, [&] { return Q7Cs_CountBusySlots(&server) == 1; });
  ASSERT_EQ(Q7Cs_CountBusySlots(&server), 1);
  // A newcomer in the owner's old slot inherits nothing: no open file to write into.
  a = connect();
  EXPECT_EQ(ask(a, write_block({'x'})).status, 3);
  EXPECT_EQ(ask(a, ft(3)).status, 4);
  EXPECT_EQ(ask(b, open_write("q7.upl")).status, 0);
  EXPECT_EQ(ask(b, write_block({'a', 'b', 'c'})).status, 0);
  EXPECT_EQ(be32(ask(b, ft(3)).data), 0x1709BF76u);
}

}  // namespace

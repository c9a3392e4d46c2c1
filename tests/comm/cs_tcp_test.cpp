// The communication server over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "comm/q7_cs.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_mem.h"
#include "tests/comm/cs_test_support.h"
#include "tests/support/held_port.h"
#include "tests/support/wire_frames.h"

using namespace cstest;

namespace {

class CsTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reports.clear();
    tcp_port = tcp_hold.port();
    udp_port = udp_hold.port();
    udp_hold.release();  // the discovery socket binds it now
    Q7CsSettings settings{tcp_port, 1, nullptr, udp_port};
    Q7Cs_Open(&server, &settings);
    ASSERT_GE(server.listen_socket, 0);
  }
  void TearDown() override {
    for (int fd : clients) close_fd(fd);
    Q7Cs_Close(&server);
  }
  // A client the server has taken into a slot.
  int connect_client() {
    int busy = Q7Cs_CountBusySlots(&server);
    int fd = tcp_connect(tcp_port);
    clients.push_back(fd);
    EXPECT_TRUE(pump_until(&server, &seen, [&] { return Q7Cs_CountBusySlots(&server) > busy; }));
    return fd;
  }
  // Sends a request and reads an answer of `n` bytes.
  Bytes ask(int fd, const Bytes& request, size_t n) {
    EXPECT_TRUE(send_all(fd, request));
    return read_n(fd, n, &server, &seen);
  }

  static Q7CsServer server;  // large: keep it off the stack
  testwire::HeldPort tcp_hold, udp_hold{testwire::PortKind::kUdp};
  uint16_t tcp_port = 0, udp_port = 0;
  std::vector<int> clients;
  std::vector<Seen> seen;
};
Q7CsServer CsTcp::server;

// The answer to one datagram; waits the full time only when an answer is expected.
Bytes udp_ask(uint16_t port, const Bytes& datagram, Q7CsServer* server, bool answered = false) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Bytes out;
  auto got = [&] {
    uint8_t buf[300];
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) out.assign(buf, buf + r);
    return !out.empty();
  };
  if (answered) {
    pump_until(server, nullptr, got);
  } else {
    for (int i = 0; i < 100 && !got(); ++i) {
      pump(server, nullptr);
      ::usleep(500);
    }
  }
  ::close(fd);
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(CsTcp, DiscoveryAnswersOnlyTheExactWord) {
  EXPECT_EQ(text(udp_ask(udp_port, {'d', 'i', 's', 'c'}, &server, true)),
            "disc:" + std::to_string(tcp_port) + ",9000,Q7");
  EXPECT_TRUE(udp_ask(udp_port, {'d', 'i', 's', 'c', 0}, &server).empty());
  EXPECT_TRUE(udp_ask(udp_port, {'D', 'I', 'S', 'C'}, &server).empty());
  EXPECT_TRUE(udp_ask(udp_port, {'d', 'i', 's'}, &server).empty());
}

TEST(CsOpen, PortZeroOpensNoListenerButDiscoveryWorks) {
  static Q7CsServer server;
  testwire::HeldPort udp_hold(testwire::PortKind::kUdp);
  uint16_t udp = udp_hold.port();
  udp_hold.release();  // the discovery socket binds it now
  Q7CsSettings settings{0, 1, nullptr, udp};
  Q7Cs_Open(&server, &settings);
  EXPECT_EQ(server.listen_socket, -1);
  EXPECT_EQ(text(udp_ask(udp, {'d', 'i', 's', 'c'}, &server, true)), "disc:0,9000,Q7");
  Q7Cs_Close(&server);
  EXPECT_EQ(server.udp_socket, 0);  // zeroed at close
}

// Kind bytes and bodies that a dispatcher answers from the layouts: the status answer
// carries the request's kind byte.
TEST_F(CsTcp, StatusAnswersCarryTheKind) {
  int fd = connect_client();
  struct Case {
    Bytes request;
    Bytes answer;
  } cases[] = {
      {mark_frame(9, {}), status_answer(9, 1)},          // not in the table
      {mark_frame(21, {0, 1}), status_answer(21, 0)},    // probe with 1
      {mark_frame(21, {0, 2}), status_answer(21, 1)},
      {mark_frame(21, {1, 1}), status_answer(21, 1)},
      {mark_frame(21, {}), status_answer(21, 1)},        // probe too short to hold a value
      {mark_frame(0, {1, 2, 3}), status_answer(0, 1)},   // kind 0 is refused, not stalled
      {mark_frame(200, {}), status_answer(200, 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(fd, c.request, 7), c.answer);
}

TEST_F(CsTcp, KindZeroDoesNotHoldUpOtherSlots) {
  int a = connect_client();
  int b = connect_client();
  ASSERT_TRUE(send_all(a, mark_frame(0, {})));
  ASSERT_TRUE(send_all(b, mark_frame(9, {})));
  EXPECT_EQ(read_n(b, 7, &server, &seen), status_answer(9, 1));
  EXPECT_EQ(read_n(a, 7, &server, &seen), status_answer(0, 1));
}

TEST_F(CsTcp, FrameLengthLimits) {
  int fd = connect_client();
  Bytes body(1023, 0xAB);  // L = 1024, 1028 bytes in all
  EXPECT_EQ(ask(fd, mark_frame(9, body), 7), status_answer(9, 1));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].frame.size(), 1028u);

  // L = 1025: reported and the head dropped; the connection goes on.
  ASSERT_TRUE(send_all(fd, {'Q', '7', 0x04, 0x01}));
  EXPECT_EQ(ask(fd, mark_frame(9, {}), 7), status_answer(9, 1));
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0], "Invalid frame size - endianness maybe incorrect");
}

TEST_F(CsTcp, ModbusTcpFramesArePassedOnWhole) {
  int fd = connect_client();
  // MBAP: transaction 0x0102, protocol 0, length 6, unit 1, read holding registers.
  Bytes mb = {0x01, 0x02, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
  EXPECT_EQ(ask(fd, mb, mb.size()), mb);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, 17);

  // The mark with length 0 is a Modbus head whose transaction id is 0x5137.
  Bytes odd = {'Q', '7', 0, 0, 0, 2, 1, 7};
  EXPECT_EQ(ask(fd, odd, odd.size()), odd);
  EXPECT_EQ(seen.back().kind, 17);

  // MBAP length 256 is taken; 257, 0 and a non-zero protocol id are dropped silently.
  Bytes big = {0, 1, 0, 0, 0x01, 0x00};
  big.resize(262, 0x11);
  EXPECT_EQ(ask(fd, big, big.size()), big);
  size_t before = seen.size();
  ASSERT_TRUE(send_all(fd, {0, 1, 0, 0, 0x01, 0x01}));
  ASSERT_TRUE(send_all(fd, {0, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(send_all(fd, {0, 1, 0, 5}));
  EXPECT_EQ(ask(fd, mark_frame(9, {}), 7), status_answer(9, 1));
  EXPECT_EQ(seen.size(), before + 1);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(CsTcp, StatusIsNeverSentToAModbusClient) {
  int fd = connect_client();
  Bytes mb = {0, 9, 0, 0, 0, 2, 1, 7};
  ASSERT_TRUE(send_all(fd, mb));
  int slot = 0;
  wait_until([&] { return Q7Cs_NextRequest(&server, &slot) != 0; }, [&] { Q7Cs_Poll(&server); });
  ASSERT_EQ(Q7Cs_NextRequest(&server, &slot), 17);
  Q7Cs_SendStatus(&server, slot, 1);  // what the dispatcher does when the mutex times out
  Q7Cs_ReleaseRequest(&server, slot);
  EXPECT_TRUE(read_n(fd, 1, &server, &seen, 50).empty());
}

TEST_F(CsTcp, BackToBackRequestsAreServedInTurn) {
  int fd = connect_client();
  Bytes two = mark_frame(21, {0, 1});
  Bytes nine = mark_frame(9, {});
  two.insert(two.end(), nine.begin(), nine.end());
  Bytes answers = ask(fd, two, 14);
  Bytes expect = status_answer(21, 0);
  Bytes second = status_answer(9, 1);
  expect.insert(expect.end(), second.begin(), second.end());
  EXPECT_EQ(answers, expect);
}

// A client that stops reading: an answer waits for room in the socket, the next request
// waits for the answer before it (else its answer would be dropped), and once the client
// reads again every answer arrives whole and in order.
TEST_F(CsTcp, AnswersHeldUpByTheSocketArriveWholeAndInOrder) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(tcp_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  clients.push_back(fd);
  ASSERT_TRUE(pump_until(&server, &seen, [&] { return Q7Cs_CountBusySlots(&server) == 1; }));
  Q7CsSlot& slot = server.slots[0];
  // Small buffers on both ends (the slot's socket is the host's descriptor), so that the
  // line fills after a few answers.
  ::setsockopt(slot.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Modbus/TCP frames of 262 bytes, each with its own transaction id; echoed whole.
  Bytes out, expect;
  for (int i = 0; i < 400; ++i) {
    Bytes f = {uint8_t(i >> 8), uint8_t(i), 0, 0, 1, 0};
    for (int k = 0; k < 256; ++k) f.push_back(uint8_t(i * 31 + k));
    out.insert(out.end(), f.begin(), f.end());
  }
  expect = out;
  size_t sent = 0;
  auto push = [&] {
    if (sent == out.size()) return;
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += size_t(n);
  };
  // Nobody reads: sooner or later an answer cannot go out at once.
  bool held = pump_until(&server, &seen, [&] {
    push();
    return (slot.flags & Q7CS_SENDING) != 0;
  });
  ASSERT_TRUE(held);
  EXPECT_GT(slot.answer_left, 0);
  // The next request is held while its slot still sends.
  size_t served = seen.size();
  for (int i = 0; i < 20 && (slot.flags & Q7CS_SENDING); ++i) pump(&server, &seen);
  if (slot.flags & Q7CS_SENDING) {
    EXPECT_EQ(seen.size(), served);
    // The main loop then waits for room on that socket only: its held request is no work
    // to do now, and the next one stays in the socket.
    Q7Os_WaitItem items[Q7CS_WAIT_ITEMS];
    int n = Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(items[2].handle, slot.socket);
    EXPECT_EQ(items[2].wanted, Q7OS_WAIT_WRITE);
  }

  Bytes got;
  bool all = pump_until(&server, &seen, [&] {
    push();
    uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    return got.size() >= expect.size();
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect);
  EXPECT_EQ(seen.size(), 400u);
}

// What the main loop waits on: the listener, the discovery socket and an idle client, none of
// them ready while nothing comes (the loop sleeps); the client once it sends; and nothing at
// all while a complete request waits to be served.
TEST_F(CsTcp, TheWaitNamesTheSocketsAndSkipsItWhileARequestWaits) {
  Q7Os_WaitItem items[Q7CS_WAIT_ITEMS];
  ASSERT_EQ(Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS), 2);
  EXPECT_EQ(items[0].handle, server.listen_socket);
  EXPECT_EQ(items[1].handle, server.udp_socket);
  EXPECT_EQ(Q7Os_WaitReady(items, 2, 0), 0);

  int fd = connect_client();
  int n = Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(items[2].handle, server.slots[0].socket);
  EXPECT_EQ(items[2].wanted, Q7OS_WAIT_READ);
  EXPECT_EQ(Q7Os_WaitReady(items, n, 0), 0);

  ASSERT_TRUE(send_all(fd, mark_frame(9, {})));
  EXPECT_EQ(Q7Os_WaitReady(items, n, kWaitMs), 1);
  EXPECT_EQ(items[2].ready, Q7OS_WAIT_READ);
  ASSERT_TRUE(wait_until([&] { return Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS) < 0; },
                         [&] { Q7Cs_Poll(&server); }));
  EXPECT_EQ(read_n(fd, 7, &server, &seen), status_answer(9, 1));
  n = Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Q7Os_WaitReady(items, n, 0), 0);

  // A client that goes shows as ready, so that the next poll frees its slot.
  close_fd(fd);
  clients.clear();
  EXPECT_EQ(Q7Os_WaitReady(items, n, kWaitMs), 1);
  EXPECT_NE(items[2].ready & Q7OS_WAIT_READ, 0);
  ASSERT_TRUE(pump_until(&server, &seen, [&] { return Q7Cs_CountBusySlots(&server) == 0; }));
  EXPECT_EQ(Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS), 2);
}

// A connection that cannot be accepted (no descriptor left) keeps the listener ready to read:
// the wait leaves the listener out until an accept works again, or the loop would never sleep.
TEST_F(CsTcp, AListenerThatCannotAcceptIsNotWaitedOn) {
  int fd = tcp_connect(tcp_port);
  clients.push_back(fd);
  Q7Os_WaitItem items[Q7CS_WAIT_ITEMS];
  ASSERT_EQ(Q7Os_WaitReady(items, Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS), kWaitMs), 1);
  ASSERT_EQ(items[0].handle, server.listen_socket);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = rlim_t(lowest_free);  // every descriptor below it is in use
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  Q7Cs_Poll(&server);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 0);
  int n = Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(items[0].handle, server.udp_socket);
  // The next poll takes the connection, and the listener is waited on again.
  Q7Cs_Poll(&server);
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 1);
  EXPECT_EQ(Q7Cs_WaitItems(&server, items, Q7CS_WAIT_ITEMS), 3);
  EXPECT_EQ(items[0].handle, server.listen_socket);
}

TEST_F(CsTcp, GarbageFromOneClientLeavesTheOthersServed) {
  int bad = connect_client();
  int good = connect_client();
  Bytes noise(5000);
  uint32_t x = 12345;
  for (uint8_t& b : noise) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  ASSERT_TRUE(send_all(bad, noise));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ask(good, mark_frame(21, {0, 1}), 7), status_answer(21, 0));
  // Whatever the noise parsed into, the server answered only its own kinds and survived.
  for (const Seen& s : seen) EXPECT_NE(s.kind, 0);
}

// Bytes that never form a head are all discarded as soon as they are in, and the slot of a
// peer that sent them and left is free on the next pass, not minutes later.
TEST_F(CsTcp, GarbageThenCloseFreesTheSlotAtOnce) {
  struct Case {
    const char* what;
    uint8_t fill;  // 0xFF: a bad MBAP protocol id every 4 bytes; 0: MBAP length 0 every 6
  } cases[] = {{"bad protocol ids", 0xFF}, {"MBAP length 0", 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_client();
    clients.clear();
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      send_all(fd, Bytes(100 * 1024, c.fill));
      ::close(fd);  // an orderly close: every byte reaches the server first
      sent = true;
    });
    EXPECT_TRUE(pump_until(&server, &seen, [&] { return sent.load(); }));
    sender.join();
    // Everything is in the server's socket now: one pass reads it all and sees the close.
    pump(&server, &seen, 2);
    EXPECT_EQ(Q7Cs_CountBusySlots(&server), 0);
    EXPECT_TRUE(seen.empty());
  }
  // The port still serves.
  int fd = connect_client();
  EXPECT_EQ(ask(fd, mark_frame(21, {0, 1}), 7), status_answer(21, 0));
}

TEST_F(CsTcp, ATruncatedFrameIsLostWhenThePeerGoes) {
  int fd = connect_client();
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 1);
  Bytes f = mark_frame(9, Bytes(100, 1));
  f.resize(50);
  ASSERT_TRUE(send_all(fd, f));
  pump(&server, &seen, 5);
  close_fd(fd);
  clients.clear();
  pump_until(&server, &seen, [&] { return Q7Cs_CountBusySlots(&server) == 0; });
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 0);
  EXPECT_TRUE(seen.empty());
}

TEST_F(CsTcp, TheThirtyThirdConnectionIsRefused) {
  for (int i = 0; i < 32; ++i) connect_client();
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 32);
  int extra = tcp_connect(tcp_port);
  clients.push_back(extra);
  EXPECT_TRUE(peer_closed(extra, &server, &seen));
  // The 32 stay served.
  EXPECT_EQ(ask(clients[31], mark_frame(21, {0, 1}), 7), status_answer(21, 0));
  EXPECT_EQ(ask(clients[0], mark_frame(21, {0, 1}), 7), status_answer(21, 0));
}

TEST_F(CsTcp, FortyClientsAtOnce) {
  // The server takes one connection per poll; the clients come in faster than that.
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    fds.push_back(tcp_connect(tcp_port));
    if (i % 4 == 3) pump(&server, &seen, 4);
  }
  clients = fds;
  pump(&server, &seen, 50);
  int served = 0, refused = 0;
  for (int fd : fds) {
    send_all(fd, mark_frame(21, {0, 1}));  // fails on the refused ones
    Bytes a = read_n(fd, 7, &server, &seen);  // a refused one ends at its reset
    if (a == status_answer(21, 0)) ++served;
    else ++refused;
  }
  EXPECT_EQ(served, 32);
  EXPECT_EQ(refused, 8);
}

TEST_F(CsTcp, IdleClientsAreClosedAfterTheTimeOut) {
  int quiet = connect_client();
  int chatty = connect_client();
  // The timer starts at the first check after the last byte.
  Q7Cs_CloseIdleSlots(&server, 10000, 70000);
  Q7Cs_CloseIdleSlots(&server, 80000, 70000);  // exactly 70000: not above the time-out
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 2);
  ASSERT_TRUE(send_all(chatty, {'Q'}));  // a byte restarts the timer
  ASSERT_TRUE(pump_until(&server, &seen, [&] { return server.slots[1].received == 1; }));
  Q7Cs_CloseIdleSlots(&server, 80001, 70000);
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 1);
  EXPECT_TRUE(peer_closed(quiet, &server, &seen));
  EXPECT_FALSE(peer_closed(chatty, &server, &seen, 20));
}

TEST_F(CsTcp, IdleTimerSurvivesTheTickWrap) {
  connect_client();
  Q7Cs_CloseIdleSlots(&server, 0xFFFFF000u, 70000);
  Q7Cs_CloseIdleSlots(&server, 0xFFFFF000u + 60000u, 70000);  // wrapped, 60 s later
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 1);
  Q7Cs_CloseIdleSlots(&server, 0xFFFFF000u + 70001u, 70000);
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 0);
}

// Download and control frames: every count and name is bounded by the frame.
Bytes download(uint8_t kind, uint8_t target, uint32_t count, const std::string& name,
               const Bytes& data, bool nul = true) {
  return mark_frame(kind, testwire::download_body(target, count, name, data, nul));
}

TEST_F(CsTcp, DownloadParametersAreReadWithinTheFrame) {
  int fd = connect_client();
  struct Case {
    Bytes frame;
    uint16_t status;
  } cases[] = {
      {download(2, 1, 5000, "q7.cod", {}), 0},
      {download(3, 1, 3, "q7.cod", {7, 8, 9}), 0},
      {download(3, 1, 4, "q7.cod", {7, 8, 9}), 1},           // count beyond the frame
      {download(3, 1, 0xFFFFFFFFu, "q7.cod", {7, 8, 9}), 1},  // count that would wrap
      {download(3, 1, 0, "q7.cod", {}, false), 1},           // name without its NUL
      {download(3, 1, 0, std::string(256, 'n'), {}), 1},     // more than 255 characters
      {mark_frame(3, {1, 0, 0}), 1},                         // head cut short
      {download(4, 3, 0, "q7.upd", {}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(fd, c.frame, 7), status_answer(c.frame[4], c.status));
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].count, 5000u);
  EXPECT_EQ(seen[0].name, "q7.cod");
  EXPECT_EQ(seen[1].data, (Bytes{7, 8, 9}));
  EXPECT_EQ(seen[7].target, 3);
}

TEST_F(CsTcp, ControlParametersAreReadWithinTheFrame) {
  int fd = connect_client();
  EXPECT_EQ(ask(fd, mark_frame(6, {0, 5, 'q', '7', 0}), 7), status_answer(6, 0));
  EXPECT_EQ(seen.back().flag1, 0);
  EXPECT_EQ(seen.back().flag2, 1);  // read as 0/1
  EXPECT_EQ(seen.back().name, "q7");
  EXPECT_EQ(ask(fd, mark_frame(5, {1, 0, 'q', '7'}), 7), status_answer(5, 1));  // no NUL
  EXPECT_EQ(ask(fd, mark_frame(8, {1}), 7), status_answer(8, 1));
}

TEST_F(CsTcp, ADownloadThatVanishesMidwayNeverReachesTheKernel) {
  int fd = connect_client();
  EXPECT_EQ(ask(fd, download(2, 1, 3000, "q7.cod", {}), 7), status_answer(2, 0));
  EXPECT_EQ(ask(fd, download(3, 1, 1000, "q7.cod", Bytes(1000, 0x55)), 7), status_answer(3, 0));
  Bytes cut = download(3, 1, 1000, "q7.cod", Bytes(1000, 0x66));
  cut.resize(600);
  ASSERT_TRUE(send_all(fd, cut));
  pump(&server, &seen, 5);
  close_fd(fd);
  clients.clear();
  pump_until(&server, &seen, [&] { return Q7Cs_CountBusySlots(&server) == 0; });
  EXPECT_EQ(Q7Cs_CountBusySlots(&server), 0);
  ASSERT_EQ(seen.size(), 2u);  // the open and the one whole block; never the cut block
  // The slot is clean for the next client.
  int next = connect_client();
  EXPECT_EQ(ask(next, mark_frame(21, {0, 1}), 7), status_answer(21, 0));
}

TEST_F(CsTcp, SlotNumbersOutsideOneToThirtyTwoAreRefused) {
  Q7DownloadParams p{};
  for (int slot : {0, 33, -1}) {
    EXPECT_EQ(Q7Cs_GetRequestFrame(&server, slot), nullptr);
    EXPECT_EQ(Q7Cs_GetAnswerFrame(&server, slot), nullptr);
    EXPECT_EQ(Q7Cs_GetDownloadRequest(&server, slot, &p), 0);
    Q7Cs_SendStatus(&server, slot, 1);
    Q7Cs_ReleaseRequest(&server, slot);
  }
}

}  // namespace

namespace {

TEST_F(CsTcp, WorkstationRequestsAreFramedAsKindOne) {
  int fd = connect_client();
  // Body: tag 0x42, type 1 (ping), no data. Answer body: tag, status 0, length 6, 6 bytes.
  Bytes a = ask(fd, mark_frame(1, {0x42, 1, 0, 0}), 15);
  EXPECT_EQ(a, (Bytes{'Q', '7', 0, 11, 1, 0x42, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0}));
}

}  // namespace

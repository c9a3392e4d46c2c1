// A master connection's timing and its switches, stepped with a tick the test chooses: the
// poll delay and the period, the reconnect delay while a libmodbus slave restarts, the retry
// of failed requests (fake silent slave), and the disabled lists and COM flags of the switch
// blocks, and what an application without Modbus keeps of the one before it (nothing). Real
// time only lets the sockets move; it never decides an outcome.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "comm/modbus/q7_mb_records.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_files.h"
#include "shell/main/start_routes.h"
#include "tests/modbus/mb_peers.h"
#include "tests/modbus/mb_support.h"
#include "tests/support/driver_proc.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Cycles with a fixed tick until done() holds (false after 20 s of real time).
bool SpinUntil(MbApp& app, uint32_t tick, const std::function<bool()>& done) {
  return testwait::until([&] { return done(); }, 20s, 1ms, [&] { app.cycle(tick); });
}
// Cycles with a fixed tick for a while: whatever the sockets bring, the tick does not move.
void SpinFor(MbApp& app, uint32_t tick, std::chrono::milliseconds t,
             const std::function<void()>& each = {}) {
  testwait::until([] { return false; }, t, 1ms, [&] {
    app.cycle(tick);
    if (each) each();
  });
}

class Connection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = testproc::make_root("/tmp/mb_conn");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    std::ofstream(root_ + "/System_Disk/Trelvane/serial_ports.txt")
        << "com3 = " << root_ << "/lineA\n";
  }
  static void TearDownTestSuite() { testproc::remove_root(root_); }
  // On *port, or on a port the system gives when it is 0.
  static std::unique_ptr<Background> Slave(uint16_t* port) {
    std::string said;
    auto peer = StartTcpSlave(TRELVANE_MB_PEER, port, 1, &said);
    EXPECT_TRUE(peer) << said;
    return peer;
  }
  static std::string root_;
};
std::string Connection::root_;

// One cyclic read of holding register 0 and its counters.
struct PollApp {
  Q7ImageBuilder b;
  Q7Var value, oks, err;
  MbSection s;
  PollApp(uint16_t port, uint16_t period, uint16_t poll_delay, uint16_t flags = 0,
          uint16_t reconnect = 0) {
    b.app("MBT");
    value = b.var_int("V");
    oks = b.var_dint("OKS");
    err = b.var_dint("ERR");
    s.node(1, port, flags, "127.0.0.1", poll_delay, reconnect);
    s.request({.id = 1, .node = 1, .unit = 1, .mode = 1, .period = period, .code = 3,
               .quantity = 1, .tries = 1, .timeout = 2000, .size = 2});
    s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = value, .type = 0});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = oks, .type = 6});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err, .type = 2});
  }
};

TEST_F(Connection, PollDelayAndPeriodHoldTheNextRequestBack) {
  uint16_t port = 0;
  auto peer = Slave(&port);
  PollApp p(port, 1000, 300);
  MbApp app(p.b, p.s);
  ASSERT_EQ(app.rc(), 0);
  Q7MbNode* node = q7mb_node(app.config(), 0);
  const uint32_t t0 = 50000;
  ASSERT_TRUE(SpinUntil(app, t0, [&] { return app.get<int32_t>(p.oks) == 1; }));
  EXPECT_EQ(app.get<int16_t>(p.value), 1000);
  EXPECT_EQ(node->state, Q7MB_ST_POLL_DELAY);
  SpinFor(app, t0 + 299, 200ms);
  EXPECT_EQ(node->state, Q7MB_ST_POLL_DELAY);
  app.cycle(t0 + 300);
  EXPECT_EQ(node->state, Q7MB_ST_IDLE);
  // The poll delay is over, the period is not: nothing goes out before 1000 ms since the send.
  SpinFor(app, t0 + 999, 200ms);
  EXPECT_EQ(app.get<int32_t>(p.oks), 1);
  EXPECT_EQ(node->state, Q7MB_ST_IDLE);
  ASSERT_TRUE(SpinUntil(app, t0 + 1000, [&] { return app.get<int32_t>(p.oks) == 2; }));
}

// An answer that is in the socket when the receive step runs is taken whole in that step: an
// exchange takes three cycles (send; the answer read; the answer evaluated), and the next
// request goes out on the fourth.
TEST_F(Connection, AnExchangeTakesThreeCycles) {
  uint16_t port = 0;
  auto peer = Slave(&port);
  PollApp p(port, 0, 0);
  MbApp app(p.b, p.s);
  ASSERT_EQ(app.rc(), 0);
  Q7MbNode* node = q7mb_node(app.config(), 0);
  const uint32_t t = 50000;  // held: no time-out, no period decides anything here
  ASSERT_TRUE(SpinUntil(app, t, [&] { return app.get<int32_t>(p.oks) == 1; }));
  constexpr int kAnswer = 6 + 5;  // MBAP head, unit, function, byte count, one register
  for (int32_t k = 2; k <= 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(node->state, Q7MB_ST_IDLE);
    app.cycle(t);
    ASSERT_EQ(node->state, Q7MB_ST_WAITING);
    ASSERT_TRUE(testwait::until([&] {
      int n = 0;
      return ioctl(node->socket, FIONREAD, &n) == 0 && n >= kAnswer;
    }, 20s));
    app.cycle(t);
    EXPECT_EQ(node->state, Q7MB_ST_COMPLETE);
    app.cycle(t);
    EXPECT_EQ(app.get<int32_t>(p.oks), k);
    EXPECT_EQ(app.get<int16_t>(p.value), 1000);
  }
}

TEST_F(Connection, ReconnectsAfterItsDelayWhenTheSlaveRestarts) {
  uint16_t port = 0;
  auto peer = Slave(&port);
  PollApp p(port, 0, 0, kReconnect, 800);
  MbApp app(p.b, p.s);
  ASSERT_EQ(app.rc(), 0);
  Q7MbNode* node = q7mb_node(app.config(), 0);
  uint32_t t = 50000;
  ASSERT_TRUE(SpinUntil(app, t, [&] { return app.get<int32_t>(p.oks) >= 1; }));

  // The slave goes: the link error shows on the request and the delay starts.
  peer.reset();
  t += 10;
  ASSERT_TRUE(SpinUntil(app, t, [&] { return node->state == Q7MB_ST_RECONNECT; }));
  EXPECT_EQ(app.get<int32_t>(p.err), 130);
  // A try after the delay while the slave is still away fails, and the delay starts again.
  t += 800;
  ASSERT_TRUE(SpinUntil(app, t, [&] {
    return node->state == Q7MB_ST_RECONNECT && node->reconnect_start == t;
  }));
  int32_t before = app.get<int32_t>(p.oks);
  peer = Slave(&port);
  SpinFor(app, t + 799, 300ms);
  EXPECT_EQ(node->state, Q7MB_ST_RECONNECT);
  EXPECT_EQ(app.get<int32_t>(p.oks), before);
  ASSERT_TRUE(SpinUntil(app, t + 800, [&] { return app.get<int32_t>(p.oks) > before; }));
  EXPECT_EQ(app.get<int32_t>(p.err), 0);
}

// A one-request application against a fake slave that never answers.
struct SilentApp {
  Q7ImageBuilder b;
  Q7Var err;
  MbSection s;
  SilentApp(uint16_t port, uint16_t mode, uint16_t period, int retry) {
    b.app("MBR");
    err = b.var_dint("ERR");
    s.node(1, port, 0, "127.0.0.1");
    s.request({.id = 1, .node = 1, .unit = 1, .mode = mode, .period = period, .code = 3,
               .quantity = 1, .tries = 1, .timeout = 100, .size = 2, .retry = retry});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err, .type = 2});
  }
};

TEST_F(Connection, AFailedRequestIsSentAgainAfterItsRetryPeriod) {
  struct Row {
    const char* what;
    uint16_t mode, period;
    int retry;          // -1: a record without a retry period
    uint32_t again_at;  // ms after the first send
  };
  const Row rows[] = {
      {"on change, no retry period: at once", 3, 0, -1, 101},
      {"on change, retry period 1000", 3, 0, 1000, 1000},
      {"cyclic 5000, retry period 1000", 1, 5000, 1000, 1000},
      {"cyclic 5000, no retry period", 1, 5000, -1, 5000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    uint16_t port = 0;
    int listener = ListenLoopback(&port);
    SilentApp a(port, r.mode, r.period, r.retry);
    MbApp app(a.b, a.s);
    ASSERT_EQ(app.rc(), 0);
    Q7MbNode* node = q7mb_node(app.config(), 0);
    Q7MbRequest* rq = q7mb_request(app.config(), 0);
    const uint32_t t0 = 50000;
    int peer = -1;
    Bytes seen;
    auto frames = [&] {
      if (peer < 0) peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (peer >= 0) DrainInto(peer, &seen);
      return seen.size() / 12;
    };
    ASSERT_TRUE(SpinUntil(app, t0, [&] { return frames() == 1; }));
    // The time-out ends the exchange with error 128.
    ASSERT_TRUE(SpinUntil(app, t0 + 101, [&] {
      return rq->state == Q7MB_RQ_FAILED && app.get<int32_t>(a.err) == 128;
    }));
    if (r.again_at > 101) {
      SpinFor(app, t0 + r.again_at - 1, 200ms, [&] { frames(); });
      EXPECT_EQ(frames(), 1u);
      EXPECT_EQ(node->state, Q7MB_ST_IDLE);
    }
    EXPECT_TRUE(SpinUntil(app, t0 + r.again_at, [&] { return frames() == 2; }));
    ::close(peer);
    ::close(listener);
  }
}

// An on-change (mode 3) write of holding register 0 against a fake slave that answers every
// request: it goes out once at start, then only when the written variable changes, however
// much time passes; a change sent into a connection the slave dropped is sent again once
// the connection is open again.
TEST_F(Connection, AnOnChangeWriteGoesOutOnChangeAndAgainAfterAReconnect) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);  // the cycles run on this thread: never wait here
  Q7ImageBuilder b;
  b.app("MB3");
  Q7Var w = b.var_int("W", 5);
  MbSection s;
  s.node(1, port, kReconnect, "127.0.0.1");
  s.request({.id = 1, .node = 1, .unit = 1, .mode = 3, .code = 6, .quantity = 1, .tries = 1,
             .timeout = 1000, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = w, .type = 1});
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  int peer = -1;
  Bytes in;
  std::vector<uint16_t> written;  // the value of every request the slave answered
  uint32_t t = 50000;
  auto cycle = [&] {
    app.cycle(t += 10);
    if (peer < 0) peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (peer < 0) return;
    DrainInto(peer, &in);
    while (in.size() >= 12) {  // MBAP head, function 6, address, value
      Bytes frame(in.begin(), in.begin() + 12);
      in.erase(in.begin(), in.begin() + 12);
      written.push_back(uint16_t(frame[10] << 8 | frame[11]));
      ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);  // the answer repeats the request
    }
  };
  auto until = [&](size_t n) {
    return testwait::until([&] { return written.size() >= n; }, 20s, 1ms, cycle);
  };
  auto quiet = [&] { testwait::until([] { return false; }, 300ms, 1ms, cycle); };
  ASSERT_TRUE(until(1));
  quiet();
  EXPECT_EQ(written, std::vector<uint16_t>{5});
  app.set<int16_t>(w, 6);
  ASSERT_TRUE(until(2));
  quiet();
  EXPECT_EQ(written, (std::vector<uint16_t>{5, 6}));
  ::close(peer);
  peer = -1;
  in.clear();
  app.set<int16_t>(w, 7);  // goes into the dropped connection: a link error, a reconnect
  ASSERT_TRUE(until(3));
  quiet();
  EXPECT_EQ(written, (std::vector<uint16_t>{5, 6, 7}));
  ::close(peer);
  ::close(listener);
}

// The switch blocks' lists and flags, as the master consults them whenever a connection
// opens: a node on its list stays closed with error 130; off the list it opens again.
TEST_F(Connection, DisabledNodesStayClosedUntilTheirSwitchIsCleared) {
  SocatPair line(root_, "line");
  ASSERT_TRUE(line.ok());
  uint16_t tcp_port = 0;
  int listener = ListenLoopback(&tcp_port);
  testwire::HeldPort udp_held(testwire::PortKind::kUdp);  // a slave that never answers
  uint16_t udp_port = udp_held.port();
  Q7ImageBuilder b;
  b.app("MBSW");
  MbSection s;
  s.node(1, tcp_port, kReconnect, "127.0.0.1");
  s.node(2, udp_port, kReconnect, "UDP:127.0.0.1");
  s.node(3, 0, kSerial | kReconnect, "COM3:19200,N,8,1");
  s.node(4, 1, kSlaveMap, "MAP");
  for (uint16_t n = 1; n <= 3; ++n)
    s.request({.id = n, .node = n, .unit = 1, .mode = 2, .code = 3, .quantity = 1, .size = 2});
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  Q7MbConfig* c = app.config();
  ASSERT_EQ(Q7Mb_NodeCount(c), 4u);
  Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  ASSERT_EQ(sw->config, c);
  ASSERT_EQ(sw->first_node, Q7Mb_GetNode(c, 0));
  EXPECT_EQ(Q7Mb_NodeLink(Q7Mb_GetNode(c, 3), nullptr, nullptr, nullptr), Q7MB_LINK_NONE);

  auto disable = [&](uint32_t i, bool on) {
    uint32_t address = 0;
    uint16_t port = 0;
    int com = -1;
    Q7MbLinkKind kind = Q7Mb_NodeLink(Q7Mb_GetNode(c, i), &address, &port, &com);
    Q7MbDisabledList* list = kind == Q7MB_LINK_TCP ? &sw->tcp_disabled : &sw->udp_disabled;
    if (kind == Q7MB_LINK_SERIAL) {
      sw->com_enabled[com] = on ? 0 : 1;
    } else if (on) {
      list->pairs[list->count++] = {address, port};
      EXPECT_EQ(Q7Mb_IsDisabled(list, address, port), 1);
    } else {
      list->count = 0;
    }
    return kind;
  };
  struct Row {
    uint32_t node;
    Q7MbLinkKind kind;
  };
  for (const Row& r : {Row{0, Q7MB_LINK_TCP}, Row{1, Q7MB_LINK_UDP}, Row{2, Q7MB_LINK_SERIAL}}) {
    SCOPED_TRACE(r.node);
    Q7MbNode* n = Q7Mb_GetNode(c, r.node);
    Q7MbRequest* rq = q7mb_request(c, r.node);
    ASSERT_TRUE(SpinUntil(app, MbTick(), [&] { return Q7Mb_NodeState(n) == Q7MB_ST_IDLE; }));
    ASSERT_EQ(disable(r.node, true), r.kind);
    Q7Mb_DisableNode(n);
    EXPECT_EQ(Q7Mb_NodeState(n), Q7MB_ST_LINK_ERROR);
    EXPECT_EQ(Q7Mb_NodeError(n), 130);
    EXPECT_EQ(rq->state, Q7MB_RQ_FAILED);  // shared with the requests
    EXPECT_EQ(rq->error, 130);
    SpinFor(app, MbTick(), 200ms);  // reconnect at once is asked for, and refused
    EXPECT_EQ(Q7Mb_NodeState(n), Q7MB_ST_LINK_ERROR);
    EXPECT_EQ(Q7Mb_NodeError(n), 130);
    disable(r.node, false);
    EXPECT_TRUE(SpinUntil(app, MbTick(), [&] { return Q7Mb_NodeState(n) == Q7MB_ST_IDLE; }));
    EXPECT_EQ(rq->error, 0);
  }
  // A new start clears every switch.
  disable(0, true);
  disable(2, true);
  Q7Mb_CloseMaster(c);
  Q7Mb_OpenMaster(c);
  EXPECT_EQ(sw->tcp_disabled.count, 0);
  EXPECT_EQ(sw->com_enabled[3], 1);
  ::close(listener);
}


// An address text that does not convert cannot be opened, whatever the transport: the node
// is in state 7 with error 130 from the start, and so are its requests.
TEST_F(Connection, AnAddressThatDoesNotConvertFailsWith130OnEveryTransport) {
  const char* texts[] = {"10.0.0", "300.1.1.1", "UDP:10.0.0", "UDP:not.an.address", "UDP:",
                         "UDP:127.0.0.1:99999"};
  Q7ImageBuilder b;
  b.app("MBBAD");
  MbSection s;
  std::vector<Q7Var> err;
  uint16_t id = 0;
  for (const char* t : texts) {
    ++id;
    s.node(id, 502, 0, t);
    s.request({.id = id, .node = id, .unit = 1, .mode = 1, .code = 3, .quantity = 1,
               .tries = 1, .timeout = 100, .size = 2});
    err.push_back(b.var_dint("ERR" + std::to_string(id)));
    s.binding({.request = id, .var_type = Q7BT_DINT, .var_index = err.back(), .type = 2});
  }
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  SpinFor(app, MbTick(), 100ms);
  for (uint16_t i = 0; i < id; ++i) {
    SCOPED_TRACE(texts[i]);
    Q7MbNode* n = Q7Mb_GetNode(app.config(), i);
    EXPECT_EQ(Q7Mb_NodeState(n), Q7MB_ST_LINK_ERROR);
    EXPECT_EQ(Q7Mb_NodeError(n), 130);
    EXPECT_EQ(app.get<int32_t>(err[i]), 130);
  }
}

// An application without a Modbus section after one with: neither a cold start after a stop
// nor an on-line change keeps the previous image's section, connections or slave map.
TEST_F(Connection, AnImageWithoutModbusKeepsNothingOfThePreviousOne) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);  // a connection that never comes is looked for too
  Q7ImageBuilder plain = CounterApp("MBX");
  MbSection s;
  s.node(1, port, kReconnect, "127.0.0.1");
  s.node(2, 17, kSlaveMap, "MAP");
  s.request({.id = 1, .node = 1, .mode = 1, .code = 3, .quantity = 1, .size = 2});
  s.request({.id = 2, .node = 2, .code = 3, .quantity = 4, .size = 8});
  Q7ImageBuilder with = plain;
  with.modbus(s.bytes());
  shell_install_route("database services");
  const Bytes ask = {17, 3, 0, 0, 0, 1};
  auto serve = [&](Q7Database* db) {
    uint8_t answer[300];
    return Q7VM_ServeMbRequest(db, ask.data(), uint16_t(ask.size()), answer, 0);
  };
  // The first application's master is connected and its map answers; returns the peer.
  auto first_runs = [&](BuiltApp& app) {
    EXPECT_EQ(app.rc(), 0);
    int peer = -1;
    EXPECT_TRUE(testwait::until([&] {
      Q7VM_PollMbClient(app.db(), MbTick());
      return (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;
    }, 20s));
    EXPECT_GT(serve(app.db()), 0);
    return peer;
  };
  auto closed = [](int peer) {
    return testwait::until([&] {
      uint8_t b;
      return ::recv(peer, &b, 1, 0) == 0;
    }, 20s);
  };
  // Nothing of the first application is left: no section, no map, no node, no connection.
  auto nothing_left = [&](Q7Database* db) {
    EXPECT_EQ(q7mb_section().bytes, nullptr);
    EXPECT_EQ(serve(db), 0);
    Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
    EXPECT_EQ(sw->first_node, nullptr);
    EXPECT_EQ(Q7Mb_NodeCount(sw->config), 0u);
    for (int i = 0; i < 20; ++i) Q7VM_Cycle(db, MbTick(), nullptr);
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK), 0);
  };
  {
    SCOPED_TRACE("cold start after a stop");
    int peer;
    {
      BuiltApp first(with.build());
      peer = first_runs(first);
      Q7VM_Stop(first.db(), nullptr, first.image());
      EXPECT_EQ(Q7Mb_GetSwitchState()->config, nullptr);  // the switch blocks find no table
    }  // its image and database are gone
    EXPECT_TRUE(closed(peer));
    ::close(peer);
    BuiltApp second(plain.build());
    ASSERT_EQ(second.rc(), 0);
    nothing_left(second.db());
    Q7VM_Stop(second.db(), nullptr, second.image());
  }
  {
    SCOPED_TRACE("on-line change");
    BuiltApp app(with.build());
    int peer = first_runs(app);
    std::vector<uint8_t> bytes = plain.next_version().build();
    Q7CodeImage next{bytes.data(), uint32_t(bytes.size())};
    ASSERT_EQ(Q7VM_CheckCompatibility(&next, app.db()), 0);
    ASSERT_EQ(Q7VM_OnlineChange(&next, app.db(), nullptr, "MBX", MbTick()), 0);
    EXPECT_TRUE(closed(peer));
    ::close(peer);
    nothing_left(app.db());
    Q7VM_Stop(app.db(), nullptr, &next);
    Q7DB_ReleaseImage(&next);
  }
  ::close(listener);
}

}  // namespace

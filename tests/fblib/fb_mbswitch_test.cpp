// Modbus switch functions against running master connections: a pymodbus slave sees the
// TCP close and the new connection, UDP requests stop and resume, serial ports close and
// reopen on pseudo-terminals; and every argument that names nothing changes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

#include "comm/modbus/q7_mb.h"
#include "core/fblib_table.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "fblib/fb_args.h"
#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/modbus/mb_peers.h"
#include "tests/modbus/mb_support.h"
#include "tests/support/held_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWait = 20000;
constexpr int kQuiet = 300;  // cycles of this many ms in which nothing may happen

Q7FbHandler Fn(const std::string& name) {
  for (int i = 0; i < fblib_count(); ++i)
    if (name == fblib_get_name(i)) return fblib_get_handler(i);
  return nullptr;
}

// An application with the switch functions' arguments and master connections that poll
// holding register 0 of their slave (R0, success count OKS and error ERR of node 1).
struct SwitchApp {
  Q7ImageBuilder b;
  Q7Var addr, port, com, ok, r0, oks, err;
  MbSection s;
  uint16_t requests = 0;
  SwitchApp() {
    b.app("MBSW");
    addr = b.var_string("ADDR", 20);
    port = b.var_dint("PORT");
    com = b.var_dint("COM");
    ok = b.var_bool("OK");
    r0 = b.var_int("R0");
    oks = b.var_dint("OKS");
    err = b.var_dint("ERR");
  }
  // A connection; with `poll`, a cyclic read of one register every 20 ms.
  SwitchApp& node(uint16_t id, uint16_t slave_port, uint16_t flags, const std::string& text,
                  bool poll = false) {
    s.node(id, slave_port, flags, text);
    if (!poll) return *this;
    uint16_t rq = ++requests;
    s.request({.id = rq, .node = id, .unit = 1, .mode = 1, .period = 20, .code = 3,
               .quantity = 1, .tries = 1, .timeout = 1000, .size = 2});
    if (rq == 1) {
      s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = r0.index, .type = 0});
      s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = oks.index, .type = 6});
      s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err.index, .type = 2});
    }
    return *this;
  }
};

// Calls a switch function as the interpreter does; OK is set to `ok_before` first, so that
// what the call left in it shows.
bool Pair(Q7Database* db, const SwitchApp& m, const std::string& fn, const std::string& address,
          int32_t port, bool ok_before = false) {
  fb::set_chars(fb::string(db, m.addr.index), address.data(), uint32_t(address.size()));
  fb::set_dint(db, m.port.index, port);
  fb::set_bool(db, m.ok.index, ok_before);
  uint16_t args[] = {m.addr.index, m.port.index, m.ok.index};
  Q7FbHandler h = Fn(fn);
  EXPECT_NE(h, nullptr) << fn;
  if (h) {
    EXPECT_EQ(h(Q7FB_RUN, db, nullptr, nullptr, args, nullptr), 0u);
  }
  return fb::get_bool(db, m.ok.index);
}

bool Com(Q7Database* db, const SwitchApp& m, const std::string& fn, int32_t com,
         bool ok_before = false) {
  fb::set_dint(db, m.com.index, com);
  fb::set_bool(db, m.ok.index, ok_before);
  uint16_t args[] = {m.com.index, m.ok.index};
  Q7FbHandler h = Fn(fn);
  EXPECT_NE(h, nullptr) << fn;
  if (h) {
    EXPECT_EQ(h(Q7FB_RUN, db, nullptr, nullptr, args, nullptr), 0u);
  }
  return fb::get_bool(db, m.ok.index);
}

uint16_t State(MbApp& app, uint32_t node) { return Q7Mb_NodeState(Q7Mb_GetNode(app.config(), node)); }
uint16_t Error(MbApp& app, uint32_t node) { return Q7Mb_NodeError(Q7Mb_GetNode(app.config(), node)); }

// Cycles for a while in which the test expects nothing to change.
void CycleQuietly(MbApp& app) { app.cycle_until([] { return false; }, kQuiet); }

// The switch state as bytes, to show that a refused call wrote nothing.
std::vector<uint8_t> SwitchBytes() {
  const Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  const uint8_t* p = reinterpret_cast<const uint8_t*>(sw);
  return std::vector<uint8_t>(p, p + sizeof *sw);
}

// The pymodbus slave's report lines.
int Lines(const Background& peer, const std::string& word) {
  std::string out = peer.output();
  int n = 0;
  for (size_t at = 0; (at = out.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}
bool Ready(const Background& peer) {
  return testwait::until([&] { return peer.output().find("ready") != std::string::npos; }, 30s,
                         10ms);
}

// A loopback listener that never blocks the test: what a connection the master opened sees.
struct FakeSlave {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  int conn = -1;
  FakeSlave() { ::fcntl(listener, F_SETFL, O_NONBLOCK); }
  ~FakeSlave() {
    if (conn >= 0) ::close(conn);
    ::close(listener);
  }
  bool accept() {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (c < 0) return false;
    if (conn >= 0) ::close(conn);
    conn = c;
    return true;
  }
  // The master closed its end (an abortive close shows as a reset).
  bool closed() const {
    char byte;
    ssize_t n = ::recv(conn, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

class MbSwitch : public ::testing::Test {
 protected:
  TempRoot root_;
};

// The pymodbus slave on a loopback port of its own choice and one connection with the reconnect flag
// polling it, started with the first answer in.
class MbSwitchSlave : public MbSwitch {
 protected:
  void Start(bool udp) {
    shell_install_route("maker's blocks");  // programs reach the functions by name
    // Port 0: the slave binds a port of the system's choice and names it.
    peer = std::make_unique<Background>(
        "/usr/bin/python3",
        std::vector<std::string>{TRELVANE_SWITCH_PEER, udp ? "udp" : "tcp", "0", "1"});
    ASSERT_TRUE(Ready(*peer)) << peer->output();
    port = ReadyPort(*peer);
    ASSERT_NE(port, 0) << peer->output();
    m.node(1, port, kReconnect, udp ? "UDP:127.0.0.1" : "127.0.0.1", true);
    app = std::make_unique<MbApp>(m.b, m.s);
    ASSERT_EQ(app->rc(), 0);
    db = app->db();
    ASSERT_TRUE(app->cycle_until([&] { return app->get<int16_t>(m.r0) == 1000; }, kWait))
        << "ERR " << app->get<int32_t>(m.err) << "\n" << peer->output();
  }
  uint16_t port = 0;
  std::unique_ptr<Background> peer;
  SwitchApp m;
  std::unique_ptr<MbApp> app;
  Q7Database* db = nullptr;
};

TEST_F(MbSwitchSlave, TcpSlaveSeesTheCloseAndANewConnectionAfterEnable) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_EQ(Lines(*peer, "open "), 1);

  EXPECT_TRUE(Pair(db, m, "MBTCP_M_DISABLE", "127.0.0.1", port));
  EXPECT_EQ(State(*app, 0), 7);
  EXPECT_EQ(Error(*app, 0), 130);
  EXPECT_FALSE(Pair(db, m, "MBTCP_M_STATUS", "127.0.0.1", port, true));
  EXPECT_TRUE(testwait::until([&] { return Lines(*peer, "closed ") == 1; }, 20s, 5ms)) << peer->output();

  // The reconnect logic runs every cycle and is refused: no new connection, no exchange.
  app->cycle(MbTick());
  int32_t served = app->get<int32_t>(m.oks);
  CycleQuietly(*app);
  EXPECT_EQ(State(*app, 0), 7);
  EXPECT_EQ(app->get<int32_t>(m.err), 130);
  EXPECT_EQ(app->get<int32_t>(m.oks), served);
  EXPECT_EQ(Lines(*peer, "open "), 1);

  // Disabling twice lists the pair once; one enable removes it.
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_DISABLE", "127.0.0.1", port));
  EXPECT_EQ(Q7Mb_GetSwitchState()->tcp_disabled.count, 1);
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_ENABLE", "127.0.0.1", port));
  EXPECT_EQ(Q7Mb_GetSwitchState()->tcp_disabled.count, 0);
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_STATUS", "127.0.0.1", port));

  EXPECT_TRUE(app->cycle_until([&] {
    return Lines(*peer, "open ") == 2 && app->get<int32_t>(m.oks) > served &&
           app->get<int32_t>(m.err) == 0;
  }, kWait)) << peer->output();
}

TEST_F(MbSwitchSlave, UdpRequestsStopWhileDisabledAndResumeAfterEnable) {
  ASSERT_NO_FATAL_FAILURE(Start(true));

  // The TCP functions do not touch a UDP connection.
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_DISABLE", "127.0.0.1", port));
  EXPECT_NE(State(*app, 0), 7);
  EXPECT_EQ(Q7Mb_GetSwitchState()->tcp_disabled.count, 0);

  // Disabled between two exchanges: no datagram is then on its way, so the slave's count
  // is final at once (a slave slowed down by a loaded machine may answer one on its way
  // later than any fixed wait).
  ASSERT_TRUE(app->cycle_until([&] { return State(*app, 0) == 0; }, kWait));
  EXPECT_TRUE(Pair(db, m, "MBUDP_M_DISABLE", "127.0.0.1", port));
  EXPECT_EQ(State(*app, 0), 7);
  EXPECT_EQ(Error(*app, 0), 130);
  EXPECT_FALSE(Pair(db, m, "MBUDP_M_STATUS", "127.0.0.1", port, true));
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_STATUS", "127.0.0.1", port));
  int before = Lines(*peer, "request");
  int32_t served = app->get<int32_t>(m.oks);
  CycleQuietly(*app);
  EXPECT_EQ(Lines(*peer, "request"), before);
  EXPECT_EQ(app->get<int32_t>(m.oks), served);
  EXPECT_EQ(State(*app, 0), 7);

  EXPECT_TRUE(Pair(db, m, "MBUDP_M_ENABLE", "127.0.0.1", port));
  EXPECT_TRUE(Pair(db, m, "MBUDP_M_STATUS", "127.0.0.1", port));
  EXPECT_TRUE(app->cycle_until([&] {
    return Lines(*peer, "request") > before && app->get<int32_t>(m.oks) > served;
  }, kWait)) << peer->output();
}

// The application itself: while DIS is TRUE its program disables the connection's pair,
// while EN is TRUE it enables it, and every cycle it reads the status into ST.
TEST_F(MbSwitchSlave, AnApplicationProgramSwitchesItsConnection) {
  Q7Var dis = m.b.var_bool("DIS"), en = m.b.var_bool("EN"), st = m.b.var_bool("ST");
  Q7Asm a(m.b.names());
  a.name("DISF", m.b.cfunc("MBTCP_M_DISABLE"))
      .name("ENF", m.b.cfunc("MBTCP_M_ENABLE"))
      .name("STF", m.b.cfunc("MBTCP_M_STATUS"));
  a.code("  JMPF DIS, on\n  CALL_CFUNC DISF, [ADDR, PORT, OK], 0\n"
         "on:\n  JMPF EN, status\n  CALL_CFUNC ENF, [ADDR, PORT, OK], 0\n"
         "status:\n  CALL_CFUNC STF, [ADDR, PORT, ST], 0\n  RET\n");
  std::vector<uint16_t> words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  m.b.program("MAIN", words);
  ASSERT_NO_FATAL_FAILURE(Start(false));
  fb::set_chars(fb::string(db, m.addr.index), "127.0.0.1", 9);
  fb::set_dint(db, m.port.index, port);
  // The Modbus work of a cycle, then the programs.
  auto cycle = [&] {
    app->cycle(MbTick());
    EXPECT_EQ(Q7VM_RunCycleBody(db, MbTick()), 0);
  };
  auto until = [&](const std::function<bool()>& done) {
    return testwait::until(done, std::chrono::milliseconds(kWait), 1ms, cycle);
  };
  EXPECT_TRUE(until([&] { return fb::get_bool(db, st.index); }));

  fb::set_bool(db, dis.index, true);
  EXPECT_TRUE(until([&] { return !fb::get_bool(db, st.index) && Lines(*peer, "closed ") == 1; }))
      << peer->output();
  EXPECT_EQ(State(*app, 0), 7);

  fb::set_bool(db, dis.index, false);
  fb::set_bool(db, en.index, true);
  EXPECT_TRUE(until([&] {
    return fb::get_bool(db, st.index) && Lines(*peer, "open ") == 2 && State(*app, 0) == 0;
  })) << peer->output();
}

// Serial lines on pseudo-terminal pairs; nodes without requests only open their port.
class MbSwitchSerial : public MbSwitch {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com3_.ok() && com4_.ok());
    ASSERT_EQ(ce_serial_map_port(3, com3_.a.c_str()), 0);
    ASSERT_EQ(ce_serial_map_port(4, com4_.a.c_str()), 0);
  }
  void TearDown() override {
    ce_serial_map_port(3, nullptr);
    ce_serial_map_port(4, nullptr);
  }
  testpty::SocatPair com3_{root_.path(), "com3"}, com4_{root_.path(), "com4"};
};

TEST_F(MbSwitchSerial, DisableClosesOnlyTheFirstConnectionOnThePort) {
  SwitchApp m;
  m.node(1, 0, kSerial, "COM4:19200,N,8,1")
      .node(2, 0, kSerial, "COM3:12345,N,8,1")  // a baud rate that no port opens with
      .node(3, 0, kSerial, "ASCII:COM3:19200,N,8,1");
  MbApp app(m.b, m.s);
  ASSERT_EQ(app.rc(), 0);
  Q7Database* db = app.db();
  ASSERT_EQ(State(app, 1), 7);
  ASSERT_EQ(State(app, 2), 0);
  ASSERT_TRUE(com_port_is_open(3));

  EXPECT_TRUE(Com(db, m, "MBRTU_M_DISABLE", 3));
  EXPECT_FALSE(Com(db, m, "MBRTU_M_STATUS", 3, true));
  EXPECT_TRUE(Com(db, m, "MBRTU_M_STATUS", 4));
  // Node 2 is the first on COM3: closed again; node 3 runs on until it next opens.
  EXPECT_EQ(State(app, 1), 7);
  EXPECT_EQ(Error(app, 1), 130);
  EXPECT_EQ(State(app, 2), 0);
  EXPECT_TRUE(com_port_is_open(3));
  EXPECT_EQ(State(app, 0), 0);
  EXPECT_TRUE(com_port_is_open(4));
}

TEST_F(MbSwitchSerial, DisabledPortStaysClosedUntilEnabled) {
  SwitchApp m;
  m.node(1, 0, kSerial | kReconnect, "COM3:19200,N,8,1");
  MbApp app(m.b, m.s);
  ASSERT_EQ(app.rc(), 0);
  Q7Database* db = app.db();
  ASSERT_TRUE(com_port_is_open(3));

  EXPECT_TRUE(Com(db, m, "MBRTU_M_DISABLE", 3));
  EXPECT_FALSE(com_port_is_open(3));
  EXPECT_EQ(State(app, 0), 7);
  EXPECT_EQ(Error(app, 0), 130);
  CycleQuietly(app);
  EXPECT_FALSE(com_port_is_open(3));
  EXPECT_EQ(State(app, 0), 7);

  EXPECT_TRUE(Com(db, m, "MBRTU_M_ENABLE", 3));
  EXPECT_TRUE(Com(db, m, "MBRTU_M_STATUS", 3));
  EXPECT_TRUE(app.cycle_until([&] { return com_port_is_open(3) && State(app, 0) == 0; }, kWait));
}

// One TCP connection (to a listener that accepts nothing) and one UDP connection, idle.
struct IdlePair {
  FakeSlave slave;
  testwire::HeldPort udp_held{testwire::PortKind::kUdp};  // a slave that never answers
  uint16_t udp_port = udp_held.port();
  SwitchApp m;
  std::unique_ptr<MbApp> app;
  IdlePair() {
    m.node(1, slave.port, kReconnect, "127.0.0.1").node(2, udp_port, kReconnect, "UDP:127.0.0.1");
    app = std::make_unique<MbApp>(m.b, m.s);
  }
  bool idle() {
    return app->cycle_until([&] { return State(*app, 0) == 0 && State(*app, 1) == 0; }, kWait);
  }
};

TEST_F(MbSwitch, ArgumentsThatNameNoConnectionChangeNothing) {
  IdlePair p;
  ASSERT_EQ(p.app->rc(), 0);
  ASSERT_TRUE(p.idle());
  Q7Database* db = p.app->db();
  struct Case {
    const char* address;
    int32_t port;  // 0: the connection's own
  };
  const Case cases[] = {
      {"127.0.0.1", -1},     {"127.0.0.1", 65535}, {"127.0.0.1", INT32_MIN},
      {"127.0.0.1", 1 << 20},                                       // ports outside 1..65534
      {"127.0.0.256", 0},    {"127.0.0", 0},       {"127.0.0.1.5", 0}, {"localhost", 0},
      {"", 0},               {" 127.0.0.1", 0},    {"127.0.0.1 ", 0}, {"1277.0.0.1", 0},
      {"127.0.0.x", 0},                                              // no dotted IPv4 text
      {"127.0.0.2", 0},      {"0.0.0.0", 0},       {"127.0.0.1", 1}, // no connection uses it
  };
  for (const char* family : {"MBTCP", "MBUDP"}) {
    uint16_t own = std::string(family) == "MBTCP" ? p.slave.port : p.udp_port;
    uint16_t other = std::string(family) == "MBTCP" ? p.udp_port : p.slave.port;
    const std::string fn = family;
    for (const Case& c : cases) {
      int32_t port = c.port ? c.port : own;
      SCOPED_TRACE(fn + " " + c.address + " " + std::to_string(port));
      std::vector<uint8_t> before = SwitchBytes();
      EXPECT_TRUE(Pair(db, p.m, fn + "_M_DISABLE", c.address, port));
      EXPECT_TRUE(Pair(db, p.m, fn + "_M_ENABLE", c.address, port));
      EXPECT_TRUE(Pair(db, p.m, fn + "_M_STATUS", c.address, port));
      EXPECT_EQ(SwitchBytes(), before);
      EXPECT_EQ(State(*p.app, 0), 0);
      EXPECT_EQ(State(*p.app, 1), 0);
    }
    // The other family's pair names no connection of this family.
    std::vector<uint8_t> before = SwitchBytes();
    EXPECT_TRUE(Pair(db, p.m, fn + "_M_DISABLE", "127.0.0.1", other));
    EXPECT_EQ(SwitchBytes(), before) << fn;
    // A STRING argument that is no STRING variable.
    uint16_t args[] = {0xFFFF, p.m.port.index, p.m.ok.index};
    fb::set_dint(db, p.m.port.index, own);
    fb::set_bool(db, p.m.ok.index, false);
    Fn(fn + "_M_DISABLE")(Q7FB_RUN, db, nullptr, nullptr, args, nullptr);
    EXPECT_TRUE(fb::get_bool(db, p.m.ok.index)) << fn;
    EXPECT_EQ(SwitchBytes(), before) << fn;
  }

  // COM ports outside 1..37: DISABLE and ENABLE answer TRUE, STATUS leaves OK as it was.
  for (int32_t com : {0, 38, -1, 1000, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(com);
    std::vector<uint8_t> before = SwitchBytes();
    EXPECT_TRUE(Com(db, p.m, "MBRTU_M_DISABLE", com));
    EXPECT_TRUE(Com(db, p.m, "MBRTU_M_ENABLE", com));
    EXPECT_TRUE(Com(db, p.m, "MBRTU_M_STATUS", com, true));
    EXPECT_FALSE(Com(db, p.m, "MBRTU_M_STATUS", com, false));
    EXPECT_EQ(SwitchBytes(), before);
  }
  EXPECT_EQ(State(*p.app, 0), 0);
  EXPECT_EQ(State(*p.app, 1), 0);
}

TEST_F(MbSwitch, FullListRefusesDisableButStillEnables) {
  IdlePair p;
  ASSERT_EQ(p.app->rc(), 0);
  ASSERT_TRUE(p.idle());
  Q7Database* db = p.app->db();
  const uint32_t loopback = 0x7F000001;
  Q7MbDisabledList& list = Q7Mb_GetSwitchState()->tcp_disabled;
  for (int k = 0; k < Q7MB_DISABLED_MAX; ++k) list.pairs[k] = {0x7F010000u + uint32_t(k), 1000};
  list.count = Q7MB_DISABLED_MAX;

  EXPECT_TRUE(Pair(db, p.m, "MBTCP_M_DISABLE", "127.0.0.1", p.slave.port));
  EXPECT_EQ(list.count, Q7MB_DISABLED_MAX);
  EXPECT_FALSE(Q7Mb_IsDisabled(&list, loopback, p.slave.port));
  EXPECT_EQ(State(*p.app, 0), 0) << "not closed";

  // The connection's pair third on a full list: removed, the pairs behind it move up.
  list.pairs[2] = {loopback, p.slave.port};
  EXPECT_FALSE(Pair(db, p.m, "MBTCP_M_STATUS", "127.0.0.1", p.slave.port, true));
  EXPECT_TRUE(Pair(db, p.m, "MBTCP_M_ENABLE", "127.0.0.1", p.slave.port));
  EXPECT_EQ(list.count, Q7MB_DISABLED_MAX - 1);
  EXPECT_FALSE(Q7Mb_IsDisabled(&list, loopback, p.slave.port));
  EXPECT_EQ(list.pairs[1].address, 0x7F010001u);
  EXPECT_EQ(list.pairs[2].address, 0x7F010003u);
  EXPECT_EQ(list.pairs[Q7MB_DISABLED_MAX - 2].address, 0x7F010000u + Q7MB_DISABLED_MAX - 1);
  list.count = 0;
}

TEST_F(MbSwitch, WithoutReconnectEnabledConnectionWaitsForTheNextStart) {
  FakeSlave slave;
  auto make = [&](SwitchApp& m) { m.node(1, slave.port, 0, "127.0.0.1"); };
  {
    SwitchApp m;
    make(m);
    MbApp app(m.b, m.s);
    ASSERT_EQ(app.rc(), 0);
    Q7Database* db = app.db();
    ASSERT_TRUE(app.cycle_until([&] { return State(app, 0) == 0 && (slave.conn >= 0 || slave.accept()); }, kWait));
    EXPECT_TRUE(Pair(db, m, "MBTCP_M_DISABLE", "127.0.0.1", slave.port));
    EXPECT_TRUE(Com(db, m, "MBRTU_M_DISABLE", 5));
    EXPECT_TRUE(testwait::until([&] { return slave.closed(); }, 20s, 5ms));
    EXPECT_TRUE(Pair(db, m, "MBTCP_M_ENABLE", "127.0.0.1", slave.port));
    CycleQuietly(app);
    EXPECT_EQ(State(app, 0), 7);
    EXPECT_FALSE(slave.accept()) << "no reconnect flag: no new connection";
    EXPECT_TRUE(Pair(db, m, "MBTCP_M_DISABLE", "127.0.0.1", slave.port));
  }
  // A stop and a start: everything enabled, the connection opens again.
  SwitchApp m;
  make(m);
  MbApp app(m.b, m.s);
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(Q7Mb_GetSwitchState()->tcp_disabled.count, 0);
  EXPECT_TRUE(Pair(app.db(), m, "MBTCP_M_STATUS", "127.0.0.1", slave.port));
  EXPECT_TRUE(Com(app.db(), m, "MBRTU_M_STATUS", 5));
  EXPECT_TRUE(app.cycle_until([&] { return State(app, 0) == 0 && slave.accept(); }, kWait));
}

TEST_F(MbSwitch, ApplicationWithoutModbusNeitherSeesTheLastOneNorKeepsItsSwitches) {
  FakeSlave slave;
  {
    SwitchApp m;
    m.node(1, slave.port, kReconnect, "127.0.0.1");
    MbApp app(m.b, m.s);
    ASSERT_EQ(app.rc(), 0);
    EXPECT_TRUE(Com(app.db(), m, "MBRTU_M_DISABLE", 7));
    ASSERT_TRUE(app.cycle_until([&] { return State(app, 0) == 0; }, kWait));
  }
  SwitchApp m;  // no Modbus section at all
  BuiltApp app(m.b.build());
  ASSERT_EQ(app.rc(), 0);
  Q7Database* db = app.db();
  EXPECT_TRUE(Com(db, m, "MBRTU_M_STATUS", 7)) << "the start enabled every port";
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_DISABLE", "127.0.0.1", slave.port));
  EXPECT_EQ(Q7Mb_GetSwitchState()->tcp_disabled.count, 0) << "no configuration runs";
  EXPECT_TRUE(Pair(db, m, "MBTCP_M_STATUS", "127.0.0.1", slave.port));
  EXPECT_TRUE(Com(db, m, "MBRTU_M_DISABLE", 7));
  EXPECT_FALSE(Com(db, m, "MBRTU_M_STATUS", 7, true));
  Q7VM_Stop(db, nullptr, app.image());
}

}  // namespace

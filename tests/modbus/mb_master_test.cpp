// The master against real slaves: a libmodbus slave over TCP and RTU, a pymodbus slave over
// UDP and ASCII (serial lines on socat pairs); fake peers only for silence and stale
// transaction ids. Connections are stepped as the cycle steps them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"
#include "host/ce_files.h"
#include "tests/modbus/mb_peers.h"
#include "tests/modbus/mb_support.h"
#include "tests/support/driver_proc.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWait = 20000;

// The variables and records of a master application polling one slave.
struct MasterApp {
  Q7ImageBuilder b;
  Q7Var r0, d01, coil0, coil1, w, rb, ok_count, err, errs, dev_count, shot;
  MbSection s;
  explicit MasterApp(const std::string& address, uint16_t port, uint16_t flags = kReconnect,
                     uint16_t unit = 1) {
    b.app("MBM");
    r0 = b.var_int("R0");
    d01 = b.var_dint("D01");
    coil0 = b.var_bool("C0");
    coil1 = b.var_bool("C1");
    w = b.var_dint("W");
    rb = b.var_dint("RB");
    ok_count = b.var_dint("OKS");
    err = b.var_dint("ERR");
    errs = b.var_dint("ERRS");
    dev_count = b.var_dint("DEVN");
    shot = b.var_bool("SHOT");
    s.node(1, port, flags, address);
    s.device(1, unit);
    s.request({.id = 1, .node = 1, .unit = unit, .mode = 1, .code = 3, .start = 0, .quantity = 4,
               .tries = 2, .timeout = 2000, .size = 8});
    s.request({.id = 2, .node = 1, .unit = unit, .mode = 3, .code = 16, .start = 50, .quantity = 2,
               .tries = 2, .timeout = 2000, .size = 4});
    s.request({.id = 3, .node = 1, .unit = unit, .mode = 1, .code = 3, .start = 50, .quantity = 2,
               .tries = 2, .timeout = 2000, .size = 4});
    s.request({.id = 4, .node = 1, .unit = unit, .mode = 1, .code = 1, .start = 0, .quantity = 10,
               .tries = 2, .timeout = 2000, .size = 2});
    s.binding({.request = 1, .item = 0, .var_type = Q7BT_INT, .var_index = r0, .type = 0});
    s.binding({.request = 1, .item = 0, .format = 2, .var_type = Q7BT_DINT, .var_index = d01});
    s.binding({.request = 4, .item = 0, .var_type = Q7BT_BOOL, .var_index = coil0});
    s.binding({.request = 4, .item = 1, .var_type = Q7BT_BOOL, .var_index = coil1});
    s.binding({.request = 2, .item = 0, .format = 2, .var_type = Q7BT_DINT, .var_index = w, .type = 1});
    s.binding({.request = 3, .item = 0, .format = 2, .var_type = Q7BT_DINT, .var_index = rb});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = ok_count, .type = 6});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err, .type = 2});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = errs, .type = 7});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = dev_count, .type = 16});
  }
};

// Polls, writes and reads back through whatever slave the application names.
void ExchangesWithTheSlave(MasterApp& m) {
  MbApp app(m.b, m.s);
  ASSERT_EQ(app.rc(), 0);
  app.set<int32_t>(m.w, 0x00030004);
  ASSERT_TRUE(app.cycle_until([&] {
    return app.get<int16_t>(m.r0) == 1000 && app.get<int32_t>(m.rb) == 0x00030004 &&
           app.get<uint8_t>(m.coil0) == 1;
  }, kWait)) << "R0 " << app.get<int16_t>(m.r0) << " RB " << app.get<int32_t>(m.rb)
             << " ERR " << app.get<int32_t>(m.err);
  EXPECT_EQ(app.get<int32_t>(m.d01), (1000 << 16) | 1001);
  EXPECT_EQ(app.get<uint8_t>(m.coil1), 0);
  EXPECT_GT(app.get<int32_t>(m.ok_count), 0);
  EXPECT_EQ(app.get<int32_t>(m.errs), 0);
  EXPECT_GT(app.get<int32_t>(m.dev_count), 0);
  // A change of the written variable is sent again (mode 3) and read back.
  app.set<int32_t>(m.w, -2);
  EXPECT_TRUE(app.cycle_until([&] { return app.get<int32_t>(m.rb) == -2; }, kWait));
}

// One ROOT for the suite: the serial layer reads its port map once. COM3 is the RTU line,
// COM4 the ASCII line (socat pairs made by the tests at these paths).
class Master : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = testproc::make_root("/tmp/mb_master");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    std::ofstream(root_ + "/System_Disk/Trelvane/serial_ports.txt")
        << "com3 = " << root_ << "/rtuA\ncom4 = " << root_ << "/asciiA\n";
  }
  static void TearDownTestSuite() { testproc::remove_root(root_); }
  static bool Ready(Background& peer) {
    return testwait::until([&] { return peer.output().find("ready") != std::string::npos; },
                           30s, 10ms);
  }
  static std::string root_;
};
std::string Master::root_;

TEST_F(Master, PollsWritesAndReconnectsToALibmodbusSlaveOverTcp) {
  uint16_t port = 0;
  std::string said;
  auto peer = StartTcpSlave(TRELVANE_MB_PEER, &port, 1, &said);
  ASSERT_TRUE(peer) << said;
  MasterApp m("127.0.0.1", port);
  MbApp app(m.b, m.s);
  ASSERT_EQ(app.rc(), 0);
  app.set<int32_t>(m.w, 0x00030004);
  ASSERT_TRUE(app.cycle_until([&] {
    return app.get<int16_t>(m.r0) == 1000 && app.get<int32_t>(m.rb) == 0x00030004 &&
           app.get<uint8_t>(m.coil0) == 1;
  }, kWait)) << app.get<int32_t>(m.err);
  EXPECT_EQ(app.get<int32_t>(m.d01), (1000 << 16) | 1001);
  EXPECT_EQ(app.get<uint8_t>(m.coil0), 1);
  EXPECT_EQ(app.get<uint8_t>(m.coil1), 0);
  EXPECT_EQ(app.get<int32_t>(m.errs), 0);

  // The slave goes away: the link error shows; it comes back: the connection reopens.
  peer.reset();
  ASSERT_TRUE(app.cycle_until([&] { return app.get<int32_t>(m.err) == 130; }, kWait));
  peer = StartTcpSlave(TRELVANE_MB_PEER, &port, 1, &said);
  ASSERT_TRUE(peer) << said;
  int32_t before = app.get<int32_t>(m.ok_count);
  app.set<int32_t>(m.w, 77);
  EXPECT_TRUE(app.cycle_until([&] {
    return app.get<int32_t>(m.ok_count) > before && app.get<int32_t>(m.rb) == 77 &&
           app.get<int32_t>(m.err) == 0;
  }, kWait));
}

TEST_F(Master, PollsALibmodbusSlaveOverRtu) {
  SocatPair line(root_, "rtu");
  ASSERT_TRUE(line.ok());
  Background peer(TRELVANE_MB_PEER, {"rtu", line.b, "19200", "5"});
  ASSERT_TRUE(Ready(peer)) << peer.output();
  MasterApp m("COM3:19200,N,8,1", 0, kSerial | kReconnect, 5);
  ExchangesWithTheSlave(m);
}

TEST_F(Master, PollsAPymodbusSlaveOverUdp) {
  // Port 0: the slave binds a port of the system's choice and names it.
  Background peer("/usr/bin/python3", {TRELVANE_PYMODBUS_PEER, "udp", "0", "1"});
  ASSERT_TRUE(Ready(peer)) << peer.output();
  const uint16_t port = ReadyPort(peer);
  ASSERT_NE(port, 0) << peer.output();
  MasterApp m("UDP:127.0.0.1", port);
  ExchangesWithTheSlave(m);
}

TEST_F(Master, PollsAPymodbusSlaveOverAscii) {
  SocatPair line(root_, "ascii");
  ASSERT_TRUE(line.ok());
  Background peer("/usr/bin/python3", {TRELVANE_PYMODBUS_PEER, "ascii", line.b, "19200", "9"});
  ASSERT_TRUE(Ready(peer)) << peer.output();
  MasterApp m("ASCII:COM4:19200,N,8,1", 0, kSerial | kReconnect, 9);
  ExchangesWithTheSlave(m);
}

// A gateway with a silent unit behind it: the cyclic request to that unit, between the
// answered requests to the other unit on the same connection, is reported after its tries
// (error 128 on the request, one more error on it and on its device), however its period
// and the other request interleave; the answered unit goes on being read.
TEST_F(Master, ASilentUnitBehindAGatewayIsReportedAfterItsTries) {
  // Port 0: the gateway binds a port of the system's choice and names it.
  Background peer("/usr/bin/python3", {TRELVANE_PYMODBUS_PEER, "gateway", "0", "1"});
  ASSERT_TRUE(Ready(peer)) << peer.output();
  const uint16_t port = ReadyPort(peer);
  ASSERT_NE(port, 0) << peer.output();
  Q7ImageBuilder b;
  b.app("MBGW");
  Q7Var value = b.var_int("V");
  Q7Var err = b.var_dint("ERR");
  Q7Var errs = b.var_dint("ERRS");
  Q7Var dev_errs = b.var_dint("DEVE");
  Q7Var oks = b.var_dint("OKS");
  MbSection s;
  s.node(1, port, kReconnect, "127.0.0.1");
  s.device(1, 1);
  s.device(1, 2);
  s.request({.id = 1, .node = 1, .unit = 1, .mode = 1, .code = 3, .start = 0, .quantity = 1,
             .tries = 2, .timeout = 5000, .size = 2});
  s.request({.id = 2, .node = 1, .unit = 2, .mode = 1, .period = 1000, .code = 3, .start = 0,
             .quantity = 1, .tries = 3, .timeout = 300, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = value, .type = 0});
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = oks, .type = 6});
  s.binding({.request = 2, .var_type = Q7BT_DINT, .var_index = err, .type = 2});
  s.binding({.request = 2, .var_type = Q7BT_DINT, .var_index = errs, .type = 7});
  s.binding({.request = 2, .var_type = Q7BT_DINT, .var_index = dev_errs, .type = 17});
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  EXPECT_TRUE(app.cycle_until([&] { return app.get<int32_t>(errs) >= 1; }, 30000))
      << "ERR " << app.get<int32_t>(err) << " OKS " << app.get<int32_t>(oks);
  EXPECT_EQ(app.get<int32_t>(err), 128);
  EXPECT_GE(app.get<int32_t>(dev_errs), 1);
  EXPECT_EQ(app.get<int16_t>(value), 1000);
  EXPECT_GT(app.get<int32_t>(oks), 3);
}

// ---- fake peers: silence and stale transaction ids --------------------------------------


struct OneRequestApp {
  Q7ImageBuilder b;
  Q7Var shot, err, errs, dev_errs, value;
  MbSection s;
  OneRequestApp(uint16_t port, uint16_t tries, uint16_t timeout) {
    b.app("MBF");
    shot = b.var_bool("SHOT");
    err = b.var_dint("ERR");
    errs = b.var_dint("ERRS");
    dev_errs = b.var_dint("DEVE");
    value = b.var_int("V");
    s.node(1, port, 0, "127.0.0.1");
    s.device(1, 1);
    s.request({.id = 1, .node = 1, .unit = 1, .mode = 2, .code = 3, .start = 0, .quantity = 1,
               .tries = tries, .timeout = timeout, .size = 2});
    s.binding({.request = 1, .var_type = Q7BT_BOOL, .var_index = shot, .type = 5});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err, .type = 2});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = errs, .type = 7});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = dev_errs, .type = 17});
    s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = value, .type = 0});
  }
};


// Cycles until the fake peer accepted the connection and the node is idle; the peer's socket.
int AcceptWhenIdle(MbApp& app, int listener) {
  int peer = -1;
  bool idle = app.cycle_until([&] {
    if (peer < 0) peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    return peer >= 0 && q7mb_node(app.config(), 0)->state == Q7MB_ST_IDLE;
  }, kWait);
  EXPECT_TRUE(idle);
  return peer;
}

// One one-shot request to a fake slave that the test answers (or not) by hand.
struct FakeSlave {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  OneRequestApp o;
  MbApp app;
  int peer = -1;
  FakeSlave(uint16_t tries, uint16_t timeout) : o(port, tries, timeout), app(o.b, o.s) {
    EXPECT_EQ(app.rc(), 0);
    peer = AcceptWhenIdle(app, listener);
    app.set<uint8_t>(o.shot, 1);
  }
  ~FakeSlave() {
    ::close(peer);
    ::close(listener);
  }
};

TEST_F(Master, ASilentSlaveIsAskedTriesTimesThenTheRequestFailsWithTimeOut) {
  FakeSlave f(3, 150);
  ASSERT_GE(f.peer, 0);
  MbApp& app = f.app;
  OneRequestApp& o = f.o;
  int peer = f.peer;
  Bytes seen;
  ASSERT_TRUE(app.cycle_until([&] {
    DrainInto(peer, &seen);
    return app.get<uint8_t>(o.shot) == 0;
  }, kWait));
  DrainInto(peer, &seen);
  EXPECT_EQ(seen.size(), 3u * 12u);  // three tries of one 12-byte frame
  EXPECT_EQ(app.get<int32_t>(o.err), 128);
  EXPECT_EQ(app.get<int32_t>(o.errs), 1);
  EXPECT_EQ(app.get<int32_t>(o.dev_errs), 1);
  // Transaction ids count up by one per frame.
  ASSERT_GE(seen.size(), 36u);
  EXPECT_EQ(Q7_GetBE16(seen.data() + 12), Q7_GetBE16(seen.data()) + 1);
}

TEST_F(Master, AnAnswerWithAnOldTransactionIdIsSkipped) {
  FakeSlave f(1, 2000);
  ASSERT_GE(f.peer, 0);
  MbApp& app = f.app;
  OneRequestApp& o = f.o;
  int peer = f.peer;
  Bytes req;
  ASSERT_TRUE(app.cycle_until([&] {
    DrainInto(peer, &req);
    return req.size() >= 12;
  }, kWait));
  uint16_t tid = Q7_GetBE16(req.data());
  auto answer = [&](uint16_t t, uint16_t v) {
    Bytes a = {uint8_t(t >> 8), uint8_t(t), 0, 0, 0, 5, 1, 3, 2, uint8_t(v >> 8), uint8_t(v)};
    ASSERT_EQ(::send(peer, a.data(), a.size(), MSG_NOSIGNAL), ssize_t(a.size()));
  };
  answer(uint16_t(tid - 1), 111);  // late answer to an earlier request
  for (int i = 0; i < 50; ++i) app.cycle(MbTick());
  EXPECT_NE(app.get<int16_t>(o.value), 111);
  answer(tid, 222);
  EXPECT_TRUE(app.cycle_until([&] { return app.get<int16_t>(o.value) == 222; }, kWait));
  EXPECT_EQ(app.get<int32_t>(o.err), 0);
}

// ---- function 101 against a fake slave (no tool speaks it) -------------------------------

// The slave's side of a line: the next request's PDU (unit id first) and an answer to it.
class FakeLine {
 public:
  virtual ~FakeLine() = default;
  virtual bool next(MbApp& app, Bytes* pdu) = 0;
  virtual void answer(const Bytes& pdu) = 0;
};

class FakeTcpLine : public FakeLine {
 public:
  explicit FakeTcpLine(int fd) : fd_(fd) {}
  bool next(MbApp& app, Bytes* pdu) override {
    bool got = app.cycle_until([&] {
      DrainInto(fd_, &in_);
      return in_.size() >= 6 && in_.size() >= 6u + Q7_GetBE16(in_.data() + 4);
    }, kWait);
    if (!got) return false;
    size_t n = 6u + Q7_GetBE16(in_.data() + 4);
    tid_ = Q7_GetBE16(in_.data());
    pdu->assign(in_.begin() + 6, in_.begin() + long(n));
    in_.erase(in_.begin(), in_.begin() + long(n));
    return true;
  }
  void answer(const Bytes& pdu) override {
    Bytes a = {uint8_t(tid_ >> 8), uint8_t(tid_), 0, 0, uint8_t(pdu.size() >> 8), uint8_t(pdu.size())};
    a.insert(a.end(), pdu.begin(), pdu.end());
    ASSERT_EQ(::send(fd_, a.data(), a.size(), MSG_NOSIGNAL), ssize_t(a.size()));
  }

 private:
  int fd_;
  uint16_t tid_ = 0;
  Bytes in_;
};

class FakeRtuLine : public FakeLine {
 public:
  explicit FakeRtuLine(int fd) : fd_(fd) {}
  bool next(MbApp& app, Bytes* pdu) override {
    // A poll (function 3) is 8 bytes, a record read (101, byte count 0) 9.
    bool got = app.cycle_until([&] {
      uint8_t buf[64];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) in_.insert(in_.end(), buf, buf + n);
      return in_.size() >= 2 && in_.size() >= (in_[1] == 101 ? 9u : 8u);
    }, kWait);
    if (!got) return false;
    size_t n = in_[1] == 101 ? 9 : 8;
    Bytes frame(in_.begin(), in_.begin() + long(n));
    in_.erase(in_.begin(), in_.begin() + long(n));
    EXPECT_EQ(WithCrc(Bytes(frame.begin(), frame.end() - 2)), frame);
    pdu->assign(frame.begin(), frame.end() - 2);
    return true;
  }
  void answer(const Bytes& pdu) override {
    Bytes a = WithCrc(pdu);
    ASSERT_EQ(::write(fd_, a.data(), a.size()), ssize_t(a.size()));
  }

 private:
  int fd_;
  Bytes in_;
};

// The two-phase exchange of function 101: a record read while the state is unknown, then
// one-register polls; a changed register brings the record read at once, a time-out makes the
// state unknown again.
void PollsAndReadsRecordsOfFunction101(MbApp& app, FakeLine& line, const Q7Var& reg,
                                       const Q7Var& rec1, const Q7Var& rec16, const Q7Var& err) {
  const Bytes records_request = {7, 101, 0, 40, 0xFF, 0x01, 0};
  const Bytes poll = {7, 3, 0, 40, 0, 1};
  auto records = [](uint8_t base) {
    Bytes a = {7, 101, 96};
    for (int k = 1; k <= 16; ++k) {
      uint16_t small = uint16_t(base + k);
      uint32_t big = k == 16 ? 0xFFFFFFFFu : uint32_t(0x01000000 + k);
      for (int i = 1; i >= 0; --i) a.push_back(uint8_t(small >> (8 * i)));
      for (int i = 3; i >= 0; --i) a.push_back(uint8_t(big >> (8 * i)));
    }
    return a;
  };
  Bytes pdu;
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, records_request) << "the state is unknown at start";
  line.answer(records(0));
  ASSERT_TRUE(app.cycle_until([&] { return app.get<int64_t>(rec1) != 0; }, kWait));
  EXPECT_EQ(app.get<int64_t>(rec1), (int64_t(1) << 32) | 0x01000001);
  EXPECT_EQ(app.get<int64_t>(rec16), (int64_t(16) << 32) | 0xFFFFFFFF);
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, poll);
  line.answer({7, 3, 2, 0, 0});  // unchanged
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, poll);
  line.answer({7, 3, 2, 0, 5});  // changed: the records follow at once
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, records_request);
  EXPECT_EQ(app.get<int16_t>(reg), 5);
  line.answer(records(0x20));
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, poll);
  EXPECT_EQ(app.get<int64_t>(rec1), (int64_t(0x21) << 32) | 0x01000001);
  line.answer({7, 3, 2, 0, 5});  // the same value again: no record read
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, poll);
  // Silence: the time-out makes the state unknown, so the records are read again.
  ASSERT_TRUE(line.next(app, &pdu));
  EXPECT_EQ(pdu, records_request);
  EXPECT_EQ(app.get<int32_t>(err), 128);
}

struct Fn101App {
  Q7ImageBuilder b;
  Q7Var reg, rec1, rec16, err;
  MbSection s;
  Fn101App(uint16_t port, uint16_t flags, const std::string& address) {
    b.app("MB101");
    reg = b.var_int("REG");
    rec1 = b.var_lint("REC1");
    rec16 = b.var_lint("REC16");
    err = b.var_dint("ERR");
    s.node(1, port, flags, address);
    // The master runs on the real tick: the time-out must hold every answer the fake slave
    // gives on a loaded machine (through socat on the serial line), so only the silence at
    // the end reaches it.
    s.request({.id = 1, .node = 1, .unit = 7, .mode = 1, .code = 101, .start = 40,
               .quantity = 1, .tries = 1, .timeout = 2000, .size = 98});
    s.binding({.request = 1, .item = 0, .var_type = Q7BT_INT, .var_index = reg});
    s.binding({.request = 1, .item = 1, .var_type = Q7BT_LINT, .var_index = rec1});
    s.binding({.request = 1, .item = 16, .var_type = Q7BT_LINT, .var_index = rec16});
    s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err, .type = 10});
  }
};

TEST_F(Master, Function101OverTcp) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  Fn101App f(port, kReconnect, "127.0.0.1");
  MbApp app(f.b, f.s);
  ASSERT_EQ(app.rc(), 0);
  int peer = -1;
  ASSERT_TRUE(app.cycle_until([&] {
    return (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;
  }, kWait));
  FakeTcpLine line(peer);
  PollsAndReadsRecordsOfFunction101(app, line, f.reg, f.rec1, f.rec16, f.err);
  ::close(peer);
  ::close(listener);
}

TEST_F(Master, Function101OverRtuPredictsTheRecordsLengthFromItsByteCount) {
  SocatPair pair(root_, "rtu");
  ASSERT_TRUE(pair.ok());
  int fd = OpenRawTty(pair.b);
  ASSERT_GE(fd, 0);
  Fn101App f(0, kSerial | kReconnect, "COM3:19200,N,8,1");
  MbApp app(f.b, f.s);
  ASSERT_EQ(app.rc(), 0);
  FakeRtuLine line(fd);
  PollsAndReadsRecordsOfFunction101(app, line, f.reg, f.rec1, f.rec16, f.err);
  ::close(fd);
}

// ---- answers on a serial line, checked before they count (fake slave: no tool sends bad
// CRCs, foreign units or noise) -----------------------------------------------------------

std::string AsciiFrame(const Bytes& bytes, int lrc_delta = 0) {
  static const char hex[] = "0123456789ABCDEF";
  std::string f = ":";
  uint8_t sum = 0;
  for (uint8_t b : bytes) {
    f += hex[b >> 4];
    f += hex[b & 15];
    sum = uint8_t(sum + b);
  }
  uint8_t lrc = uint8_t(-sum + lrc_delta);
  f += hex[lrc >> 4];
  f += hex[lrc & 15];
  return f + "\r\n";
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Request 1 on node 1: one read of holding register 0 from `unit`, sent once a BOOL "T" is
// TRUE; the register goes to INT "V", the request's error to DINT "E" (-1 before).
struct OneRead {
  Q7Var value, err;
};
OneRead OneRegisterRead(Q7ImageBuilder& b, MbSection& s, uint16_t unit, uint16_t timeout) {
  OneRead r{b.var_int("V"), b.var_dint("E", -1)};
  s.request({.id = 1, .node = 1, .unit = unit, .mode = 2, .code = 3, .start = 0, .quantity = 1,
             .tries = 1, .timeout = timeout, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = r.value});
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = r.err, .type = 2});
  s.binding({.request = 1, .var_type = Q7BT_BOOL, .var_index = b.var_bool("T", true), .type = 5});
  return r;
}

TEST_F(Master, SerialAnswersAreCheckedBeforeTheyCount) {
  Bytes good = {7, 3, 2, 0x12, 0x34};
  Bytes bad_crc = WithCrc(good);
  bad_crc.back() ^= 1;
  struct Row {
    const char* what;
    bool ascii;
    Bytes answer;
    int error;
    int16_t value;  // when no error
  };
  const Row rows[] = {
      {"RTU answer", false, WithCrc(good), 0, 0x1234},
      {"RTU wrong CRC", false, bad_crc, 129, 0},
      {"RTU answer of another unit", false, WithCrc({8, 3, 2, 0, 1}), 130, 0},
      {"RTU answer to another function", false, WithCrc({7, 4, 2, 0, 1}), 130, 0},
      {"RTU exception 2", false, WithCrc({7, 0x83, 2}), 2, 0},
      {"RTU byte count other than asked", false, WithCrc({7, 3, 4, 0, 1, 0, 2}), 130, 0},
      {"RTU head of an unknown function dropped", false, Cat({7, 0x44, 0}, WithCrc({7, 3, 2, 0, 9})), 0, 9},
      {"ASCII answer after CR LF and noise", true, Text("\r\n#~" + AsciiFrame(good)), 0, 0x1234},
      {"ASCII ':' starts the frame anew", true, Text(":0703" + AsciiFrame({7, 3, 2, 0, 5})), 0, 5},
      {"ASCII wrong LRC", true, Text(AsciiFrame(good, 1)), 129, 0},
      {"ASCII exception 2", true, Text(AsciiFrame({7, 0x83, 2})), 2, 0},
  };
  SocatPair pair(root_, "rtu");
  ASSERT_TRUE(pair.ok());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int fd = OpenRawTty(pair.b);
    ASSERT_GE(fd, 0);
    Q7ImageBuilder b;
    b.app("MBSER");
    MbSection s;
    s.node(1, 0, kSerial, std::string(r.ascii ? "ASCII:" : "") + "COM3:19200,N,8,1");
    auto [value, err] = OneRegisterRead(b, s, 7, 2000);
    MbApp app(b, s);
    ASSERT_EQ(app.rc(), 0);
    // The request as the slave sees it.
    Bytes in;
    size_t want = r.ascii ? AsciiFrame({7, 3, 0, 0, 0, 1}).size() : 8;
    ASSERT_TRUE(app.cycle_until([&] {
      uint8_t buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) in.insert(in.end(), buf, buf + n);
      return in.size() >= want;
    }, kWait));
    EXPECT_EQ(in, r.ascii ? Text(AsciiFrame({7, 3, 0, 0, 0, 1})) : WithCrc({7, 3, 0, 0, 0, 1}));
    ASSERT_EQ(::write(fd, r.answer.data(), r.answer.size()), ssize_t(r.answer.size()));
    Q7MbRequest* rq = q7mb_request(app.config(), 0);
    ASSERT_TRUE(app.cycle_until([&] { return rq->one_shot == 0; }, kWait));  // the exchange ended
    EXPECT_EQ(app.get<int32_t>(err), r.error);
    EXPECT_EQ(rq->errors, r.error ? 1 : 0);
    if (r.error == 0) {
      EXPECT_EQ(app.get<int16_t>(value), r.value);
    }
    ::close(fd);
  }
}

// A request to unit 0 on a serial line is done once it is queued: no slave answers it, and a
// libmodbus slave carries it out.
TEST_F(Master, ASerialBroadcastIsDoneOnceQueued) {
  SocatPair line(root_, "rtu");
  ASSERT_TRUE(line.ok());
  Background peer(TRELVANE_MB_PEER, {"rtu", line.b, "19200", "5"});
  ASSERT_TRUE(Ready(peer)) << peer.output();
  Q7ImageBuilder b;
  b.app("MBBC");
  Q7Var w = b.var_int("W", 4321), rb = b.var_int("RB"), oks = b.var_dint("OKS");
  Q7Var err = b.var_dint("E", -1);
  MbSection s;
  s.node(1, 0, kSerial, "COM3:19200,N,8,1");
  s.request({.id = 1, .node = 1, .unit = 0, .mode = 3, .code = 6, .start = 30, .quantity = 1,
             .tries = 1, .timeout = 5000, .size = 2});
  s.request({.id = 2, .node = 1, .unit = 5, .mode = 1, .period = 200, .code = 3, .start = 30,
             .quantity = 1, .tries = 3, .timeout = 2000, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = w, .type = 1});
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = oks, .type = 6});
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = err, .type = 2});
  s.binding({.request = 2, .var_type = Q7BT_INT, .var_index = rb});
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  ASSERT_TRUE(app.cycle_until([&] { return app.get<int16_t>(rb) == 4321; }, kWait));
  EXPECT_EQ(app.get<int32_t>(oks), 1);
  EXPECT_EQ(app.get<int32_t>(err), 0);  // no time-out: nothing was awaited
}

// A UDP master takes an answer only from the slave it asked and with the transaction id it
// sent (fake slave: the impostor and the stale answer are what no tool sends).
TEST_F(Master, AUdpAnswerCountsOnlyFromTheSlaveAskedWithItsTransactionId) {
  auto bound = [](const char* address, uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
  };
  uint16_t slave_port = 0, other_port = 0;
  int slave = bound("127.0.0.1", &slave_port);
  int other = bound("127.0.0.1", &other_port);
  Q7ImageBuilder b;
  b.app("MBUDP");
  MbSection s;
  s.node(1, slave_port, 0, "UDP:127.0.0.1");
  auto [value, err] = OneRegisterRead(b, s, 1, 5000);
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  uint8_t req[64];
  sockaddr_in master{};
  socklen_t len = sizeof master;
  ssize_t n = -1;
  ASSERT_TRUE(app.cycle_until([&] {
    n = ::recvfrom(slave, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&master), &len);
    return n > 0;
  }, kWait));
  ASSERT_EQ(n, 12);
  uint16_t tid = Q7_GetBE16(req);
  auto answer = [&](int from, uint16_t t, uint16_t v) {
    Bytes a = {uint8_t(t >> 8), uint8_t(t), 0, 0, 0, 5, 1, 3, 2, uint8_t(v >> 8), uint8_t(v)};
    ASSERT_EQ(::sendto(from, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&master), len),
              ssize_t(a.size()));
  };
  Q7MbRequest* rq = q7mb_request(app.config(), 0);
  answer(other, tid, 111);                // from another sender
  answer(slave, uint16_t(tid + 1), 222);  // another transaction
  for (int i = 0; i < 100; ++i) app.cycle(MbTick());
  EXPECT_EQ(rq->state, Q7MB_RQ_WAITING);
  EXPECT_EQ(app.get<int16_t>(value), 0);
  answer(slave, tid, 333);
  ASSERT_TRUE(app.cycle_until([&] { return rq->one_shot == 0; }, kWait));
  EXPECT_EQ(app.get<int32_t>(err), 0);
  EXPECT_EQ(app.get<int16_t>(value), 333);
  ::close(slave);
  ::close(other);
}

TEST_F(Master, ZeroTriesStillSendOnce) {
  FakeSlave f(0, 150);
  ASSERT_GE(f.peer, 0);
  Bytes seen;
  ASSERT_TRUE(f.app.cycle_until([&] {
    DrainInto(f.peer, &seen);
    return f.app.get<uint8_t>(f.o.shot) == 0;
  }, kWait));
  for (int i = 0; i < 50; ++i) f.app.cycle(MbTick());
  DrainInto(f.peer, &seen);
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(f.app.get<int32_t>(f.o.err), 128);
}

// Master requests the protocol cannot carry, or whose data area cannot hold what they send or
// read, are dropped when the configuration is built.
TEST(MasterConfig, RequestsOutsideTheProtocolsLimitsAreDroppedAtBuild) {
  struct Row {
    const char* what;
    uint16_t code, quantity, size;
    bool kept;
  };
  const Row rows[] = {
      {"125 registers", 3, 125, 250, true},
      {"126 registers", 3, 126, 252, false},
      {"0 registers", 4, 0, 2, false},
      {"2000 coils", 1, 2000, 250, true},
      {"2001 inputs", 2, 2001, 251, false},
      {"1968 coils written", 15, 1968, 246, true},
      {"1969 coils written", 15, 1969, 247, false},
      {"10 coils written from one byte", 15, 10, 1, false},
      {"123 registers written", 16, 123, 246, true},
      {"124 registers written", 16, 124, 248, false},
      {"10 registers written from 4 bytes", 16, 10, 4, false},
      {"one register written without data", 6, 1, 0, false},
      {"one coil written", 5, 1, 1, true},
      {"function 101", 101, 1, 98, true},
      {"function 7 is no master request", 7, 1, 2, false},
  };
  for (const Row& r : rows) {
    Q7ImageBuilder b;
    b.app("MBQ");
    MbSection s;
    s.node(1, 502, 0, "127.0.0.1");
    s.request({.id = 1, .node = 1, .mode = 2, .code = r.code, .quantity = r.quantity, .size = r.size});
    MbApp app(b, s, false);
    ASSERT_EQ(app.rc(), 0) << r.what;
    EXPECT_EQ(app.config()->request_count, r.kept ? 1 : 0) << r.what;
  }
}

// MBAP answers (TCP and UDP) are checked against the head, the request and what arrived
// before they count; transaction ids run 1..2000 and start again at 1.
TEST(MasterAnswers, MbapAnswersAreCheckedBeforeTheyCount) {
  struct Row {
    const char* what;
    Bytes answer;  // after the transaction id
    uint8_t error;
  };
  const Row rows[] = {
      {"answer", {0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}, 0},
      {"MBAP length one more than arrived", {0, 0, 0, 6, 1, 3, 2, 0x12, 0x34}, 130},
      {"MBAP length one less than arrived", {0, 0, 0, 4, 1, 3, 2, 0x12, 0x34}, 130},
      {"another protocol id", {0, 1, 0, 5, 1, 3, 2, 0x12, 0x34}, 130},
      {"answer of another unit", {0, 0, 0, 5, 2, 3, 2, 0x12, 0x34}, 130},
      {"answer to another function", {0, 0, 0, 5, 1, 4, 2, 0x12, 0x34}, 130},
      {"byte count other than asked", {0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0, 1}, 130},
      {"byte count beyond the frame", {0, 0, 0, 4, 1, 3, 2, 0x12}, 130},
      {"exception 2", {0, 0, 0, 3, 1, 0x83, 2}, 2},
      {"exception without its code", {0, 0, 0, 2, 1, 0x83}, 130},
      {"head alone", {0, 0, 0, 0}, 130},
  };
  for (bool udp : {false, true}) {
    Q7ImageBuilder b;
    b.app("MBAP");
    MbSection s;
    s.node(1, 502, 0, udp ? "UDP:127.0.0.1" : "127.0.0.1");
    s.request({.id = 1, .node = 1, .unit = 1, .mode = 2, .code = 3, .quantity = 1, .size = 2});
    MbApp app(b, s, false);
    ASSERT_EQ(app.rc(), 0);
    Q7MbNode* nd = q7mb_node(app.config(), 0);
    Q7MbRequest* r = q7mb_request(app.config(), 0);
    if (udp) nd->flags |= Q7MB_NF_UDP;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (udp ? " (UDP)" : " (TCP)"));
      Q7Mb_BuildRequest(nd, r);
      Bytes a = {uint8_t(nd->tid >> 8), uint8_t(nd->tid)};
      a.insert(a.end(), row.answer.begin(), row.answer.end());
      std::memcpy(nd->frame, a.data(), a.size());
      std::memset(q7mb_data(app.config(), r), 0, 2);
      nd->done = uint16_t(a.size());
      nd->error = 0;
      Q7Mb_EvaluateAnswer(nd, r);
      EXPECT_EQ(r->error, row.error);
      EXPECT_EQ(r->state, row.error ? Q7MB_RQ_FAILED : Q7MB_RQ_DONE);
      uint16_t value;
      std::memcpy(&value, q7mb_data(app.config(), r), 2);
      EXPECT_EQ(value, row.error ? 0 : 0x1234);  // nothing is stored from a refused answer
    }
    nd->tid = 1999;
    Q7Mb_BuildRequest(nd, r);
    EXPECT_EQ(Q7_GetBE16(nd->frame), 2000);
    Q7Mb_BuildRequest(nd, r);
    EXPECT_EQ(Q7_GetBE16(nd->frame), 1);
  }
}

}  // namespace

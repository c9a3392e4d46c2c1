// The Modbus blocks called through the registry with argument words as the instruction lays
// them out: master blocks against a libmodbus slave and a fake peer that counts frames, the
// TCP slave block read by mbpoll and closing idle connections on the host tick the test
// holds, the RTU slave block resynchronising after noise, and two RTU slave blocks on one port.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <thread>

#include "comm/modbus/q7_mb_records.h"
#include "comm/q7_cs.h"
#include "core/os/q7_bytes.h"
#include "core/vm/q7_db_hooks.h"
#include "core/vm/q7_str.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "shell/main/start_routes.h"
#include "tests/modbus/mb_peers.h"
#include "tests/modbus/mb_support.h"
#include "tests/stdlib_fb/fb_rig.h"
#include "tests/support/driver_proc.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_frames.h"

#ifndef TRELVANE_PYMODBUS_CLIENT
#define TRELVANE_PYMODBUS_CLIENT ""
#endif

namespace {

using namespace std::chrono_literals;

// Modbus blocks in a cold-started application of their own, called through the registry with
// their argument words. The calls work on the block chosen with on() (the first by default).
struct BlockSpec {
  std::string name;
  std::vector<FbParam> params;
};

class BlockRig {
 public:
  BlockRig(const std::string& block, std::vector<FbParam> params,
           std::function<void(MbSection&)> map = nullptr)
      : BlockRig({{block, std::move(params)}}, std::move(map)) {}
  BlockRig(const std::vector<BlockSpec>& blocks, std::function<void(MbSection&)> map) {
    shell_install_route("block owners");
    Q7ImageBuilder b;
    b.app("MBBLK");
    for (const BlockSpec& wanted : blocks) {
      RigBlock& x = blocks_.emplace_back();
      x.params = wanted.params;
      x.inst = b.builtin(wanted.name);
      EXPECT_NE(x.inst, 0) << wanted.name;
      x.vars = FbDeclareParams(b, x.params, &x.words, "B" + std::to_string(blocks_.size()) + "P");
    }
    MbSection s;
    if (map) map(s);
    app_ = std::make_unique<MbApp>(b, s);
    EXPECT_EQ(app_->rc(), 0);
  }
  BlockRig& on(size_t k) {
    at_ = k;
    return *this;
  }
  Q7Database* db() { return app_->db(); }
  void* ptr(size_t k, uint32_t i) {
    return Q7DB_GetVarPtr(db(), cur().params[k].type, cur().vars[k].index + i);
  }
  void set_at(size_t k, uint32_t i, double v) {
    void* p = ptr(k, i);
    ASSERT_NE(p, nullptr);
    switch (cur().params[k].type) {
      case Q7BT_BOOL: { uint8_t x = uint8_t(v); std::memcpy(p, &x, 1); break; }
      case Q7BT_INT: { int16_t x = int16_t(v); std::memcpy(p, &x, 2); break; }
      case Q7BT_DINT: { int32_t x = int32_t(v); std::memcpy(p, &x, 4); break; }
      case Q7BT_TIME: { uint32_t x = uint32_t(v); std::memcpy(p, &x, 4); break; }
      default: FAIL();
    }
  }
  double get_at(size_t k, uint32_t i) {
    void* p = ptr(k, i);
    if (!p) return -12345;
    switch (cur().params[k].type) {
      case Q7BT_BOOL: { uint8_t x; std::memcpy(&x, p, 1); return x; }
      case Q7BT_INT: { int16_t x; std::memcpy(&x, p, 2); return x; }
      case Q7BT_DINT: { int32_t x; std::memcpy(&x, p, 4); return x; }
      default: return -12345;
    }
  }
  void set(size_t k, double v) { set_at(k, 0, v); }
  double get(size_t k) { return get_at(k, 0); }
  void set_str(size_t k, const std::string& text) {
    Q7String* s = Q7Str_GetRecord(db(), cur().vars.at(k).index);
    ASSERT_NE(s, nullptr);
    Q7Str_CopyChars(s, text.data(), uint32_t(text.size()));
  }
  void run(uint32_t tick) {
    Q7DB_GetStatus(db())->cycle_tick = tick;
    std::vector<uint16_t> instr{cur().inst, uint16_t(cur().words.size())};
    instr.insert(instr.end(), cur().words.begin(), cur().words.end());
    uint32_t answer = 0;
    EXPECT_EQ(Q7Fb_CallInstance(db(), cur().inst, Q7FB_RUN, instr.data() + 2, instr.data(), &answer), 1);
  }
  // Every block once, in order, as the programs of one cycle call them.
  void run_all(uint32_t tick) {
    size_t was = at_;
    for (at_ = 0; at_ < blocks_.size(); ++at_) run(tick);
    at_ = was;
  }
  uint8_t* data() {
    const Q7FbInstance* e = Q7Fb_GetInstance(db(), cur().inst);
    return e ? Q7DB_FromOffset(db(), e->instance_data) : nullptr;
  }
  uint32_t command(int cmd) {
    uint32_t answer = 0;
    Q7Fb_CallInstance(db(), cur().inst, cmd, nullptr, nullptr, &answer);
    return answer;
  }
  // A hot restart as the driver does it: the hot image holds the instance as the last cycle
  // left it (open sockets and ports included), the stop closes everything, the hot start
  // puts the saved bytes back and sends command 8.
  void hot_restart() {
    uint32_t size = command(Q7FB_INSTANCE_SIZE);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> saved(data(), data() + size);
    command(Q7FB_INSTANCE_EXIT);
    std::memcpy(data(), saved.data(), size);
    command(Q7FB_HOT_RESTART);
  }

 private:
  struct RigBlock {
    std::vector<FbParam> params;
    uint16_t inst = 0;
    std::vector<Q7Var> vars;
    std::vector<uint16_t> words;
  };
  RigBlock& cur() { return blocks_.at(at_); }
  std::vector<RigBlock> blocks_;
  size_t at_ = 0;
  std::unique_ptr<MbApp> app_;
};
constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT, T = Q7BT_TIME;

// MBMASTERTCP's parameters: 0 array type, 1 enable, 2 send, 3 unit, 4 function, 5 read
// address, 6 read quantity, 7 write address, 8 write quantity, 9 array, 10 time-out,
// 11 address, 12 port, 13 ready, 14 done, 15 error.
enum { kEnable = 1, kSend, kUnit, kFn, kRAddr, kRQty, kWAddr, kWQty, kArray, kTimeout, kAddr,
       kPort, kReady, kDone, kError };

std::vector<FbParam> MasterTcpParams(uint8_t array_type) {
  return {Literal(array_type), Scalar(B), Scalar(B), Scalar(D), Scalar(D), Scalar(D), Scalar(D),
          Scalar(D), Scalar(D), ArrayOf(array_type, 10), Scalar(T), Str(20), Scalar(D),
          Scalar(B), Scalar(B), Scalar(D)};
}



// Runs the block with a growing tick until done() holds.
bool RunUntil(BlockRig& rig, const std::function<bool()>& done, std::chrono::milliseconds t = 20s) {
  return testwait::until([&] {
    rig.run(MbTick());
    return done();
  }, t);
}

// A connection to 127.0.0.1:port, non-blocking once made; -1 when it is refused.
int ConnectTcp(uint16_t port) {
  int fd = testwire::tcp_connect(port);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The slave map most of these tests serve: unit 17, holding registers 0..9.
void Map17(MbSection& s) {
  s.node(1, 17, kSlaveMap, "MAP");
  s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = 10, .size = 20});
}

// The host's millisecond tick (the driver's tick) held where the test sets it, until the end
// of the scope: a server that reads the clock itself sees only the time the test chooses.
class HeldTick {
 public:
  explicit HeldTick(uint32_t t) {
    host_set_tick(t);
    host_hold_tick(true);
  }
  ~HeldTick() { host_hold_tick(false); }
  void set(uint32_t t) { host_set_tick(t); }
};

class Blocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shell_install_route("database services");
    root_ = testproc::make_root("/tmp/mb_blocks");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    std::ofstream(root_ + "/System_Disk/Trelvane/serial_ports.txt")
        << "com6 = " << root_ << "/rtuA\ncom7 = " << root_ << "/mrtuA\n";
  }
  static void TearDownTestSuite() { testproc::remove_root(root_); }
  static std::string root_;
};
std::string Blocks::root_;

// A master block aimed at 127.0.0.1:port.
void Aim(BlockRig& rig, uint16_t port, uint32_t timeout) {
  rig.set_str(kAddr, "127.0.0.1");
  rig.set(kPort, port);
  rig.set(kTimeout, timeout);
  rig.set(kUnit, 1);
}

// Enables a master block aimed at a fake slave's listener, set for a read of 4 registers
// from 1; the accepted connection, -1 when none came.
int EnableAgainstFake(BlockRig& rig, int listener) {
  rig.set(kFn, 3);
  rig.set(kRAddr, 1);
  rig.set(kRQty, 4);
  rig.set(kEnable, 1);
  if (!RunUntil(rig, [&] { return rig.get(kReady) == 1; })) return -1;
  int peer = -1;
  testwait::until([&] { return (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 20s);
  return peer;
}

TEST_F(Blocks, MasterChecksItsInputsWithoutSendingAndSendsOncePerEdge) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  BlockRig rig("MBMASTERTCP", MasterTcpParams(Q7BT_INT));
  Aim(rig, port, 200);
  int peer = EnableAgainstFake(rig, listener);
  ASSERT_GE(peer, 0);
  struct Bad { int32_t unit, fn, raddr, rqty; double error; };
  const Bad bad[] = {{1, 3, 1, 126, 204}, {300, 3, 1, 4, 200}, {1, 3, 0, 4, 201},
                     {1, 3, 1, 11, 204}, {1, 99, 1, 4, 1}, {1, 1, 1, 4, 203}};
  for (const Bad& b : bad) {
    rig.set(kUnit, b.unit);
    rig.set(kFn, b.fn);
    rig.set(kRAddr, b.raddr);
    rig.set(kRQty, b.rqty);
    rig.set(kSend, 0);
    rig.run(MbTick());
    rig.set(kSend, 1);
    rig.run(MbTick());
    EXPECT_EQ(rig.get(kError), b.error) << b.unit << " " << b.fn << " " << b.rqty;
  }
  Bytes none;
  DrainInto(peer, &none);
  EXPECT_TRUE(none.empty());  // none of them was sent
  // A send held TRUE sends once: the time-out comes, nothing more goes out.
  rig.set(kUnit, 1);
  rig.set(kFn, 3);
  rig.set(kRQty, 4);
  rig.set(kSend, 0);
  rig.run(MbTick());
  rig.set(kSend, 1);
  Bytes sent;
  ASSERT_TRUE(RunUntil(rig, [&] {
    DrainInto(peer, &sent);
    return rig.get(kError) == 128;
  }));
  for (int i = 0; i < 20; ++i) rig.run(MbTick());
  DrainInto(peer, &sent);
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(Bytes(sent.begin() + 6, sent.end()), (Bytes{1, 3, 0, 0, 0, 4}));
  EXPECT_EQ(rig.get(kDone), 0);
  // Transaction ids skip the frame-mark word 0x5137.
  uint8_t* inst = rig.data();
  uint16_t tid = 0x5136;
  std::memcpy(inst + 4, &tid, 2);
  rig.set(kSend, 0);
  rig.run(MbTick());
  rig.set(kSend, 1);
  rig.run(MbTick());
  sent.clear();
  ASSERT_TRUE(testwait::until([&] { DrainInto(peer, &sent); return sent.size() >= 12; }, 20s));
  EXPECT_EQ(Q7_GetBE16(sent.data()), 1);
  ::close(peer);
  ::close(listener);
}

// Answers from a fake slave (no tool sends these): what does not fit the array, the frame
// buffer or what arrived is refused with 202 and leaves the array as it was.
TEST_F(Blocks, MasterAnswersThatDoNotFitAreRefusedAndWriteNothing) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  BlockRig rig("MBMASTERTCP", MasterTcpParams(Q7BT_INT));  // an array of 10
  Aim(rig, port, 5000);
  int peer = EnableAgainstFake(rig, listener);
  ASSERT_GE(peer, 0);
  Bytes big = {0, 0, 0, 25, 1, 3, 22};
  big.resize(big.size() + 22, 5);
  struct Row {
    const char* what;
    Bytes answer;  // after the transaction id
    int error;
  };
  const Row rows[] = {
      {"answer", {0, 0, 0, 11, 1, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4}, 0},
      {"byte count above twice the array", big, 202},
      {"byte count beyond what arrived", {0, 0, 0, 5, 1, 3, 8, 0, 9}, 202},
      {"byte count below one register", {0, 0, 0, 4, 1, 3, 1, 9}, 202},
      {"head announcing more than the frame buffer", {0, 0, 0x01, 0x01}, 202},
      {"unknown function", {0, 0, 0, 3, 1, 0x41, 0}, 1},
      {"exception answer: its function code", {0, 0, 0, 3, 1, 0x83, 2}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (uint32_t i = 0; i < 10; ++i) rig.set_at(kArray, i, 7);
    rig.set(kSend, 0);
    rig.run(MbTick());
    rig.set(kSend, 1);
    rig.run(MbTick());
    Bytes req;
    ASSERT_TRUE(testwait::until([&] { DrainInto(peer, &req); return req.size() >= 12; }, 20s));
    Bytes a = {req[0], req[1]};
    a.insert(a.end(), r.answer.begin(), r.answer.end());
    ASSERT_EQ(::send(peer, a.data(), a.size(), MSG_NOSIGNAL), ssize_t(a.size()));
    ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(kDone) == 1 || rig.get(kError) != 0; }));
    EXPECT_EQ(rig.get(kError), r.error);
    for (uint32_t i = 0; i < 10; ++i)
      EXPECT_EQ(rig.get_at(kArray, i), r.error == 0 && i < 4 ? i + 1 : 7) << i;
  }
  ::close(peer);
  ::close(listener);
}

TEST_F(Blocks, MasterReadsAndWritesALibmodbusSlaveAndReportsItsException) {
  uint16_t port = 0;
  std::string said;
  auto peer = StartTcpSlave(TRELVANE_MB_PEER, &port, 1, &said);
  ASSERT_TRUE(peer) << said;
  BlockRig rig("MBMASTERTCP", MasterTcpParams(Q7BT_INT));
  Aim(rig, port, 5000);
  rig.set(kEnable, 1);
  ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(kReady) == 1; }));
  auto exchange = [&](int fn) {
    rig.set(kFn, fn);
    rig.set(kSend, 0);
    rig.run(MbTick());
    rig.set(kSend, 1);
    return RunUntil(rig, [&] { return rig.get(kDone) == 1 || rig.get(kError) != 0; });
  };
  rig.set(kWAddr, 11);
  rig.set(kWQty, 3);
  for (uint32_t i = 0; i < 3; ++i) rig.set_at(kArray, i, 40 + i);
  ASSERT_TRUE(exchange(16));
  EXPECT_EQ(rig.get(kError), 0);
  rig.set(kRAddr, 10);
  rig.set(kRQty, 5);
  ASSERT_TRUE(exchange(3));
  EXPECT_EQ(rig.get(kError), 0);
  const double expect[5] = {1009, 40, 41, 42, 1013};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(rig.get_at(kArray, i), expect[i]) << i;
  rig.set(kRAddr, 300);  // past the slave's map: its exception answer
  ASSERT_TRUE(exchange(3));
  EXPECT_EQ(rig.get(kError), 3);
  EXPECT_EQ(rig.get(kDone), 0);
}

TEST_F(Blocks, SlaveTcpBlockIsReadByMbpoll) {
  testwire::HeldPort held;  // the block's listener binds it beside the hold
  uint16_t port = held.port();
  BlockRig rig("MBSLAVETCP", Scalars({B, D, B}), Map17);
  rig.set(0, 1);
  rig.set(1, port);
  ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(2) == 1; }));
  // mbpoll waits 10 s for an answer, not its default 1 s: this thread serves the block and a
  // loaded machine may hold it back.
  testproc::Process w;
  std::string out = root_ + "/mbpoll.out";
  w.start("/usr/bin/mbpoll", {"-o", "10", "-m", "tcp", "-p", std::to_string(port), "-a", "17",
                              "-r", "3", "-1", "127.0.0.1", "321"}, out, out + ".err");
  ASSERT_TRUE(RunUntil(rig, [&] { return !w.running(); }, 60s));
  EXPECT_EQ(w.exit_code(), 0) << testproc::read_file(out);
  testproc::Process r;
  r.start("/usr/bin/mbpoll", {"-o", "10", "-m", "tcp", "-p", std::to_string(port), "-a", "17",
                              "-r", "3", "-c", "1", "-1", "127.0.0.1"}, out, out + ".err");
  ASSERT_TRUE(RunUntil(rig, [&] { return !r.running(); }, 60s));
  EXPECT_NE(testproc::read_file(out).find("[3]: \t321"), std::string::npos) << testproc::read_file(out);
  // Modbus frames only, and no discovery socket of its own: a workstation request, a stop
  // request, a status probe and the opening of a file transfer get no answer (and stop or
  // create nothing); a Modbus frame behind them on the same connection is answered.
  EXPECT_LT(reinterpret_cast<const Q7CsServer*>(rig.data())->udp_socket, 0);
  const std::string upl = root_ + "/System_Disk/Trelvane/q7.upl";
  std::remove(upl.c_str());
  int c = ConnectTcp(port);
  ASSERT_GE(c, 0);
  Bytes frames = testwire::mark_frame(Q7CS_KIND_WORKSTATION, {0, 1, 2, 3});
  for (const Bytes& f :
       {testwire::mark_frame(Q7CS_KIND_STOP, testwire::control_body(0, 0, "MBBLK")),
        testwire::mark_frame(Q7CS_KIND_STATUS_PROBE, {0, 1}),
        testwire::mark_frame(Q7CS_KIND_FILE_TRANSFER, {1, 0, 0, 0, 0, 'q', '7', '.', 'u', 'p', 'l', 0})})
    frames.insert(frames.end(), f.begin(), f.end());
  ASSERT_EQ(::send(c, frames.data(), frames.size(), MSG_NOSIGNAL), ssize_t(frames.size()));
  Bytes got;
  for (int i = 0; i < 50; ++i) {
    rig.run(MbTick());
    DrainInto(c, &got);
  }
  EXPECT_TRUE(got.empty());
  const Bytes read = {0, 9, 0, 0, 0, 6, 17, 3, 0, 2, 0, 1};
  ASSERT_EQ(::send(c, read.data(), read.size(), MSG_NOSIGNAL), ssize_t(read.size()));
  ASSERT_TRUE(RunUntil(rig, [&] { DrainInto(c, &got); return got.size() >= 11; }));
  EXPECT_EQ(got, (Bytes{0, 9, 0, 0, 0, 5, 17, 3, 2, 0x01, 0x41}));
  EXPECT_FALSE(std::filesystem::exists(upl));
  ::close(c);
  rig.set(0, 0);
  rig.run(MbTick());
  EXPECT_EQ(rig.get(2), 0);
}

TEST_F(Blocks, SlaveRtuBlockAnswersAfterNoiseAndDropsAStaleHalfFrame) {
  SocatPair line(root_, "rtu");
  ASSERT_TRUE(line.ok());
  BlockRig rig("MBSLAVERTU", {Scalar(B), Str(30), Scalar(D), Scalar(B)}, Map17);
  rig.set(0, 1);
  rig.set_str(1, "COM6:19200,N,8,1");
  rig.set(2, 17);
  ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(3) == 1; }));
  int fd = OpenRawTty(line.b);
  ASSERT_GE(fd, 0);
  auto ask = [&](const Bytes& bytes, size_t want) {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    Bytes got;
    RunUntil(rig, [&] {
      uint8_t buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      return got.size() >= want;
    }, 20s);
    return got;
  };
  Bytes request = WithCrc({17, 6, 0, 2, 0x12, 0x34});
  Bytes noise = {0x55, 0x11, 0x99, 0x00, 0x42};
  Bytes both = noise;
  both.insert(both.end(), request.begin(), request.end());
  EXPECT_EQ(ask(both, 8), request);  // the echo of the write
  EXPECT_EQ(ask(WithCrc({17, 3, 0, 2, 0, 1}), 7), WithCrc({17, 3, 2, 0x12, 0x34}));
  // Another device's answer on the line is passed over; the next request is ours.
  Bytes other = WithCrc({5, 3, 2, 0x12, 0x34});
  Bytes next = WithCrc({17, 3, 0, 2, 0, 1});
  Bytes line_bytes = other;
  line_bytes.insert(line_bytes.end(), next.begin(), next.end());
  EXPECT_EQ(ask(line_bytes, 7), WithCrc({17, 3, 2, 0x12, 0x34}));
  // Half a frame that nobody finishes is dropped after 5 s.
  Bytes half = {17, 3, 0};
  ASSERT_EQ(::write(fd, half.data(), half.size()), 3);
  uint32_t start = MbTick();
  RunUntil(rig, [&] { return MbTick() - start > 5500; }, 20s);
  EXPECT_EQ(ask(WithCrc({17, 3, 0, 2, 0, 1}), 7), WithCrc({17, 3, 2, 0x12, 0x34}));
  ::close(fd);
}

// MBSLAVETCP closes a connection that has sent nothing for 70 s; a request starts the wait
// anew. The server reads the host tick, which the test holds and steps.
TEST_F(Blocks, SlaveTcpBlockClosesAConnectionIdleForSeventySeconds) {
  const uint32_t t0 = 5000000;
  HeldTick tick(t0);
  testwire::HeldPort held;  // the block's listener binds it beside the hold
  uint16_t port = held.port();
  BlockRig rig("MBSLAVETCP", Scalars({B, D, B}), Map17);
  rig.set(0, 1);
  rig.set(1, port);
  rig.run(t0);
  ASSERT_EQ(rig.get(2), 1);
  int idle = ConnectTcp(port), busy = ConnectTcp(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  // The instance begins with its communication server.
  auto* server = reinterpret_cast<const Q7CsServer*>(rig.data());
  auto at = [&](uint32_t t, const std::function<bool()>& done) {
    tick.set(t);
    return testwait::until([&] { return done(); }, 20s, 1ms, [&] { rig.run(t); });
  };
  ASSERT_TRUE(at(t0, [&] { return Q7Cs_CountBusySlots(server) == 2; }));
  auto closed = [](int fd) {
    return testwait::until([&] {
      uint8_t b;
      ssize_t n = ::recv(fd, &b, 1, 0);
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }, 20s);
  };
  const Bytes read = {0, 1, 0, 0, 0, 6, 17, 3, 0, 0, 0, 1};
  ASSERT_EQ(::send(busy, read.data(), read.size(), MSG_NOSIGNAL), ssize_t(read.size()));
  Bytes got;
  ASSERT_TRUE(at(t0 + 60000, [&] {
    DrainInto(busy, &got);
    return got.size() >= 11;
  }));
  rig.run(t0 + 60000);  // the answer sent, its connection's wait starts here
  ASSERT_TRUE(at(t0 + 70000, [] { return true; }));
  EXPECT_EQ(Q7Cs_CountBusySlots(server), 2);  // exactly 70 s is not yet idle
  ASSERT_TRUE(at(t0 + 70001, [] { return true; }));
  EXPECT_TRUE(closed(idle));
  EXPECT_EQ(Q7Cs_CountBusySlots(server), 1);
  ASSERT_TRUE(at(t0 + 130000, [] { return true; }));
  EXPECT_EQ(Q7Cs_CountBusySlots(server), 1);
  ASSERT_TRUE(at(t0 + 130001, [] { return true; }));
  EXPECT_TRUE(closed(busy));
  EXPECT_EQ(Q7Cs_CountBusySlots(server), 0);
  EXPECT_EQ(rig.get(2), 1);  // the listener stays
  ::close(idle);
  ::close(busy);
}

// Two RTU slave blocks on one serial port: while one holds the port the other stays closed;
// when the first lets go, the other takes the port in the same cycle and serves its own unit
// from its named map. For whichever holds it, a half frame stays until the port has been
// quiet for more than 5 s. The cycle tick is the one the test passes.
TEST_F(Blocks, TwoRtuSlaveBlocksTakeTurnsOnOnePortAndItsLastReceiveTick) {
  SocatPair line(root_, "rtu");
  ASSERT_TRUE(line.ok());
  BlockRig rig({{"MBSLAVERTU", {Scalar(B), Str(30), Scalar(D), Scalar(B)}},
                {"MBSLAVERTUEX", {Scalar(B), Str(30), Scalar(D), Str(20), Scalar(B)}}},
               [](MbSection& s) {
                 Map17(s);
                 s.node(2, 18, kSlaveMap, "OTHER");
                 s.request({.id = 2, .node = 2, .code = 3, .quantity = 10, .size = 20});
               });
  for (size_t k = 0; k < 2; ++k) {
    rig.on(k).set(0, 1);
    rig.on(k).set_str(1, "COM6:19200,N,8,1");
    rig.on(k).set(2, double(17 + k));
  }
  rig.on(1).set_str(3, "OTHER");
  auto open = [&](size_t k) { return rig.on(k).get(k == 0 ? 3 : 4); };
  // Bytes the block holds: its instance has receive and answer buffers of 256, then the count.
  auto held = [&](size_t k) {
    uint16_t n = 0;
    std::memcpy(&n, rig.on(k).data() + 512, 2);
    return n;
  };
  uint32_t t = 2000000;
  rig.run_all(t);
  EXPECT_EQ(open(0), 1);
  EXPECT_EQ(open(1), 0);  // the port is taken
  int fd = OpenRawTty(line.b);
  ASSERT_GE(fd, 0);
  auto put = [&](const Bytes& bytes) {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  };
  auto answer = [&](uint32_t tick, size_t want) {
    Bytes got;
    testwait::until([&] {
      uint8_t buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      return got.size() >= want;
    }, 20s, 1ms, [&] { rig.run_all(tick); });
    return got;
  };
  auto half_frame_waits_five_seconds = [&](size_t k, uint8_t unit, uint32_t from) {
    SCOPED_TRACE(k);
    put({unit, 3, 0});
    ASSERT_TRUE(testwait::until([&] { return held(k) == 3; }, 20s, 1ms,
                                [&] { rig.run_all(from); }));
    rig.run_all(from + 5000);
    EXPECT_EQ(held(k), 3);
    rig.run_all(from + 5001);
    EXPECT_EQ(held(k), 0);
    // What follows is read as a frame of its own, not as the rest of the half one.
    put(WithCrc({unit, 3, 0, 0, 0, 1}));
    EXPECT_EQ(answer(from + 5002, 7), WithCrc({unit, 3, 2, 0, 0}));
  };
  half_frame_waits_five_seconds(0, 17, t);

  rig.on(0).set(0, 0);
  t += 10000;
  rig.run_all(t);
  EXPECT_EQ(open(0), 0);
  EXPECT_EQ(open(1), 1);  // in the same cycle
  // Unit 17 is no longer served on the line; unit 18 is, from the map "OTHER".
  Bytes both = WithCrc({17, 6, 0, 1, 0, 0x11});
  Bytes mine = WithCrc({18, 6, 0, 1, 0, 0x55});
  both.insert(both.end(), mine.begin(), mine.end());
  put(both);
  EXPECT_EQ(answer(t, 8), mine);
  put(WithCrc({18, 3, 0, 1, 0, 1}));
  EXPECT_EQ(answer(t, 7), WithCrc({18, 3, 2, 0, 0x55}));
  half_frame_waits_five_seconds(1, 18, t + 1000);
  ::close(fd);
}

// MBMASTERRTU's parameters: as MBMASTERTCP's without the port, the settings text at 11.
enum { kRtuSettings = 11, kRtuReady, kRtuDone, kRtuError };

std::vector<FbParam> MasterRtuParams(uint8_t array_type) {
  return {Literal(array_type), Scalar(B), Scalar(B), Scalar(D), Scalar(D), Scalar(D), Scalar(D),
          Scalar(D), Scalar(D), ArrayOf(array_type, 10), Scalar(T), Str(30), Scalar(B),
          Scalar(B), Scalar(D)};
}

// One rising edge of send; true when the exchange ended (done or an error).
bool Exchange(BlockRig& rig, int fn, int done, int error) {
  rig.set(kFn, fn);
  rig.set(kSend, 0);
  rig.run(MbTick());
  rig.set(kSend, 1);
  return RunUntil(rig, [&] { return rig.get(done) == 1 || rig.get(error) != 0; });
}

TEST_F(Blocks, MasterRtuReadsAndWritesALibmodbusSlaveOnASerialLine) {
  SocatPair line(root_, "mrtu");
  ASSERT_TRUE(line.ok());
  Background peer(TRELVANE_MB_PEER, {"rtu", line.b, "19200", "5"});
  ASSERT_TRUE(testwait::until([&] { return peer.output().find("ready") != std::string::npos; }, 30s));
  BlockRig rig("MBMASTERRTU", MasterRtuParams(Q7BT_INT));
  rig.set_str(kRtuSettings, "COM38:19200,N,8,1");  // no such port
  rig.set(kEnable, 1);
  rig.run(MbTick());
  EXPECT_EQ(rig.get(kRtuError), 130);
  EXPECT_EQ(rig.get(kRtuReady), 0);
  rig.set(kEnable, 0);
  rig.run(MbTick());
  rig.set_str(kRtuSettings, "COM7:19200,N,8,1");
  rig.set(kTimeout, 5000);
  rig.set(kUnit, 5);
  rig.set(kEnable, 1);
  rig.run(MbTick());
  ASSERT_EQ(rig.get(kRtuReady), 1);
  EXPECT_EQ(rig.get(kRtuError), 0);

  struct Step {
    const char* what;
    int unit, fn, raddr, rqty, waddr, wqty;
    std::vector<int> write;   // into the array before
    std::vector<int> expect;  // the array after
    int error;
  };
  const Step steps[] = {
      {"write 3 registers", 5, 16, 0, 0, 11, 3, {40, 41, 42}, {}, 0},
      {"read them back between others", 5, 3, 10, 5, 0, 0, {}, {1009, 40, 41, 42, 1013}, 0},
      {"input registers", 5, 4, 1, 2, 0, 0, {}, {2000, 2001}, 0},
      {"broadcast write: done once queued", 0, 6, 0, 0, 21, 1, {777}, {}, 0},
      {"the broadcast reached the slave", 5, 3, 21, 1, 0, 0, {}, {777}, 0},
      {"write one register", 5, 6, 0, 0, 22, 1, {-5}, {}, 0},
      {"write then read in one request", 5, 23, 22, 2, 23, 1, {9}, {-5, 9}, 0},
      {"past the slave's map: its exception", 5, 3, 300, 1, 0, 0, {}, {}, 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    rig.set(kUnit, st.unit);
    rig.set(kRAddr, st.raddr);
    rig.set(kRQty, st.rqty);
    rig.set(kWAddr, st.waddr);
    rig.set(kWQty, st.wqty);
    for (size_t i = 0; i < 10; ++i) rig.set_at(kArray, uint32_t(i), i < st.write.size() ? st.write[i] : 0);
    ASSERT_TRUE(Exchange(rig, st.fn, kRtuDone, kRtuError));
    EXPECT_EQ(rig.get(kRtuError), st.error);
    EXPECT_EQ(rig.get(kRtuDone), st.error == 0 ? 1 : 0);
    for (size_t i = 0; i < st.expect.size(); ++i)
      EXPECT_EQ(rig.get_at(kArray, uint32_t(i)), st.expect[i]) << i;
  }
}

// MBSLAVEUDP and MBSLAVEUDPEX read and written by a pymodbus master over UDP, in both
// framings: the EX variant serves the map it names, a unit-id input replaces the map's own.
TEST_F(Blocks, UdpSlaveBlocksServeTheirMapToPymodbus) {
  struct Row {
    const char* what;
    const char* block;
    bool rtu;
    int unit_input;
    const char* name;   // EX only
    int unit;           // the master asks this unit
    int other_unit;     // and this one, which gets no answer
    int map;            // the map that must see the write (0 default, 1 "SECOND")
  };
  const Row rows[] = {
      {"default map, MBAP", "MBSLAVEUDP", false, 0, nullptr, 17, 18, 0},
      {"default map, RTU framing", "MBSLAVEUDP", true, 0, nullptr, 17, 5, 0},
      {"unit-id input", "MBSLAVEUDP", false, 40, nullptr, 40, 17, 0},
      {"named map, its own unit", "MBSLAVEUDPEX", false, 0, "SECOND", 18, 17, 1},
      {"named map, RTU framing, unit-id input", "MBSLAVEUDPEX", true, 41, "SECOND", 41, 18, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    bool ex = r.name != nullptr;
    std::vector<FbParam> params = Scalars({B, D, D, B});
    if (ex) params.push_back(Str(20));
    params.push_back(Scalar(B));
    const size_t out = ex ? 5 : 4;
    BlockRig rig(r.block, params, [](MbSection& s) {
      Map17(s);
      s.node(2, 18, kSlaveMap, "SECOND");
      s.request({.id = 2, .node = 2, .code = 3, .start = 0, .quantity = 10, .size = 20});
    });
    testwire::HeldPort held(testwire::PortKind::kUdp);
    uint16_t port = held.port();
    rig.set(0, 1);
    rig.set(1, port);
    rig.set(2, r.unit_input);
    rig.set(3, r.rtu ? 1 : 0);
    if (ex) rig.set_str(4, r.name);
    held.release();  // the block's socket binds it now
    rig.run(MbTick());
    ASSERT_EQ(rig.get(out), 1);
    // The client waits `timeout` seconds per answer: long where one must come (this thread
    // serves the block, and a loaded machine may hold it back), short where none may.
    auto ask = [&](int unit, const char* timeout, std::vector<std::string> commands) {
      static int n = 0;
      std::string log = root_ + "/pymodbus" + std::to_string(n++) + ".out";
      std::vector<std::string> args = {TRELVANE_PYMODBUS_CLIENT, r.rtu ? "rtu" : "mbap",
                                       std::to_string(port), std::to_string(unit), timeout};
      args.insert(args.end(), commands.begin(), commands.end());
      testproc::Process client;
      client.start("/usr/bin/python3", args, log, log + ".err");
      EXPECT_TRUE(RunUntil(rig, [&] { return !client.running(); }, 60s));
      return testproc::read_file(log) + testproc::read_file(log + ".err");
    };
    EXPECT_EQ(ask(r.unit, "10", {"w6:3:321", "r3:2:3"}), "ok\n0 321 0\n");
    EXPECT_EQ(ask(r.other_unit, "1", {"r3:2:3"}), "none\n");
    // The write went into the map served, and into no other.
    Q7MbConfig* c = reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(rig.db(), Q7TB_MODBUS));
    for (int m = 0; m < 2; ++m)
      EXPECT_EQ(q7mb_reg(q7mb_data(c, q7mb_request(c, uint32_t(m))) + 6), m == r.map ? 321 : 0) << m;
    rig.set(0, 0);
    rig.run(MbTick());
    EXPECT_EQ(rig.get(out), 0);
  }
  // An EX block naming no map opens nothing.
  BlockRig rig("MBSLAVEUDPEX", {Scalar(B), Scalar(D), Scalar(D), Scalar(B), Str(20), Scalar(B)},
               [](MbSection& s) { s.node(1, 17, kSlaveMap, "MAP"); });
  testwire::HeldPort held(testwire::PortKind::kUdp);  // never bound by the block
  rig.set(0, 1);
  rig.set(1, held.port());
  rig.set_str(4, "NONE");
  rig.run(MbTick());
  EXPECT_EQ(rig.get(5), 0);
}

// Raw loopback peers for the hot-restart test: one request, its answer (empty on none).
Bytes AskTcp(uint16_t port, const Bytes& frame) {
  int fd = ConnectTcp(port);
  Bytes got;
  if (fd >= 0 && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size())) {
    testwait::until([&] {
      DrainInto(fd, &got);
      return got.size() >= 9;
    }, 3s);
  }
  ::close(fd);
  return got;
}

TEST_F(Blocks, AfterAHotRestartTheBlocksOpenAnewInsteadOfUsingWhatThePreviousRunHad) {
  auto map = Map17;
  const Bytes read_tcp = {0, 9, 0, 0, 0, 6, 17, 3, 0, 0, 0, 1};
  const Bytes answer_tcp = {0, 9, 0, 0, 0, 5, 17, 3, 2, 0, 0};

  {
    SCOPED_TRACE("MBSLAVETCP");
    testwire::HeldPort held;  // the block's listener binds it beside the hold, twice
    uint16_t port = held.port();
    BlockRig rig("MBSLAVETCP", Scalars({B, D, B}), map);
    rig.set(0, 1);
    rig.set(1, port);
    rig.run(MbTick());
    ASSERT_EQ(rig.get(2), 1);
    rig.hot_restart();
    rig.run(MbTick());  // listens again
    ASSERT_EQ(rig.get(2), 1);
    std::atomic<bool> asked{false};
    std::thread peer([&] {
      EXPECT_EQ(AskTcp(port, read_tcp), answer_tcp);
      asked = true;
    });
    RunUntil(rig, [&] { return asked.load(); });
    peer.join();
    EXPECT_EQ(rig.get(2), 1);
  }
  {
    SCOPED_TRACE("MBSLAVEUDP");
    testwire::HeldPort held(testwire::PortKind::kUdp);
    uint16_t port = held.port();
    BlockRig rig("MBSLAVEUDP", Scalars({B, D, D, B, B}), map);
    rig.set(0, 1);
    rig.set(1, port);
    held.release();  // the block's socket binds it now (and again after the hot restart)
    rig.run(MbTick());
    ASSERT_EQ(rig.get(4), 1);
    rig.hot_restart();
    rig.run(MbTick());  // opens again
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, read_tcp.data(), read_tcp.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(read_tcp.size()));
    uint8_t buf[64];
    ssize_t n = -1;
    EXPECT_TRUE(RunUntil(rig, [&] { return (n = ::recv(fd, buf, sizeof buf, 0)) > 0; }, 10s));
    EXPECT_EQ(Bytes(buf, buf + std::max<ssize_t>(n, 0)), answer_tcp);
    ::close(fd);
  }
  {
    SCOPED_TRACE("MBSLAVERTU");
    SocatPair line(root_, "rtu");
    ASSERT_TRUE(line.ok());
    BlockRig rig("MBSLAVERTU", {Scalar(B), Str(30), Scalar(D), Scalar(B)}, map);
    rig.set(0, 1);
    rig.set_str(1, "COM6:19200,N,8,1");
    rig.set(2, 17);
    rig.run(MbTick());
    ASSERT_EQ(rig.get(3), 1);
    rig.hot_restart();
    rig.run(MbTick());  // opens the port again (an open drops what waited on the line)
    EXPECT_EQ(rig.get(3), 1);
    int fd = OpenRawTty(line.b);
    ASSERT_GE(fd, 0);
    Bytes request = WithCrc({17, 3, 0, 0, 0, 1});
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    Bytes got;
    RunUntil(rig, [&] {
      uint8_t buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
      return got.size() >= 7;
    }, 10s);
    EXPECT_EQ(got, WithCrc({17, 3, 2, 0, 0}));
    EXPECT_EQ(rig.get(3), 1);
    ::close(fd);
  }
  {
    SCOPED_TRACE("MBMASTERTCP starts closed: a new rising edge of enable connects");
    uint16_t port = 0;
    int listener = ListenLoopback(&port);
    BlockRig rig("MBMASTERTCP", MasterTcpParams(Q7BT_INT));
    Aim(rig, port, 200);
    rig.set(kEnable, 1);
    ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(kReady) == 1; }));
    rig.hot_restart();
    rig.run(MbTick());
    EXPECT_EQ(rig.get(kReady), 0);
    rig.set(kEnable, 0);
    rig.run(MbTick());
    rig.set(kEnable, 1);
    EXPECT_TRUE(RunUntil(rig, [&] { return rig.get(kReady) == 1; }));
    ::close(listener);
  }
  {
    SCOPED_TRACE("MBMASTERRTU opens its port again");
    SocatPair line(root_, "mrtu");
    ASSERT_TRUE(line.ok());
    BlockRig rig("MBMASTERRTU", MasterRtuParams(Q7BT_INT));
    rig.set_str(kRtuSettings, "COM7:19200,N,8,1");
    rig.set(kEnable, 1);
    rig.run(MbTick());
    ASSERT_EQ(rig.get(kRtuReady), 1);
    rig.hot_restart();
    rig.run(MbTick());
    EXPECT_EQ(rig.get(kRtuReady), 1);
    EXPECT_EQ(rig.get(kRtuError), 0);
    // The port is really open: a libmodbus slave on the line answers.
    Background peer(TRELVANE_MB_PEER, {"rtu", line.b, "19200", "5"});
    ASSERT_TRUE(testwait::until([&] { return peer.output().find("ready") != std::string::npos; }, 30s));
    rig.set(kUnit, 5);
    rig.set(kTimeout, 5000);
    rig.set(kRAddr, 1);
    rig.set(kRQty, 1);
    ASSERT_TRUE(Exchange(rig, 3, kRtuDone, kRtuError));
    EXPECT_EQ(rig.get(kRtuError), 0);
    EXPECT_EQ(rig.get_at(kArray, 0), 1000);
  }
}

}  // namespace

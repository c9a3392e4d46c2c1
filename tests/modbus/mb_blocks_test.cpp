// The Modbus blocks called through the registry with argument words as the instruction lays
// them out: master blocks against a libmodbus slave and a fake peer that counts frames, the
// TCP slave block read by mbpoll, the RTU slave block resynchronising after noise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "core/os/q7_bytes.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_files.h"
#include "tests/modbus/mb_peers.h"
#include "tests/modbus/mb_support.h"
#include "core/vm/q7_str.h"
#include "tests/stdlib_fb/fb_rig.h"
#include "tests/support/driver_proc.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_frames.h"

namespace {

using namespace std::chrono_literals;

// A Modbus block in a cold-started application of its own, called through the registry with
// its argument words.
class BlockRig {
 public:
  BlockRig(const std::string& block, std::vector<FbParam> params,
           std::function<void(MbSection&)> map = nullptr)
      : params_(std::move(params)) {
    Q7Fb_InstallBuiltins();
    Q7ImageBuilder b;
    b.app("MBBLK");
    inst_ = b.builtin(block);
    EXPECT_NE(inst_, 0) << block;
    vars_ = FbDeclareParams(b, params_, &words);
    MbSection s;
    if (map) map(s);
    app_ = std::make_unique<MbApp>(b, s);
    EXPECT_EQ(app_->rc(), 0);
  }
  Q7Database* db() { return app_->db(); }
  void* ptr(size_t k, uint32_t i) { return Q7DB_GetVarPtr(db(), params_[k].type, vars_[k].index + i); }
  void set_at(size_t k, uint32_t i, double v) {
    void* p = ptr(k, i);
    ASSERT_NE(p, nullptr);
    switch (params_[k].type) {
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
    switch (params_[k].type) {
      case Q7BT_BOOL: { uint8_t x; std::memcpy(&x, p, 1); return x; }
      case Q7BT_INT: { int16_t x; std::memcpy(&x, p, 2); return x; }
      case Q7BT_DINT: { int32_t x; std::memcpy(&x, p, 4); return x; }
      default: return -12345;
    }
  }
  void set(size_t k, double v) { set_at(k, 0, v); }
  double get(size_t k) { return get_at(k, 0); }
  void set_str(size_t k, const std::string& text) {
    Q7String* s = Q7Str_GetRecord(db(), vars_.at(k).index);
    ASSERT_NE(s, nullptr);
    Q7Str_CopyChars(s, text.data(), uint32_t(text.size()));
  }
  void run(uint32_t tick) {
    Q7DB_GetStatus(db())->cycle_tick = tick;
    std::vector<uint16_t> instr{inst_, uint16_t(words.size())};
    instr.insert(instr.end(), words.begin(), words.end());
    uint32_t answer = 0;
    EXPECT_EQ(Q7Fb_CallInstance(db(), inst_, Q7FB_RUN, instr.data() + 2, instr.data(), &answer), 1);
  }
  uint8_t* data() {
    const Q7FbInstance* e = Q7Fb_GetInstance(db(), inst_);
    return e ? Q7DB_FromOffset(db(), e->instance_data) : nullptr;
  }
  std::vector<uint16_t> words;

 private:
  std::vector<FbParam> params_;
  std::vector<Q7Var> vars_;
  uint16_t inst_ = 0;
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

class Blocks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Q7DB_InstallServices();
    root_ = testproc::make_root("/tmp/mb_blocks");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    std::ofstream(root_ + "/System_Disk/Trelvane/serial_ports.txt")
        << "com6 = " << root_ << "/rtuA\n";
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

TEST_F(Blocks, MasterChecksItsInputsWithoutSendingAndSendsOncePerEdge) {
  uint16_t port = 0;
  int listener = ListenLoopback(&port);
  BlockRig rig("MBMASTERTCP", MasterTcpParams(Q7BT_INT));
  Aim(rig, port, 200);
  rig.set(kFn, 3);
  rig.set(kRAddr, 1);
  rig.set(kRQty, 4);
  rig.set(kEnable, 1);
  ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(kReady) == 1; }));
  int peer = -1;
  ASSERT_TRUE(testwait::until([&] { return (peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, 20s));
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

TEST_F(Blocks, MasterReadsAndWritesALibmodbusSlaveAndReportsItsException) {
  uint16_t port = testwire::free_port();
  Background peer(TRELVANE_MB_PEER, {"tcp", std::to_string(port), "1"});
  ASSERT_TRUE(testwait::until([&] { return peer.output().find("ready") != std::string::npos; }, 30s));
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
  uint16_t port = testwire::free_port();
  BlockRig rig("MBSLAVETCP", Scalars({B, D, B}), [](MbSection& s) {
    s.node(1, 17, kSlaveMap, "MAP");
    s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = 10, .size = 20});
  });
  rig.set(0, 1);
  rig.set(1, port);
  ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(2) == 1; }));
  testproc::Process w;
  std::string out = root_ + "/mbpoll.out";
  w.start("/usr/bin/mbpoll", {"-m", "tcp", "-p", std::to_string(port), "-a", "17", "-r", "3",
                              "-1", "127.0.0.1", "321"}, out, out + ".err");
  ASSERT_TRUE(RunUntil(rig, [&] { return !w.running(); }, 60s));
  EXPECT_EQ(w.exit_code(), 0) << testproc::read_file(out);
  testproc::Process r;
  r.start("/usr/bin/mbpoll", {"-m", "tcp", "-p", std::to_string(port), "-a", "17", "-r", "3",
                              "-c", "1", "-1", "127.0.0.1"}, out, out + ".err");
  ASSERT_TRUE(RunUntil(rig, [&] { return !r.running(); }, 60s));
  EXPECT_NE(testproc::read_file(out).find("[3]: \t321"), std::string::npos) << testproc::read_file(out);
  rig.set(0, 0);
  rig.run(MbTick());
  EXPECT_EQ(rig.get(2), 0);
}

TEST_F(Blocks, SlaveRtuBlockAnswersAfterNoiseAndDropsAStaleHalfFrame) {
  SocatPair line(root_, "rtu");
  ASSERT_TRUE(line.ok());
  BlockRig rig("MBSLAVERTU", {Scalar(B), Str(30), Scalar(D), Scalar(B)}, [](MbSection& s) {
    s.node(1, 17, kSlaveMap, "MAP");
    s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = 10, .size = 20});
  });
  rig.set(0, 1);
  rig.set_str(1, "COM6:19200,N,8,1");
  rig.set(2, 17);
  ASSERT_TRUE(RunUntil(rig, [&] { return rig.get(3) == 1; }));
  int fd = ::open(line.b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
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

}  // namespace

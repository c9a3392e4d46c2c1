// The ping monitor against the loopback of a network namespace of the test's own: echo to
// 127.0.0.1 answered, or ignored (net.ipv4.icmp_echo_ignore_all) for an unreachable host; the
// namespace's settings choose the socket (datagram ICMP, raw, none), and a raw socket of the
// test counts the echo requests that arrive.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_base.h"
#include "platform/ping.h"
#include "shell/main/start_routes.h"
#include "tests/e2e/ws_driver.h"
#include "tests/lifecycle/life_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WriteProc(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return bool(out);
}

// A network namespace of its own for the calling thread (and the threads it starts): its
// loopback up, echo answered, no datagram ICMP sockets for any group.
bool FreshNetwork() { return unshare(CLONE_NEWNET) == 0 && ws::LoopbackUp(); }

// Echo requests to this host go unanswered, or are answered again.
bool IgnoreEcho(bool on) { return WriteProc("/proc/sys/net/ipv4/icmp_echo_ignore_all", on ? "1" : "0"); }
// Datagram ICMP sockets for the process's group (a namespace's range can only be set to
// groups its user namespace maps, so there is no way back but a fresh namespace).
bool AllowDatagram() {
  std::string gid = std::to_string(getgid());
  return WriteProc("/proc/sys/net/ipv4/ping_group_range", gid + " " + gid);
}

// Counts the echo requests that reach the loopback, checking their payload.
class EchoCounter {
 public:
  EchoCounter() : fd_(socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~EchoCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int count() {
    uint8_t m[1600];
    for (ssize_t n; (n = recv(fd_, m, sizeof m, 0)) > 0;) {
      size_t ip = size_t(m[0] & 0x0F) * 4;
      if (size_t(n) < ip + 8 || m[ip] != 8) continue;  // echo requests only
      ++count_;
      bool pattern = size_t(n) == ip + 8 + 32;
      for (size_t i = 0; pattern && i < 32; ++i) pattern = m[ip + 8 + i] == 'a' + i % 23;
      EXPECT_TRUE(pattern) << "payload of request " << count_;
    }
    return count_;
  }
  // Waits (generously) until `n` requests have arrived.
  bool reaches(int n) {
    return testwait::until([&] { return count() >= n; }, 30s, 5ms);
  }

 private:
  int fd_;
  int count_ = 0;
};

// Drops CAP_NET_RAW from the calling thread's effective set (and so from the threads it
// starts) for its lifetime.
class NoRawSockets {
 public:
  NoRawSockets() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct now[2];
    std::memcpy(now, saved_, sizeof now);
    now[0].effective &= ~(1u << CAP_NET_RAW);
    ok_ = ok_ && syscall(SYS_capset, &header_, now) == 0;
  }
  ~NoRawSockets() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class Ping : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ws::InPrivateNetwork()) GTEST_SKIP() << "needs the right to make network namespaces";
    ASSERT_TRUE(FreshNetwork());
    counter = std::make_unique<EchoCounter>();
    ASSERT_TRUE(counter->ok()) << "no raw ICMP socket for the test";
  }
  void TearDown() override {
    ping_stop_all();
    host_hold_tick(false);
  }
  std::unique_ptr<EchoCounter> counter;
};

TEST_F(Ping, AnEchoIsAnsweredOverEitherSocketAndAnIgnoredOneWaitsItsTimeOut) {
  struct Case {
    bool datagram, ignored;
    int result;
  };
  // Raw first: datagram sockets, once allowed, stay allowed in this namespace.
  const Case cases[] = {{false, false, 1}, {false, true, 0}, {true, false, 1}, {true, true, 0}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.datagram ? "datagram" : "raw") + (c.ignored ? ", ignored" : ""));
    if (c.datagram) {
      ASSERT_TRUE(AllowDatagram());
    }
    ASSERT_TRUE(IgnoreEcho(c.ignored));
    // Each socket alone: no datagram socket before it is allowed, no raw one without the right.
    std::unique_ptr<NoRawSockets> no_raw;
    if (c.datagram) no_raw = std::make_unique<NoRawSockets>();
    auto start = Clock::now();
    EXPECT_EQ(ping_host("127.0.0.1", 2000), c.result);
    if (c.ignored) {
      EXPECT_GE(Clock::now() - start, 2000ms);
    }
    EXPECT_TRUE(counter->reaches(++sent));
  }
  // No address, no request.
  EXPECT_EQ(ping_host("no.such.address", 2000), 0);
  EXPECT_EQ(ping_host(nullptr, 2000), 0);
  EXPECT_EQ(counter->count(), sent);
}

// Without a datagram socket for its group or the right to a raw one, the monitor says so once
// and every target reads as unreachable; the driver goes on.
TEST_F(Ping, WithoutAnyIcmpSocketTheMonitorSaysSoOnce) {
  NoRawSockets no_raw;
  ASSERT_TRUE(no_raw.ok());
  testing::internal::CaptureStderr();
  EXPECT_EQ(ping_host("127.0.0.1", 2000), 0);
  ASSERT_EQ(ping_start(7, "127.0.0.1", 6000, 2000), 0);  // its thread is as powerless
  PingTargetInfo info{};
  std::this_thread::sleep_for(1500ms);
  ping_get_target(7, &info);
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(ping_host("127.0.0.1", 2000), 0);
  ping_stop_all();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ping monitor: no ICMP socket can be opened"), std::string::npos) << err;
  EXPECT_NE(err.find("ping_group_range"), std::string::npos) << err;
  EXPECT_EQ(err.find("no ICMP socket"), err.rfind("no ICMP socket")) << err;
  EXPECT_EQ(counter->count(), 0);
}

// The first ping comes at the start; the next only when the period has passed on the tick; a
// failed pass sends its echo twice.
TEST_F(Ping, ATargetIsPingedAtItsStartThenEveryPeriodTwiceWhenItFails) {
  host_set_tick(100000);
  host_hold_tick(true);
  ASSERT_EQ(ping_start(3, "127.0.0.1", 6000, 2000), 0);
  ASSERT_TRUE(testwait::until([] { return ping_result(3) == 1; }, 30s, 5ms));
  EXPECT_EQ(counter->count(), 1);
  std::this_thread::sleep_for(1500ms);  // a pass or two without the period passing
  EXPECT_EQ(counter->count(), 1);

  ASSERT_TRUE(IgnoreEcho(true));
  host_set_tick(100000 + 5999);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter->count(), 1);
  host_set_tick(100000 + 6000);
  EXPECT_TRUE(counter->reaches(3));  // the echo and its retry
  EXPECT_TRUE(testwait::until([] { return ping_result(3) == 0; }, 30s, 5ms));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter->count(), 3);

  ASSERT_TRUE(IgnoreEcho(false));
  host_set_tick(100000 + 12000);
  EXPECT_TRUE(testwait::until([] { return ping_result(3) == 1; }, 30s, 5ms));
  EXPECT_EQ(counter->count(), 4);
}

// A stop ends even an echo that waits for its 30-s time-out at once, and waits for the
// target's thread; a target started again, stopped or not, has one thread.
TEST_F(Ping, AStopEndsAWaitingEchoAndAStartNeverMeetsTheOldThread) {
  ASSERT_TRUE(IgnoreEcho(true));
  ASSERT_EQ(ping_start(0, "127.0.0.1", 90000, 30000), 0);
  ASSERT_TRUE(counter->reaches(1));
  auto start = Clock::now();
  ping_stop_all();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(ping_thread_count(), 0);
  PingTargetInfo info{};
  ping_get_target(0, &info);
  EXPECT_EQ(info.running, 0);
  EXPECT_EQ(info.active, 0);

  ASSERT_EQ(ping_start(0, "127.0.0.1", 90000, 30000), 0);
  ASSERT_TRUE(counter->reaches(2));
  ASSERT_EQ(ping_start(0, "127.0.0.1", 90000, 30000), 0);  // while the first still waits
  ASSERT_TRUE(counter->reaches(3));
  EXPECT_EQ(ping_thread_count(), 1);
  ping_stop(0);
  ASSERT_EQ(ping_start(0, "127.0.0.1", 90000, 30000), 0);  // right after a stop
  ASSERT_TRUE(counter->reaches(4));
  EXPECT_EQ(ping_thread_count(), 1);
  ping_stop_all();
  EXPECT_EQ(ping_thread_count(), 0);
  EXPECT_EQ(ping_start(50, "127.0.0.1", 6000, 2000), -1);
  EXPECT_EQ(ping_start(-1, "127.0.0.1", 6000, 2000), -1);
}

// ---- the targets of an application's I/O configuration -----------------------------------

// Ping record 106 + bank: ten entries of a 16-byte address text, period and time-out in s.
struct Entry {
  const char* address;
  int32_t period_s, timeout_s;
};
Q7IoRecord PingRecord(int bank, uint16_t first, const std::vector<Entry>& entries) {
  std::vector<uint8_t> bytes(240, 0);
  for (size_t i = 0; i < entries.size() && i < 10; ++i) {
    std::strncpy(reinterpret_cast<char*>(&bytes[24 * i]), entries[i].address, 15);
    std::memcpy(&bytes[24 * i + 16], &entries[i].period_s, 4);
    std::memcpy(&bytes[24 * i + 20], &entries[i].timeout_s, 4);
  }
  Q7IoRecord r{106 + bank, uint16_t(bank), first, 10};
  for (size_t w = 0; w < 60; ++w) {
    int32_t v;
    std::memcpy(&v, &bytes[4 * w], 4);
    r.params.push_back(v);
  }
  return r;
}

class PingApp : public Ping {
 protected:
  TempRoot root;
  DriverFixture driver;
  uint16_t first = 0;  // the 50 result channels

  Q7ImageBuilder App() {
    Q7ImageBuilder b = CounterApp("PINGS");
    for (int i = 0; i < 50; ++i) {
      Q7Var v = b.var_bool("P" + std::to_string(i), false);
      if (i == 0) first = v.index;
    }
    std::vector<Q7IoRecord> records;
    records.push_back(PingRecord(0, first, {{"127.0.0.1", 1, 2},
                                            {"127.0.0.1", 1, 5},
                                            {"0.0.0.0", 10, 2},
                                            {"127.1", 10, 2},
                                            {"192.0.2.1", 100000, 100},
                                            {"255.255.255.255", 10, 2}}));
    for (int bank = 1; bank < 5; ++bank) records.push_back(PingRecord(bank, uint16_t(first + 10 * bank), {}));
    b.io_config(Q7Builder_IoChain(records));
    return b;
  }
  // A result channel of the running application (-1 when none runs).
  int Channel(int i) {
    int v = -1;
    if (!drv_lock_cycle()) return v;
    if (Q7Database* db = drv_state.database.load())
      if (auto* p = static_cast<uint8_t*>(Q7DB_GetVarPtr8(db, uint16_t(first + i)))) v = *p;
    drv_unlock_cycle();
    return v;
  }
};

TEST_F(PingApp, TargetsFromTheRecordsAreClampedWatchedAndShownAcrossAnOnlineChange) {
  shell_install_route("database services");
  Q7ImageBuilder v1 = App();
  ASSERT_TRUE(root.write(kCodeFile, v1.build()));
  const Q7StartRequest boot{0, 0, "q7"};
  host_set_tick(500000);
  host_hold_tick(true);
  ASSERT_EQ(drv_start_app(&boot), 0);
  ASSERT_TRUE(testwait::until([&] { return Channel(0) == 1 && Channel(1) == 1; }, 30s, 5ms));

  struct Want {
    const char* address;
    uint32_t period, timeout;
    uint8_t active;
  };
  const Want want[] = {{"127.0.0.1", 6000, 2000, 1},
                       {"127.0.0.1", 15000, 5000, 1},  // period raised to 3 x the time-out
                       {"", 0, 0, 0},                  // 0.0.0.0: idle
                       {"", 0, 0, 0},                  // shorter than 7 characters: idle
                       {"192.0.2.1", 86400000, 30000, 1},
                       {"", 0, 0, 0}};                 // broadcast: idle
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    PingTargetInfo info{};
    ASSERT_TRUE(ping_get_target(i, &info));
    EXPECT_EQ(info.active, want[i].active);
    if (!want[i].active) continue;
    EXPECT_STREQ(info.address, want[i].address);
    EXPECT_EQ(info.period_ms, want[i].period);
    EXPECT_EQ(info.timeout_ms, want[i].timeout);
  }
  EXPECT_EQ(Channel(4), 0);
  EXPECT_EQ(ping_thread_count(), 3);

  // An on-line change keeps the targets and their threads, and the results go on.
  Q7ImageBuilder v2 = CounterAppV2(v1);
  ASSERT_TRUE(root.write(kUpdateFile, v2.build()));
  ASSERT_TRUE(IgnoreEcho(true));  // from now on target 0's next pass fails
  ASSERT_EQ(drv_online_change(&boot), 0);
  EXPECT_EQ(ping_thread_count(), 3);
  EXPECT_EQ(Channel(1), 1);
  host_set_tick(500000 + 6000);  // target 0's period has passed, target 1's not
  EXPECT_TRUE(testwait::until([&] { return Channel(0) == 0; }, 30s, 5ms));
  EXPECT_EQ(Channel(1), 1);

  ASSERT_EQ(drv_stop_app(1), 0);
  EXPECT_EQ(ping_thread_count(), 0);
  for (int i = 0; i < PING_TARGETS; ++i) EXPECT_EQ(ping_result(i), 0) << i;
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

// Public variables in a running kernel: the shared-register exchange with an HMI stand-in
// process, the change events an event client receives, subscriptions through workstation
// requests, and the alternative mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "comm/q7_cs.h"
#include "comm/q7_evs.h"
#include "comm/q7_pub.h"
#include "comm/q7_req.h"
#include "core/os/q7_bytes.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/evs/evs_client.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using evstest::Bytes;
using evstest::Client;
using evstest::Event;
using evstest::Frame;
using evstest::Request;

// One public-list record: type, flags, index, address, no words (and a raw offset).
void PublicRecord(std::vector<uint8_t>& list, uint8_t type, uint16_t index, uint16_t address,
                  std::optional<uint32_t> raw = std::nullopt) {
  list.push_back(type);
  list.push_back(raw ? 0x80 : 0);
  list.push_back(uint8_t(index));
  list.push_back(uint8_t(index >> 8));
  list.push_back(uint8_t(address));
  list.push_back(uint8_t(address >> 8));
  list.push_back(1);  // one carried word
  list.push_back(0);
  list.push_back(0xAB);
  list.push_back(0xCD);
  if (raw)
    for (int s = 0; s < 32; s += 8) list.push_back(uint8_t(*raw >> s));
}

// The HMI program's side, as its own process.
std::string Hmi(const std::string& root, const std::string& args) {
  std::string command = std::string(TRELVANE_HMI_STANDIN) + " " + root + " " + args;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[128];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    EXPECT_EQ(pclose(p), 0) << command;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class PubTest : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/q7pub.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    root_ = folder;
    std::filesystem::create_directories(root_ + "/System_Disk/Trelvane");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
    ASSERT_EQ(host_fleet_open(), 0);
    shell_install_route("database services");
    config_ = Q7Evs_DefaultConfig();
    config_.tcp_port = held_.port();  // the listener binds it beside the hold
    server_block_.assign(Q7Evs_GetSize(&config_) / 8 + 1, 0);
    evs_ = reinterpret_cast<Q7EvsServer*>(server_block_.data());
    ASSERT_EQ(Q7Evs_Open(evs_, &config_), 0);

    pv_ = b_.var_dint("PV", 7).index;
    pr_ = b_.var_real("PR", 1.5f).index;
    pb_ = b_.var_bool("PB", false).index;
    ps_ = b_.var_string("PS", 255, "hello").index;
    cnt_ = b_.var_dint("CNT", 0).index;
    b_.var_dint("ONE", 1);
    b_.app("PUB", 1);
    Q7Asm a(b_.names());
    a.code("ADD_DINT CNT, CNT, ONE\nRET");
    std::vector<uint16_t> words = a.finish();
    ASSERT_TRUE(a.error().empty()) << a.error();
    b_.program("MAIN", words);
  }
  void TearDown() override {
    if (db_) Q7VM_Stop(db_, evs_, &image_);
    Q7Evs_Close(evs_);
    Q7DB_ReleaseImage(&image_);
    host_fleet_close();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Start(std::vector<uint8_t> list) {
    list.push_back(0);
    b_.public_list(list);
    bytes_ = b_.build();
    image_ = Q7CodeImage{bytes_.data(), uint32_t(bytes_.size())};
    Q7DbTable d[Q7TB_COUNT];
    ASSERT_EQ(Q7DB_ComputeLayout(&image_, d), 0);
    block_.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
    db_ = reinterpret_cast<Q7Database*>(block_.data());
    std::memcpy(db_->tables, d, sizeof d);
    Q7DB_LinkTables(db_);
    ASSERT_EQ(Q7VM_StartCold(&image_, db_, evs_, 0, "PUB"), 0);
  }
  void StartAll() {
    std::vector<uint8_t> list;
    PublicRecord(list, Q7T_DINT, pv_, 100);
    PublicRecord(list, Q7T_REAL, pr_, 101);
    PublicRecord(list, Q7T_BOOL, pb_, 102);
    PublicRecord(list, Q7T_STRING, ps_, 103);
    Start(list);
  }

  void Cycle() { Q7VM_Cycle(db_, tick_ += 10, evs_); }
  // Connects and subscribes with `flags`, cycling meanwhile; returns after the greeting.
  void Subscribe(Client& c, uint8_t flags) {
    ASSERT_TRUE(c.Connect(config_.tcp_port));
    Frame f;
    ASSERT_TRUE(Next(c, &f, false));
    ASSERT_TRUE(c.Send(Request(flags)));
  }
  // Cycles until a frame arrives; acknowledges it unless told not to.
  bool Next(Client& c, Frame* f, bool ack = true) {
    bool got = testwait::until([&] { return c.TryFrame(f); }, 20s, 1ms, [&] { Cycle(); });
    if (got && ack) c.Send(Request(last_flags_));
    return got;
  }
  // The variable events of the next frame (greetings and system events left out).
  std::vector<Event> NextVariables(Client& c) {
    Frame f;
    std::vector<Event> out;
    if (!Next(c, &f)) return out;
    for (const Event& e : f.events)
      if (e.type == 4 || e.type == 132) out.push_back(e);
    return out;
  }
  // Cycles a while; true when no variable event arrived.
  bool NoVariables(Client& c, int cycles = 30) {
    for (int i = 0; i < cycles; ++i) {
      Cycle();
      Frame f;
      if (c.TryFrame(&f)) {
        c.Send(Request(last_flags_));
        for (const Event& e : f.events)
          if (e.type == 4 || e.type == 132) return false;
      }
    }
    return true;
  }
  int32_t Dint(uint16_t i) {
    int32_t v;
    std::memcpy(&v, Q7DB_GetVarPtr32(db_, i), 4);
    return v;
  }
  void SetDint(uint16_t i, int32_t v) { std::memcpy(Q7DB_GetVarPtr32(db_, i), &v, 4); }
  void SetString(const std::string& s) {
    uint8_t* rec = static_cast<uint8_t*>(Q7DB_GetVarPtr(db_, Q7T_STRING, ps_));
    rec[1] = uint8_t(s.size());
    std::memcpy(rec + 2, s.data(), s.size());
    rec[2 + s.size()] = 0;
  }
  // Kind-1 subscription request (type 4) for one item; the OK byte.
  int SubscribeRequest(uint8_t type, uint16_t index, uint16_t client) {
    uint8_t request[32] = {9, 4, 0, 7, 1, type, uint8_t(index >> 8), uint8_t(index),
                           uint8_t(client >> 8), uint8_t(client), 0};
    uint8_t answer[1100];
    Q7Cs_ServeRequest(db_, request, 11, answer);
    EXPECT_EQ(answer[1], 0);
    EXPECT_EQ(answer[4], 1);
    return answer[8];
  }

  std::string root_;
  Q7ImageBuilder b_;
  uint16_t pv_ = 0, pr_ = 0, pb_ = 0, ps_ = 0, cnt_ = 0;
  testwire::HeldPort held_;
  Q7EvsConfig config_{};
  std::vector<uint64_t> server_block_;
  Q7EvsServer* evs_ = nullptr;
  std::vector<uint8_t> bytes_;
  Q7CodeImage image_{};
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  uint32_t tick_ = 1000;
  uint8_t last_flags_ = 0x05;
};

TEST_F(PubTest, TheFirstCycleOverwritesTheRegistersThenHmiWritesReachTheVariableAndAnEvent) {
  Hmi(root_, "set dint 100 555");
  Hmi(root_, "set real 101 9.25");
  StartAll();
  Client c;
  Subscribe(c, last_flags_);
  Cycle();
  EXPECT_EQ(Hmi(root_, "get dint 100"), "7");
  EXPECT_EQ(Hmi(root_, "get real 101"), "1.5");
  std::vector<Event> first = NextVariables(c);
  ASSERT_EQ(first.size(), 4u);  // every static item once
  // The HMI writes register 100 while the variable stands still.
  Hmi(root_, "set dint 100 42");
  std::vector<Event> e = NextVariables(c);
  EXPECT_EQ(Dint(pv_), 42);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].sub, 255);
  const Bytes want = {0, 100, Q7T_DINT, uint8_t(pv_ >> 8), uint8_t(pv_), 0, 0, 0, 42};
  EXPECT_EQ(e[0].data, want);
  // The application changes it: the register follows in the same cycle.
  SetDint(pv_, -3);
  Cycle();
  EXPECT_EQ(Hmi(root_, "get dint 100"), "-3");
  e = NextVariables(c);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(Q7_GetBE32(&e[0].data[5]), uint32_t(-3));
}

TEST_F(PubTest, StringChangesAndLongStringsGoAsTwoEvents) {
  StartAll();
  Client c;
  Subscribe(c, last_flags_);
  ASSERT_EQ(NextVariables(c).size(), 4u);
  SetString("world!");
  std::vector<Event> e = NextVariables(c);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].data[2], Q7T_STRING);
  EXPECT_EQ(e[0].data[5], 6);
  EXPECT_EQ(std::string(e[0].data.begin() + 6, e[0].data.end()), "world!");
  std::string long_text(223, 'L');
  SetString(long_text);
  e = NextVariables(c);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].type, 132);
  EXPECT_EQ(e[0].text(), long_text);
  EXPECT_EQ(e[1].type, 4);
  EXPECT_EQ(e[1].data.size(), 6u) << "id, type, index and an empty value";
  EXPECT_EQ(e[1].data[5], 0);
  EXPECT_TRUE(NoVariables(c));
}

TEST_F(PubTest, TheAlternativeModeKeepsRegistersButSendsNoStaticEvents) {
  StartAll();
  Client c;
  Subscribe(c, last_flags_);
  ASSERT_EQ(NextVariables(c).size(), 4u);
  Q7DB_GetStatus(db_)->flags |= Q7ST_PUBLIC_ALT;
  SetDint(pv_, 11);
  Cycle();
  EXPECT_EQ(Hmi(root_, "get dint 100"), "11");
  Hmi(root_, "set dint 100 12");
  Cycle();
  EXPECT_EQ(Dint(pv_), 12);
  // A later application write is not taken for an HMI write and undone.
  SetDint(pv_, 13);
  Cycle();
  Cycle();
  EXPECT_EQ(Dint(pv_), 13);
  EXPECT_EQ(Hmi(root_, "get dint 100"), "13");
  EXPECT_TRUE(NoVariables(c));
  Q7DB_GetStatus(db_)->flags &= uint16_t(~Q7ST_PUBLIC_ALT);
  std::vector<Event> e = NextVariables(c);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(Q7_GetBE32(&e[0].data[5]), 13u);
}

TEST_F(PubTest, ANanRealIsSentOnceNotEveryCycle) {
  StartAll();
  Client c;
  Subscribe(c, last_flags_);
  ASSERT_EQ(NextVariables(c).size(), 4u);
  float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(Q7DB_GetVarPtr32(db_, pr_), &nan, 4);
  ASSERT_EQ(NextVariables(c).size(), 1u);
  EXPECT_TRUE(NoVariables(c));
}

TEST_F(PubTest, WorkstationSubscriptionsNameOnlyEventClientsAndSendEveryChange) {
  Start({});
  Client first, second;
  Subscribe(first, 0x04);
  Subscribe(second, 0x04);
  last_flags_ = 0x04;
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, 1), 1);
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, 1), 0) << "already subscribed";
  for (uint16_t client : {0, 33, 1000}) EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, client), 0);
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, 3), 0) << "no client in slot 3";
  EXPECT_EQ(SubscribeRequest(Q7T_REAL, pr_, 32), 0) << "no client in slot 32";
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, 999, 2), 0) << "no such variable";
  EXPECT_EQ(SubscribeRequest(99, cnt_, 2), 0) << "no such type";
  std::vector<Event> e = NextVariables(first);
  ASSERT_GE(e.size(), 1u);
  EXPECT_EQ(e[0].sub, 2);
  EXPECT_EQ(Q7_GetBE16(&e[0].data[0]), 1) << "item number 1";
  EXPECT_EQ(Q7_GetBE16(&e[0].data[3]), cnt_);
  // The counter changes every cycle: every frame brings its new value.
  uint32_t before = Q7_GetBE32(&e.back().data[5]);
  e = NextVariables(first);
  ASSERT_GE(e.size(), 1u);
  EXPECT_GT(Q7_GetBE32(&e.back().data[5]), before);
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, 2), 1);
  e = NextVariables(second);
  ASSERT_GE(e.size(), 1u);
  EXPECT_EQ(e[0].sub, 2);
  // Unsubscribing both removes the item.
  uint8_t request[] = {1, 5, 0, 6, 1, Q7T_DINT, uint8_t(cnt_ >> 8), uint8_t(cnt_), 0, 1};
  uint8_t answer[64];
  Q7Cs_ServeRequest(db_, request, sizeof request, answer);
  request[9] = 2;
  Q7Cs_ServeRequest(db_, request, sizeof request, answer);
  EXPECT_EQ(Q7DB_GetTable(db_, Q7TB_PUBLIC)->used, 0);
}

TEST_F(PubTest, AGoneClientLosesItsSubscriptionAtTheNextChange) {
  Start({});
  Client c;
  Subscribe(c, 0x04);
  last_flags_ = 0x04;
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, 1), 1);
  ASSERT_FALSE(NextVariables(c).empty());
  c.Close();
  EXPECT_TRUE(testwait::until([&] { return Q7DB_GetTable(db_, Q7TB_PUBLIC)->used == 0; }, 20s,
                              1ms, [&] { Cycle(); }));
}

// A second client subscribing to a variable that stands still: every subscriber gets its
// value again, not only the new one.
TEST_F(PubTest, ASecondSubscriberMakesEverySubscriberGetTheValueAgain) {
  Start({});
  Client first, second;
  Subscribe(first, 0x04);
  Subscribe(second, 0x04);
  last_flags_ = 0x04;
  // Both requests taken (a client's new flags alone send every item again).
  EXPECT_TRUE(NoVariables(first));
  EXPECT_TRUE(NoVariables(second));
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, pv_, 1), 1);
  ASSERT_EQ(NextVariables(first).size(), 1u);
  EXPECT_TRUE(NoVariables(first));
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, pv_, 2), 1);
  for (Client* c : {&first, &second}) {
    std::vector<Event> e = NextVariables(*c);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(Q7_GetBE32(&e[0].data[5]), 7u);
  }
}

// A change whose event a full queue refuses is sent once the queue has room, without another
// change. The client's variable queue holds 64 bytes: three 21-byte events.
TEST_F(PubTest, AChangeRefusedByAFullQueueIsSentOnceThereIsRoom) {
  Q7Evs_Close(evs_);
  config_.queue_size[2] = 64;
  server_block_.assign(Q7Evs_GetSize(&config_) / 8 + 1, 0);
  ASSERT_EQ(Q7Evs_Open(evs_ = reinterpret_cast<Q7EvsServer*>(server_block_.data()), &config_), 0);
  Start({});
  Client c;
  Subscribe(c, 0x04);
  last_flags_ = 0x04;
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, pv_, 1), 1);
  ASSERT_EQ(NextVariables(c).size(), 1u);
  // Fill the queue while a frame of fillers waits for its acknowledgement: the change that
  // follows is refused.
  const uint8_t filler[9] = {0xFF, 0xFF, Q7T_DINT, 0, 0, 0, 0, 0, 0};
  auto fill = [&] {
    while (Q7Evs_PostAll(evs_, 4, 2, sizeof filler, filler) == 0) {
    }
  };
  fill();
  Frame f;
  ASSERT_TRUE(Next(c, &f, false));
  fill();
  SetDint(pv_, 8);
  Cycle();
  // Acknowledged, the queue drains and the value follows the fillers, with no new change.
  ASSERT_TRUE(c.Send(Request(last_flags_)));
  std::vector<Event> pv;
  for (int frames = 0; frames < 3 && pv.empty(); ++frames)
    for (const Event& e : NextVariables(c))
      if (Q7_GetBE16(&e.data[0]) == 1) pv.push_back(e);  // item 1, not a filler
  ASSERT_EQ(pv.size(), 1u);
  EXPECT_EQ(Q7_GetBE32(&pv[0].data[5]), 8u);
}

TEST_F(PubTest, RawItemsSendIndexZeroAndTheirOffset) {
  b_.raw(64);
  std::vector<uint8_t> list;
  PublicRecord(list, Q7T_UINT, 0, 200, 6);
  PublicRecord(list, Q7T_UINT, 0, 201, 63);  // leaves the raw area: refused
  Start(list);
  EXPECT_EQ(Q7DB_GetTable(db_, Q7TB_PUBLIC)->used, 1);
  Client c;
  Subscribe(c, 0x05);
  std::vector<Event> e = NextVariables(c);
  ASSERT_EQ(e.size(), 1u);
  const Bytes want = {0, 200, Q7T_UINT, 0, 0, 0, 0, 0, 0, 0, 6};
  EXPECT_EQ(e[0].data, want);
}

TEST_F(PubTest, StopAndRestartTellClientsAndDropSubscriptions) {
  StartAll();
  Client c;
  Subscribe(c, 0x05);
  ASSERT_EQ(NextVariables(c).size(), 4u);
  EXPECT_EQ(SubscribeRequest(Q7T_DINT, cnt_, 1), 1);
  Q7VM_Stop(db_, evs_, &image_);
  db_ = nullptr;
  EXPECT_TRUE(testwait::until([&] {
    Frame f;
    Q7Evs_Poll(evs_, tick_ += 10);
    if (!c.TryFrame(&f)) return false;
    c.Send(Request(0x05));
    for (const Event& e : f.events)
      if (e.type == 1 && e.sub == 9) return true;
    return false;
  }, 20s));
}

}  // namespace

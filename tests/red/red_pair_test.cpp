// Two controllers of a pair in one process: each a context of its own with its server,
// standby client and alive link, the pair link between two loopback addresses, the serial
// alive link on two linked pseudo-terminals, the alive datagrams between two more loopback
// addresses. The active side's application runs as the cycle thread runs it; a take-over
// runs the standby's copy the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>

#include "host/ce_serial.h"
#include "tests/lifecycle/life_support.h"
#include "tests/red/red_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace redtest;
constexpr int kNet = 44;

class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallKernel();
    ASSERT_TRUE(serial.ok());
    ASSERT_EQ(ce_serial_map_port(5, serial.a.c_str()), 0);
    ASSERT_EQ(ce_serial_map_port(6, serial.b.c_str()), 0);
    pair = MakePairApp("PAIR", 200);
    // The servers bind the pair port beside its hold; the first Start lets the alive port go.
    uint16_t port = held.port(), alive = alive_held.port();
    a.alive_held = b.alive_held = &alive_held;
    // A holds the higher pair-link address; the shared LAN1 address is .10, the standby's .11.
    a.Init(Side::Settings("A", kNet, 3, 2, 10, 10, port, alive, "COM5:38400,N,8,1"));
    b.Init(Side::Settings("B", kNet, 2, 3, 11, 10, port, alive, "COM6:38400,N,8,1"));
    ASSERT_TRUE(WriteFile("\\A\\q7.cod", pair.image));
    ASSERT_TRUE(WriteFile("\\B\\other.txt", {}));  // B's folder, without code
    // Each side's stored application starts on a cold start; a take-over runs the copy.
    // The copy's tables as a committed stream left them, taken on the client thread.
    b.on_retain_write = [this](int) {
      if (!capture_armed.exchange(false)) return;
      std::lock_guard<std::mutex> g(capture_lock);
      captured = ExchangedTables(b.ctx.client->db);
      capture_done = true;
    };
    for (Side* s : {&a, &b}) {
      s->on_cold_start = [this, s] { return RunStored(s); };
      s->on_take_over = [this, s](Q7Database* db, const Q7CodeImage* image) {
        std::lock_guard<std::mutex> g(apps_lock);
        int32_t count = INT32_MIN;
        std::memcpy(&count, Q7DB_GetVarPtr32(db, pair.count), 4);
        taken_count = count;
        auto app = std::make_unique<ActiveApp>(s->ctx.server, db, image);
        Q7Red_SetAppRunning(s->ctx.server, 1);
        app->Start();
        apps[s == &b] = std::move(app);
        return 0;
      };
      s->on_stop_app = [this, s] {
        std::unique_ptr<ActiveApp> app;
        {
          std::lock_guard<std::mutex> g(apps_lock);
          app = std::move(apps[s == &b]);
        }
        if (app) app->Stop();
        Q7Red_SetAppRunning(s->ctx.server, 0);
      };
    }
  }
  void TearDown() override {
    if (HasFailure())
      for (Side* s : {&a, &b})
        for (const std::string& t : s->Traces()) ADD_FAILURE() << (s == &a ? "A: " : "B: ") << t;
    // The applications end first (a taken-over copy's blocks are freed with its side).
    {
      std::lock_guard<std::mutex> order(KernelOrder());
      for (auto& app : apps)
        if (app) app->Stop();
      apps[0].reset();
      apps[1].reset();
      KernelStep();
    }
    a.Stop();
    b.Stop();
    ce_serial_map_port(5, nullptr);
    ce_serial_map_port(6, nullptr);
  }
  // The stored application started as the driver's cold start does; the redundant serial
  // link's record names COM2 (silence 3 s) as its first cycle would.
  int RunStored(Side* s) {
    Bytes code = ReadFile(std::string("\\") + (s == &a ? "A" : "B") + "\\q7.cod");
    auto app = std::make_unique<ActiveApp>(s->ctx.server, code);
    if (app->rc() != 0) return 1;
    Q7RedMirror list[Q7RED_MIRRORS] = {{2, 3}};
    q7red_set_mirrors(&s->ctx, 1, list);
    Q7Red_SetAppRunning(s->ctx.server, 1);
    app->Start();
    std::lock_guard<std::mutex> g(apps_lock);
    apps[s == &b] = std::move(app);
    return 0;
  }
  ActiveApp* App(Side& s) {
    std::lock_guard<std::mutex> g(apps_lock);
    return apps[&s == &b].get();
  }
  bool Running(Side& s) {
    return testwait::until([&] { return App(s) != nullptr; }, 30s, 5ms);
  }
  // A retain page marked on the active side reaches the standby with the next snapshot.
  bool RetainArrives(Side& active, Side& standby, int page) {
    {
      std::lock_guard<std::mutex> g(active.lock);
      active.retain_page[page] = Bytes(400, uint8_t(page));
    }
    active.retain_marked[page] = 1;
    return testwait::until([&] {
      std::lock_guard<std::mutex> g(standby.lock);
      for (const auto& [k, bytes] : standby.retain_written)
        if (k == page) return true;
      return false;
    }, 30s, 5ms);
  }
  int32_t Count(Side& s) { return App(s) ? App(s)->Dint(pair.count) : INT32_MIN; }

  TempRoot root;
  testpty::SocatPair serial;
  PairApp pair;
  testwire::HeldPort held, alive_held{testwire::PortKind::kUdp};
  Side a, b;
  std::mutex apps_lock;
  std::unique_ptr<ActiveApp> apps[2];  // A's, B's
  std::atomic<int32_t> taken_count{INT32_MIN};
  std::atomic<bool> capture_armed{false};
  std::mutex capture_lock;
  std::vector<std::pair<int, Bytes>> captured;
  bool capture_done = false;
};

TEST_F(Pair, StartingTogetherTheHigherAddressBecomesActiveAndEqualCodeIsNotSent) {
  ASSERT_TRUE(WriteFile("\\B\\q7.cod", pair.image));
  // Both up before either decides: neither is active yet.
  ASSERT_TRUE(a.Start(false));
  ASSERT_TRUE(b.Start(false));
  Q7Red_StartClientThread(&a.ctx);
  Q7Red_StartClientThread(&b.ctx);
  ASSERT_TRUE(Running(a));
  EXPECT_TRUE(b.WaitTrace("C> Master is running an application!", 30s));
  EXPECT_TRUE(b.Traced("C> App code is up to date"));
  EXPECT_FALSE(a.Traced("S> Send app code to slave"));
  EXPECT_TRUE(RetainArrives(a, b, 1));
  EXPECT_EQ(App(b), nullptr);
  EXPECT_EQ(Q7Red_StandbyConnected(a.ctx.server), 1);
  for (const std::string& c : b.Calls()) EXPECT_NE(c, "cold_start");
  // The active side took the pair's shared LAN1 address.
  EXPECT_EQ(a.ctx.role.shared_address, 1);
  // The standby heard on neither channel: the active side says that both may be active now.
  b.Stop();
  EXPECT_TRUE(a.WaitReport("the standby controller is heard on neither alive channel", 30s));
  EXPECT_TRUE(a.Reported("both controllers are active"));
}

TEST_F(Pair, TheCopyIsTheActiveTablesByteForByteAndRunsOnWhenTheActiveSideStops) {
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(Running(a));  // alone: it turns active and starts its application
  testpty::Pty line;        // the standby's COM2
  ASSERT_EQ(ce_serial_map_port(2, line.path.c_str()), 0);
  ASSERT_TRUE(b.Start());   // no code of its own: it is sent
  ASSERT_TRUE(b.WaitTrace("C> App code loaded from master", 30s));
  ASSERT_TRUE(b.WaitTrace("C> Master is running an application!", 30s));
  EXPECT_EQ(ReadFile("\\B\\q7.cod"), pair.image);

  // Mirrored port: COM2 opened on the standby with the active side's line settings; its
  // traffic shows on the active side.
  EXPECT_TRUE(testwait::until([] { return com_port_is_open(2) == 1; }, 30s, 5ms));
  EXPECT_TRUE(testwait::until([&] {
    EXPECT_EQ(::write(line.master, "x", 1), 1);
    return (q7red_activity_bits(&a.ctx) & 1) != 0;
  }, 30s, 20ms));

  // The data stand still; the stream after that holds them whole.
  App(a)->Freeze(true);
  bool equal = false;
  for (int attempt = 0; attempt < 5 && !equal; ++attempt) {
    {
      std::lock_guard<std::mutex> g(capture_lock);
      capture_done = false;
    }
    capture_armed = true;
    ASSERT_TRUE(RetainArrives(a, b, 2 + attempt));
    ASSERT_TRUE(testwait::until([&] {
      std::lock_guard<std::mutex> g(capture_lock);
      return capture_done;
    }, 30s, 5ms));
    std::lock_guard<std::mutex> g(capture_lock);
    std::lock_guard<std::mutex> g2(App(a)->mutex());
    // Only GETACTIVERTSTAT's alert count may move between a snapshot and now: tried again.
    equal = captured == ExchangedTables(App(a)->db());
  }
  EXPECT_TRUE(equal);
  int32_t frozen = Count(a);

  // The active side stops at once: the standby takes over with the copy, and runs it.
  {
    std::lock_guard<std::mutex> order(KernelOrder());
    std::unique_ptr<ActiveApp> gone;
    {
      std::lock_guard<std::mutex> g(apps_lock);
      gone = std::move(apps[0]);
    }
    gone->Stop();
    gone.reset();
    KernelStep();
  }
  a.Stop();
  ASSERT_TRUE(b.WaitReport("Hot restart after redundant partner failure.", 30s));
  EXPECT_TRUE(b.Reported("the active controller is heard on neither alive channel"));
  ASSERT_TRUE(Running(b));
  EXPECT_EQ(taken_count, frozen);
  EXPECT_TRUE(testwait::until([&] { return Count(b) > frozen + 5; }, 30s, 5ms));
  EXPECT_EQ(com_port_is_open(2), 0);  // an active controller mirrors nothing
  ce_serial_map_port(2, nullptr);
}

TEST_F(Pair, APlannedSwitchHandsTheRoleOverOnARisingEdge) {
  a.ctx.settings.passive_pause_ms = 4000;  // the new active side is up before this one asks
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(Running(a));
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.WaitTrace("C> Master is running an application!", 30s));
  ASSERT_TRUE(RetainArrives(a, b, 1));
  // The main loop's part: the request taken and the switch made.
  App(a)->SetBool(pair.sw, true);
  ASSERT_TRUE(testwait::until([&] { return Q7Red_TakeSwitchRequest(a.ctx.server) == 1; }, 30s, 2ms));
  ASSERT_EQ(Q7Red_SwitchToPassive(&a.ctx), 1);
  EXPECT_EQ(App(a), nullptr);  // stopped with saving
  ASSERT_TRUE(b.WaitReport("Hot restart after redundant partner failure.", 30s));
  ASSERT_TRUE(Running(b));
  // A comes back as B's standby.
  EXPECT_TRUE(a.WaitTrace("C> Master is running an application!", 30s));
  EXPECT_TRUE(testwait::until([&] { return Q7Red_StandbyConnected(b.ctx.server) == 1; }, 30s, 5ms));
  EXPECT_EQ(b.ctx.role.shared_address, 1);
  EXPECT_EQ(a.ctx.role.shared_address, 0);
  std::vector<std::string> calls = a.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "set_ip 1 218.1.2.115 255.255.255.0 0 -"), calls.end());
}

}  // namespace

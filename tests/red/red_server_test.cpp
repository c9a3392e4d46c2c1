// The active side's redundancy server, spoken to by a standby the test plays from the pair
// link's layout: the status messages, the code-information block and the code, the data
// stream (a full copy, then only changed pieces; retain pages, the schedule file, the network
// and clock record), a standby that stops answering or reading, and the workstation's
// redundancy queries.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <map>

#include "comm/q7_cs.h"
#include "tests/lifecycle/life_support.h"
#include "tests/red/red_support.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_frames.h"

namespace {

using namespace redtest;
constexpr int kNet = 42;

uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

// One stream as the standby reads it.
struct Stream {
  struct Piece {
    int table;
    uint32_t offset;
    Bytes data;
  };
  std::vector<Piece> pieces;
  std::vector<std::pair<int, Bytes>> retain;
  std::vector<uint32_t> flags;
  Bytes schedule;
  bool schedule_start = false, schedule_end = false;
  Bytes netclock;
  bool ok = false;
};

Stream ReadStream(int fd) {
  Stream s;
  Bytes b;
  for (;;) {
    if (!RecvAll(fd, 1, &b)) return s;
    uint8_t type = b[0];
    if (type < 40) {
      Bytes head, data;
      if (!RecvAll(fd, 8, &head)) return s;
      uint32_t n = BE32(head.data());
      if (n == 0 || n > 1431 || !RecvAll(fd, n, &data)) return s;
      s.pieces.push_back({type, BE32(head.data() + 4), data});
    } else if (type == 253) {
      if (!RecvAll(fd, 4, &b)) return s;
      s.flags.push_back(LE32(b.data()));
    } else if (type == 254) {
      Bytes k, data;
      if (!RecvAll(fd, 1, &k) || !RecvAll(fd, 400, &data)) return s;
      s.retain.emplace_back(k[0], data);
    } else if (type == 252) {
      Bytes fm, names;
      if (!RecvAll(fd, 2, &fm) || !RecvAll(fd, size_t(fm[0]) + fm[1], &names)) return s;
      EXPECT_EQ(std::string(names.begin(), names.end()), "\\System_Disk\\Trelvaneschedule_in_pac.txt");
      s.schedule_start = true;
    } else if (type == 251) {
      Bytes n, data;
      if (!RecvAll(fd, 2, &n)) return s;
      size_t len = n[0] | n[1] << 8;
      EXPECT_LE(len, 1340u);
      if (!RecvAll(fd, len, &data)) return s;
      s.schedule.insert(s.schedule.end(), data.begin(), data.end());
    } else if (type == 250) {
      s.schedule_end = true;
    } else if (type == 255) {
      s.ok = RecvAll(fd, 512, &s.netclock);
      return s;
    } else {
      ADD_FAILURE() << "record type " << int(type);
      return s;
    }
  }
}

Bytes StatusBlock(char state, uint8_t lan1, uint16_t activity, uint8_t sched_differs) {
  Bytes b(256, 0);
  b[0] = '{';
  b[1] = 'S';
  b[2] = uint8_t(state);
  b[3] = '}';
  b[4] = lan1;
  b[5] = uint8_t(activity);
  b[6] = uint8_t(activity >> 8);
  b[7] = sched_differs;
  return b;
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallKernel();
    port = held.port();  // the server's listener binds it beside the hold
    side.Init(Side::Settings("S", kNet, 3, 2, 10, 10, port, alive_held.port(), "COM5:38400,N,8,1"));
    server = Q7Red_CreateServer(&side.ctx, 1, port);
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override {
    if (app) app->Stop();
    Close(fd);
    Q7Red_DeleteServer(server);
    app.reset();
  }
  // The application running, its code stored, the server active.
  void RunApp(const Bytes& image) {
    ASSERT_TRUE(WriteFile("\\S\\q7.cod", image));
    app = std::make_unique<ActiveApp>(server, image);
    ASSERT_EQ(app->rc(), 0);
    Q7Red_SetRole(server, 'M');
    Q7Red_SetAppRunning(server, 1);
    app->Start();
  }
  // Connected as the standby: the first status message.
  Bytes Join() {
    fd = Connect(Address(kNet, 2), Address(kNet, 3), port);
    Bytes m;
    EXPECT_TRUE(RecvAll(fd, 4, &m));
    return m;
  }
  // "{SR}" to every status message until the server announces a stream; the stream. The
  // status message after the standby's status block is read by the next call.
  Stream NextStream() {
    Bytes m;
    for (int i = 0; i < 10000; ++i) {
      if (answered_ && !SendAll(fd, Message('S', 'R'))) break;
      answered_ = true;
      if (!RecvAll(fd, 4, &m)) break;
      if (m == Message('M', 'D')) {
        answered_ = false;
        return ReadStream(fd);
      }
    }
    ADD_FAILURE() << "no stream: " << std::string(m.begin(), m.end());
    for (auto& t : side.Traces()) ADD_FAILURE() << t;
    return {};
  }

  TempRoot root;
  Side side;
  testwire::HeldPort held, alive_held{testwire::PortKind::kUdp};  // no alive link opens here
  uint16_t port = 0;
  Q7RedServer* server = nullptr;
  std::unique_ptr<ActiveApp> app;
  int fd = -1;
  bool answered_ = true;  // the last status message was read: the standby speaks next
};

TEST_F(Server, CodeInformationAndCodeFromTheLayout) {
  PairApp a = MakePairApp();
  side.schedule = Bytes(2500, 'x');
  ASSERT_TRUE(WriteFile("\\S\\q7.cod", a.image));
  EXPECT_EQ(Join(), Message('?', '0'));
  ASSERT_TRUE(SendAll(fd, Message('S', '1')));
  Bytes info;
  ASSERT_TRUE(RecvAll(fd, 512, &info));
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), Message('?', '1'));
  EXPECT_EQ(BE32(&info[4]), LE32(&a.image[a.image.size() - 4]));
  EXPECT_EQ(BE32(&info[8]), a.image.size());
  EXPECT_EQ(info[12], 0);  // no mirrored ports: their pairs are zeros
  EXPECT_EQ(Bytes(info.begin() + 13, info.begin() + 45), Bytes(32, 0));
  EXPECT_EQ(Bytes(info.begin() + 49, info.begin() + 53), (Bytes{6, 2, 8, 1}));  // COM2
  EXPECT_EQ(BE32(&info[205]), 2500u);
  uint16_t crc = ChainedCrc(side.schedule);
  EXPECT_EQ(info[209], uint8_t(crc));
  EXPECT_EQ(info[210], uint8_t(crc >> 8));
  EXPECT_EQ(Bytes(info.begin() + 211, info.end()), Bytes(301, 0));
  ASSERT_TRUE(SendAll(fd, Message('S', '2')));
  Bytes code;
  ASSERT_TRUE(RecvAll(fd, a.image.size(), &code));
  EXPECT_EQ(code, a.image);
  // Without a code file: size 0, CRC -1; without a schedule file: size and CRC 0.
  ASSERT_TRUE(WriteFile("\\S\\q7.cod", {}));
  side.schedule.clear();
  ASSERT_TRUE(SendAll(fd, Message('S', '1')));
  ASSERT_TRUE(RecvAll(fd, 512, &info));
  EXPECT_EQ(BE32(&info[4]), 0xFFFFFFFFu);
  EXPECT_EQ(BE32(&info[8]), 0u);
  EXPECT_EQ(BE32(&info[205]), 0u);
  EXPECT_EQ(info[209] | info[210], 0);
}

TEST_F(Server, OnlyThePartnersAddressIsServed) {
  int stranger = Connect(Address(kNet, 9), Address(kNet, 3), port);
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(PeerClosed(stranger));
  Close(stranger);
  EXPECT_EQ(Join(), Message('?', '0'));
}

TEST_F(Server, FullCopyFirstThenOnlyThePiecesThatChanged) {
  PairApp a = MakePairApp("STREAM", 800);  // the 32-bit table passes 3000 bytes
  RunApp(a.image);
  app->Freeze(true);
  side.retain_page[7] = Bytes(400, 0x77);
  side.retain_marked[7] = 1;
  side.retain_flag = 0x499602D2;
  side.retain_flag_marked = 1;
  side.schedule = Bytes(3000, 's');
  side.schedule_changed = 1;
  EXPECT_EQ(Join(), Message('M', 'R'));
  Stream full = NextStream();
  ASSERT_TRUE(full.ok);
  // Every exchanged table whole, in number order, in pieces of at most 1431 bytes.
  std::map<int, Bytes> got;
  int last = -1;
  for (const auto& p : full.pieces) {
    EXPECT_GE(p.table, last);
    last = p.table;
    Bytes& t = got[p.table];
    EXPECT_EQ(p.offset, t.size());
    t.insert(t.end(), p.data.begin(), p.data.end());
  }
  {
    std::lock_guard<std::mutex> g(app->mutex());
    for (const auto& [table, bytes] : ExchangedTables(app->db())) EXPECT_EQ(got[table], bytes) << table;
    EXPECT_EQ(got.size(), ExchangedTables(app->db()).size());
  }
  EXPECT_EQ(full.flags, (std::vector<uint32_t>{0x499602D2}));
  ASSERT_EQ(full.retain.size(), 1u);
  EXPECT_EQ(full.retain[0], (std::pair<int, Bytes>{7, Bytes(400, 0x77)}));
  EXPECT_TRUE(full.schedule_start && full.schedule_end);
  EXPECT_EQ(full.schedule, side.schedule);
  // The standby's LAN1: the shared address + 1, octets reversed; the clock of the first stream.
  EXPECT_EQ(Bytes(full.netclock.begin(), full.netclock.begin() + 8), (Bytes{11, kNet, 0, 127, 0, 255, 255, 255}));
  EXPECT_EQ(full.netclock[12] << 8 | full.netclock[13], 2024);
  EXPECT_EQ(Bytes(full.netclock.begin() + 14, full.netclock.begin() + 19), (Bytes{5, 10, 12, 0, 0}));
  // Bytes 0..9 of the 3000-byte table change: one piece of 1431 bytes at offset 0; no clock
  // within 25 s without a minute change. Changed before the status block, while no snapshot
  // can be taken, so that the next one surely holds the change.
  {
    std::lock_guard<std::mutex> g(app->mutex());
    std::memset(Q7DB_TableData(app->db(), Q7TB_VAR32), 0x5A, 10);
  }
  ASSERT_TRUE(SendAll(fd, StatusBlock('R', 1, 0x8001, 1)));
  EXPECT_TRUE(testwait::until([&] { return side.schedule_changed == 1; }, 5s));  // it differs
  side.schedule_changed = 0;
  Stream next = NextStream();
  ASSERT_TRUE(next.ok);
  ASSERT_EQ(next.pieces.size(), 1u);
  EXPECT_EQ(next.pieces[0].table, Q7TB_VAR32);
  EXPECT_EQ(next.pieces[0].offset, 0u);
  EXPECT_EQ(next.pieces[0].data.size(), 1431u);
  EXPECT_EQ(Bytes(next.pieces[0].data.begin(), next.pieces[0].data.begin() + 10), Bytes(10, 0x5A));
  EXPECT_TRUE(next.retain.empty() && next.flags.empty() && !next.schedule_start);
  EXPECT_EQ(Bytes(next.netclock.begin() + 12, next.netclock.begin() + 19), Bytes(7, 0));
  ASSERT_TRUE(SendAll(fd, StatusBlock('R', 1, 0, 0)));
  side.minute_changed = 1;
  Stream minute = NextStream();
  ASSERT_TRUE(minute.ok);
  EXPECT_TRUE(minute.pieces.empty());
  EXPECT_EQ(minute.netclock[12] << 8 | minute.netclock[13], 2024);
  ASSERT_TRUE(SendAll(fd, StatusBlock('R', 1, 0, 0)));
}

TEST_F(Server, AStandbyThatStopsAnsweringIsDroppedAndTheCycleNeverWaits) {
  PairApp a = MakePairApp();
  RunApp(a.image);
  EXPECT_EQ(Join(), Message('M', 'R'));
  ASSERT_TRUE(NextStream().ok);
  // No status block: dropped after the 2000 ms of a receive. Meanwhile the next snapshot is
  // not sent within 1000 ms: an alert, which GETACTIVERTSTAT shows.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(PeerClosed(fd, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  EXPECT_TRUE(side.WaitTrace("S> Client lost"));
  EXPECT_TRUE(side.Traced("S> ALERT: timeout sending data!"));
  EXPECT_TRUE(testwait::until([&] { return app->Dint(a.alerts) > 0; }, 5s));
  Close(fd);
  fd = -1;
  // The next standby starts from a full copy and finds every retain page marked again.
  EXPECT_EQ(Join(), Message('M', 'R'));
  std::vector<std::string> calls = side.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "retain_mark_all"), calls.end());
}

TEST_F(Server, AStandbyThatStopsReadingIsDroppedWhileTheCyclesGoOn) {
  // A raw data area of 400 kB: far more than the loopback buffers of a small window hold.
  Q7ImageBuilder big;
  big.app("BIG", 1).period_ms(5).raw(400000);
  big.var_dint("COUNT", 0);
  big.var_dint("ONE", 1);
  AddProgram(big, "MAIN", "ADD_DINT COUNT, COUNT, ONE\nRET");
  RunApp(big.build());
  fd = Connect(Address(kNet, 2), Address(kNet, 3), port, 2048);
  Bytes m;
  ASSERT_TRUE(RecvAll(fd, 4, &m));
  ASSERT_TRUE(SendAll(fd, Message('S', 'R')));
  // It reads no more: the server's send stalls and gives up; the cycle runs on meanwhile.
  uint32_t before = app->cycles();
  EXPECT_TRUE(side.WaitTrace("S> Client lost", 20s));
  EXPECT_GT(app->cycles(), before + 20);
}

TEST_F(Server, ACodeChangeIsToldOnce) {
  EXPECT_EQ(Join(), Message('?', '0'));
  Q7Red_NotifyCodeChanged(server);
  Bytes m;
  ASSERT_TRUE(SendAll(fd, Message('S', '0')) && RecvAll(fd, 4, &m));
  EXPECT_EQ(m, Message('?', '3'));
  ASSERT_TRUE(SendAll(fd, Message('S', '0')) && RecvAll(fd, 4, &m));
  EXPECT_EQ(m, Message('?', '0'));
}

// ACTIVERTSWITCH asks for the switch on a rising edge only, only with a standby that runs
// the application, and not in the cycle right after a take-over; GETACTIVERTSTAT shows the
// pair as the server stands before each cycle. Cycles run here, one at a time.
TEST_F(Server, ActiveRtSwitchAsksOnARisingEdgeWithARunningStandbyOnly) {
  PairApp a = MakePairApp();
  ASSERT_TRUE(WriteFile("\\S\\q7.cod", a.image));
  app = std::make_unique<ActiveApp>(server, a.image);
  ASSERT_EQ(app->rc(), 0);
  Q7Red_SetRole(server, 'M');
  Q7Red_SetAppRunning(server, 1);
  app->Prepare();
  // A cycle with input `sw`: the block's output, and no request left behind but its own.
  auto cycle = [&](bool sw) {
    app->SetBool(a.sw, sw);
    app->Step();
    return app->Bool(a.swout);
  };
  EXPECT_EQ(Join(), Message('M', 'R'));
  Bytes m;
  ASSERT_TRUE(SendAll(fd, Message('S', '0')) && RecvAll(fd, 4, &m));
  EXPECT_FALSE(cycle(true));  // the standby does not run the application
  EXPECT_TRUE(app->Bool(a.present) && app->Bool(a.connected) && !app->Bool(a.running));
  EXPECT_FALSE(cycle(false));
  ASSERT_TRUE(SendAll(fd, Message('S', 'R')) && RecvAll(fd, 4, &m));
  ASSERT_TRUE(testwait::until([&] { return cycle(false), app->Bool(a.running); }, 5s));
  EXPECT_TRUE(cycle(true));
  EXPECT_EQ(Q7Red_TakeSwitchRequest(server), 1);
  EXPECT_FALSE(cycle(true));  // held: no second request
  EXPECT_EQ(Q7Red_TakeSwitchRequest(server), 0);
  EXPECT_FALSE(cycle(false));
  // Right after a take-over the swap flag is set: a rising edge is refused.
  Q7Red_SetSwap(server, 1234);
  EXPECT_FALSE(cycle(true));
  EXPECT_EQ(Q7Red_TakeSwitchRequest(server), 0);
  EXPECT_TRUE(app->Bool(a.swap));
  uint32_t estimate = 0;
  {
    std::lock_guard<std::mutex> g(app->mutex());
    std::memcpy(&estimate, Q7DB_GetVarPtrTime(app->db(), a.estimate), 4);
  }
  EXPECT_EQ(estimate, 1234u);
}

// ---- the workstation's redundancy queries ----------------------------------------------------

class Queries : public Server {
 protected:
  void SetUp() override {
    Server::SetUp();
    Q7CsSettings s{};
    s.tcp_port = ws_held.port();  // the listener binds it beside the hold
    s.no_discovery = 1;
    Q7Cs_Open(&cs, &s);
    ws = testwire::tcp_connect(s.tcp_port);
    ASSERT_GE(ws, 0);
  }
  void TearDown() override {
    Close(ws);
    Q7Cs_Close(&cs);
    Server::TearDown();
  }
  // The answer text, "" when none came.
  std::string Ask(const std::string& text) {
    Bytes body(text.begin(), text.end());
    EXPECT_TRUE(SendAll(ws, testwire::mark_frame(128, body)));
    bool served = testwait::until([&] {
      Q7Cs_Poll(&cs);
      int slot = 0;
      bool any = false;
      for (int kind; (kind = Q7Cs_NextRequest(&cs, &slot)) != 0;) {
        if (kind == Q7CS_KIND_REDUNDANCY) Q7Red_AnswerQuery(server, &cs, slot);
        Q7Cs_ReleaseRequest(&cs, slot);
        any = true;
      }
      Q7Cs_Poll(&cs);
      return any;
    }, 5s);
    EXPECT_TRUE(served);
    Bytes head, rest;
    if (!RecvAll(ws, 4, &head, 500ms)) return "";
    EXPECT_EQ(head[0], 'Q');
    EXPECT_EQ(head[1], '7');
    EXPECT_EQ(head[2], 0);
    if (!RecvAll(ws, head[3], &rest)) return "";
    EXPECT_EQ(rest.front(), 128);
    EXPECT_EQ(rest.back(), 0);
    return std::string(rest.begin() + 1, rest.end() - 1);
  }
  testwire::HeldPort ws_held;
  Q7CsServer cs{};
  int ws = -1;
};

TEST_F(Queries, StateAndPassiveRequestAsTheStandbyStands) {
  EXPECT_EQ(Ask("q7red?"), "q7red=S;c=0;");
  EXPECT_EQ(Ask("q7red:PASSIVE"), "FAIL");
  EXPECT_EQ(Q7Red_TakeSwitchRequest(server), 0);
  EXPECT_EQ(Ask("q7red=what"), "");  // other texts: no answer
  Join();
  Bytes m;
  ASSERT_TRUE(SendAll(fd, Message('S', '0')) && RecvAll(fd, 4, &m));
  EXPECT_EQ(Ask("q7red?"), "q7red=S;c=U;");
  ASSERT_TRUE(SendAll(fd, Message('S', 'R')) && RecvAll(fd, 4, &m));
  EXPECT_EQ(Ask("q7red?"), "q7red=S;c=R;");
  EXPECT_EQ(Ask("q7red:PASSIVE"), "q7red=C");
  EXPECT_EQ(Q7Red_TakeSwitchRequest(server), 1);
  EXPECT_EQ(Q7Red_TakeSwitchRequest(server), 0);
}

}  // namespace

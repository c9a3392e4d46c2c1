// The standby client against an active side the test plays from the pair link's layout:
// code synchronisation, the copy built and fed by streams whose every length is checked,
// the last complete snapshot as the only source of a hot take-over, the network-and-clock
// record, the schedule file, and the gateway's own answers and relays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <array>

#include <cstring>
#include <thread>

#include "comm/q7_cs.h"
#include "host/ce_serial.h"
#include "tests/lifecycle/life_support.h"
#include "tests/red/red_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"
#include "tests/red/red_net_clock.h"
#include "tests/support/wire_frames.h"

namespace {

using namespace redtest;
constexpr int kNet = 43;

void PutBE32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// ---- records from the layout -----------------------------------------------------------------

Bytes Piece(uint8_t table, uint32_t offset, const Bytes& data, int32_t n = -1) {
  Bytes r{table};
  PutBE32(r, n < 0 ? uint32_t(data.size()) : uint32_t(n));
  PutBE32(r, offset);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes Dint(int32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes Short(uint8_t type, const Bytes& data) {
  Bytes r{type, uint8_t(data.size()), uint8_t(data.size() >> 8)};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

Bytes CodeInfo(char role, const Bytes& code, uint32_t sched_size = 0, uint16_t sched_crc = 0,
               uint32_t crc_override = 0) {
  Bytes b = Message(role, '1');
  uint32_t crc = code.size() >= 4 ? uint32_t(code[code.size() - 4]) | code[code.size() - 3] << 8 |
                                         code[code.size() - 2] << 16 | uint32_t(code.back()) << 24
                                   : 0xFFFFFFFFu;
  PutBE32(b, crc_override ? crc_override : crc);
  PutBE32(b, uint32_t(code.size()));
  b.resize(512, 0);
  b[12] = 1;  // mirroring: COM7 for 3 s, opened 9600,E,8,1
  b[13] = 7;
  b[14] = 3;
  size_t com7 = 45 + 4 * 6;
  b[com7] = 6;
  b[com7 + 1] = 2;
  b[com7 + 2] = 8;
  b[com7 + 3] = 1;
  b[205] = uint8_t(sched_size >> 24);
  b[206] = uint8_t(sched_size >> 16);
  b[207] = uint8_t(sched_size >> 8);
  b[208] = uint8_t(sched_size);
  b[209] = uint8_t(sched_crc);
  b[210] = uint8_t(sched_crc >> 8);
  return b;
}

// ---- the active side played by the test ------------------------------------------------------

class Client : public ::testing::Test {
 public:
  void SetUp() override {
    InstallKernel();
    port = held.port();  // the test's listener and the standby's server bind it beside the hold
    app = MakePairApp();
    layout = std::make_unique<BuiltApp>(app.image, false);
    ASSERT_EQ(layout->rc(), 0);
    side = std::make_unique<Side>();
    side->Init(Side::Settings("B", kNet, 2, 3, 11, 0, port, alive_held.port(), "COM6:38400,N,8,1"));
    side->alive_held = &alive_held;
    listener = Listen(Address(kNet, 3), port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(WriteFile("\\B\\q7.cod", app.image));
  }
  void TearDown() override {
    side.reset();
    Close(fd);
    Close(listener);
    fd = listener = -1;
  }
  // The standby connects; the first status message.
  void Begin(char state = 'R') {
    side->Start();
    fd = Accept(listener, 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Message('M', state)));
  }
  Bytes Recv(size_t n, std::chrono::milliseconds t = 10s) {
    Bytes b;
    EXPECT_TRUE(RecvAll(fd, n, &b, t)) << n;
    return b;
  }
  // Code synchronisation with equal code, then "{MR}": the copy is built ("{SR}").
  void UpToTheCopy(uint32_t sched_size = 0, uint16_t sched_crc = 0) {
    Begin();
    ASSERT_EQ(Recv(4), Message('S', '1'));
    ASSERT_TRUE(SendAll(fd, CodeInfo('M', app.image, sched_size, sched_crc)));
    ASSERT_EQ(Recv(4), Message('S', '0'));
    ASSERT_TRUE(SendAll(fd, Message('M', 'R')));
    ASSERT_EQ(Recv(4), Message('S', 'R'));
  }
  // A stream; the standby's status block when it took the stream whole ("" when it did not).
  Bytes Stream(const Bytes& records) {
    EXPECT_TRUE(SendAll(fd, Cat({Message('M', 'D'), records})));
    Bytes block;
    if (!RecvAll(fd, 256, &block, 5s)) return {};
    return block;
  }
  bool Called(const std::string& call) {
    return testwait::until([&] {
      for (const std::string& c : side->Calls())
        if (c == call) return true;
      return false;
    }, 20s, 5ms);
  }
  uint32_t CountOffset() const { return uint32_t(app.count) * 4; }

  TempRoot root;
  PairApp app;
  std::unique_ptr<BuiltApp> layout;
  testwire::HeldPort held, alive_held{testwire::PortKind::kUdp};
  std::unique_ptr<Side> side;
  uint16_t port = 0;
  int listener = -1, fd = -1;
};

TEST_F(Client, EqualCodeIsNotTransferredOtherCodeIsAndDamagedCodeIsNotKept) {
  Begin('0');
  ASSERT_EQ(Recv(4), Message('S', '1'));
  ASSERT_TRUE(SendAll(fd, CodeInfo('M', app.image)));
  EXPECT_EQ(Recv(4), Message('S', '0'));  // no "{S2}"
  EXPECT_TRUE(side->WaitTrace("C> App code is up to date"));
  // The mirrored port and its line settings are taken from the block.
  uint8_t mirroring = 0;
  Q7RedMirror list[Q7RED_MIRRORS];
  q7red_get_mirrors(&side->ctx, &mirroring, list);
  EXPECT_EQ(mirroring, 1);
  EXPECT_EQ(list[0].com, 7);
  EXPECT_EQ(list[0].timeout_s, 3);
  EXPECT_EQ(side->ctx.line[7].baud, 6);

  // A code change: the copy goes and the code is synchronised again, now with other code.
  PairApp other = MakePairApp("OTHER");
  ASSERT_TRUE(SendAll(fd, Message('M', '3')));
  ASSERT_EQ(Recv(4), Message('S', '1'));
  ASSERT_TRUE(SendAll(fd, CodeInfo('M', other.image)));
  ASSERT_EQ(Recv(4), Message('S', '2'));
  ASSERT_TRUE(SendAll(fd, other.image));
  EXPECT_EQ(Recv(4), Message('S', '0'));
  EXPECT_TRUE(side->WaitTrace("C> App code loaded from master"));
  EXPECT_EQ(ReadFile("\\B\\q7.cod"), other.image);

  // Code whose CRC is not the announced one is not kept.
  ASSERT_TRUE(SendAll(fd, Message('M', '3')));
  ASSERT_EQ(Recv(4), Message('S', '1'));
  ASSERT_TRUE(SendAll(fd, CodeInfo('M', app.image, 0, 0, 0x12345678)));
  ASSERT_EQ(Recv(4), Message('S', '2'));
  ASSERT_TRUE(SendAll(fd, app.image));
  EXPECT_EQ(Recv(4), Message('S', '0'));
  EXPECT_TRUE(side->WaitReport("fails its check"));
  EXPECT_EQ(ReadFile("\\B\\q7.cod"), other.image);
}

// Every length is checked before use: a stream that breaks the format ends the session, and
// nothing of it reaches the copy.
TEST_F(Client, StreamsThatBreakTheFormatEndTheSession) {
  struct Case {
    const char* what;
    std::function<Bytes(Client&)> records;
    const char* why;  // the trace's reason; null: the stream is whole
  } cases[] = {
      {"a piece of 1441 bytes", [](Client& t) { return Cat({Piece(8, 0, Bytes(1441, 1)), NoLan()}); },
       "a table piece of a bad size"},
      {"a piece of size 0", [](Client& t) { return Cat({Piece(8, 0, {}), NoLan()}); },
       "a table piece of a bad size"},
      {"a piece past its table",
       [](Client& t) {
         uint32_t at = 0, n = q7red_exchanged_size(t.layout->db(), 8, &at);
         return Cat({Piece(8, n - 2, Bytes(4, 9)), NoLan()});
       },
       "a table piece outside the exchanged tables"},
      {"an offset that wraps", [](Client& t) { return Cat({Piece(8, 0xFFFFFFFE, Bytes(4, 9)), NoLan()}); },
       "a table piece outside the exchanged tables"},
      {"a table not exchanged", [](Client& t) { return Cat({Piece(19, 0, Bytes(4, 9)), NoLan()}); },
       "a table piece outside the exchanged tables"},
      {"retain block 140", [](Client& t) { return Cat({Bytes{254, 140}, Bytes(400, 0), NoLan()}); },
       "a retain block number above 139"},
      {"one retain block sent more often than there are blocks",
       [](Client& t) {
         Bytes all;
         for (int k = 0; k < 141; ++k) all = Cat({all, Bytes{254, 3}, Bytes(400, 0)});
         return Cat({all, NoLan()});
       },
       "more retain blocks than retain storage has"},
      {"one piece sent again until it outgrows the database",
       [](Client& t) {
         // Each staged piece takes its 4 bytes and a 9-byte head.
         const Bytes piece = Piece(8, t.CountOffset(), Dint(5));
         Bytes all;
         for (uint64_t staged = 0; staged <= 2 * uint64_t(Q7DB_GetSize(t.layout->db())); staged += 13)
           all.insert(all.end(), piece.begin(), piece.end());
         return Cat({all, NoLan()});
       },
       "a table piece outside the exchanged tables"},
      {"a record of 1421 bytes", [](Client& t) { return Cat({Short(77, Bytes(1421, 0)), NoLan()}); },
       "a record longer than 1420 bytes"},
      {"an unknown record is skipped",
       [](Client& t) { return Cat({Short(77, Bytes(20, 0)), Piece(8, t.CountOffset(), Dint(5)), NoLan()}); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Made before the copy begins: the standby ends a session that is silent for a second,
    // and the longest of these streams takes about that long to make on a loaded machine.
    const Bytes records = c.records(*this);
    UpToTheCopy();
    if (c.why) {
      // The standby may end the session before the whole stream is sent: the send's end
      // is no result here, only the standby's reason and what it did next.
      (void)SendAll(fd, Cat({Message('M', 'D'), records}));
      Bytes block;
      EXPECT_FALSE(RecvAll(fd, 256, &block, 5s));
      EXPECT_TRUE(side->WaitTrace(std::string("C> Data stream broken: ") + c.why))
          << ::testing::PrintToString(side->Traces());
      EXPECT_TRUE(Called("cold_start"));  // no complete copy: no hot take-over
    } else {
      Bytes block = Stream(records);
      ASSERT_EQ(block.size(), 256u);
      EXPECT_EQ(Bytes(block.begin(), block.begin() + 4), Message('S', 'R'));
      EXPECT_EQ(side->ctx.client->data_received, 1);
    }
  }
}

TEST_F(Client, AHotTakeOverUsesOnlyTheLastCompleteSnapshot) {
  int32_t taken = 0;
  side->on_take_over = [&](Q7Database* db, const Q7CodeImage*) {
    std::memcpy(&taken, Q7DB_GetVarPtr32(db, app.count), 4);
    return 1;  // refused here: the layer then starts the stored application
  };
  UpToTheCopy();
  ASSERT_EQ(Stream(Cat({Piece(8, CountOffset(), Dint(111)), NoLan()})).size(), 256u);
  // The next stream changes COUNT but breaks off before its closing record.
  ASSERT_TRUE(SendAll(fd, Cat({Message('M', 'D'), Piece(8, CountOffset(), Dint(222))})));
  Close(fd);
  fd = -1;
  ASSERT_TRUE(Called("take_over"));
  EXPECT_EQ(taken, 111);
  EXPECT_TRUE(side->Reported("Hot restart after redundant partner failure."));
  EXPECT_TRUE(Called("cold_start"));
  // The controller turned active and took the shared address's steps.
  EXPECT_EQ(side->ctx.alive->active, 1);
}

TEST_F(Client, NetworkAndClockRecord) {
  UpToTheCopy();
  // The first record in a role: the carried address becomes the partner address and LAN1's.
  ASSERT_EQ(Stream(NetClock({10, 1, 2, 11}, {255, 255, 255, 0}, {10, 1, 2, 1},
                            {2024, 5, 10, 12, 0, 3})).size(), 256u);
  EXPECT_EQ(q7red_partner(&side->ctx), inet_addr("10.1.2.11"));
  std::vector<std::string> lan = side->Calls();
  EXPECT_EQ(std::vector<std::string>(lan.begin(), lan.begin() + 3),
            (std::vector<std::string>{"set_ip 1 10.1.2.11 255.255.255.0 0 10.1.2.1", "power 1 on",
                                      "rebind 1"}));
  EXPECT_EQ(lan.back(), "set_time 2024-05-10 12:00:03.500");  // 3 s off: set, ms kept
  // Later records leave LAN1 alone; the clock is set only for more than 2 s or another date,
  // and only within the day's safe part.
  struct { NetClockTime c; bool set; } cases[] = {
      {{2024, 5, 10, 12, 0, 5}, false}, {{2024, 5, 10, 12, 0, 6}, true},
      {{2024, 5, 11, 12, 0, 3}, true},  {{2024, 5, 10, 23, 59, 50}, false},
      {{2024, 5, 10, 0, 0, 10}, false}, {{1999, 5, 10, 12, 0, 0}, false},
      {{2024, 13, 10, 12, 0, 0}, false}, {{2024, 5, 10, 12, 30, 0}, true}};
  for (auto& k : cases) {
    size_t before = side->Calls().size();
    ASSERT_EQ(Stream(NetClock({10, 1, 2, 11}, {255, 255, 255, 0}, {10, 1, 2, 1}, k.c)).size(), 256u);
    EXPECT_EQ(side->Calls().size(), before + (k.set ? 1 : 0)) << int(k.c.hour) << ":" << int(k.c.second);
  }
}

TEST_F(Client, LanSettingsAreCheckedAndAllOnesKeepsLan1Off) {
  struct Case {
    std::array<uint8_t, 4> address, mask, gateway;
    std::vector<std::string> calls;
  } cases[] = {
      {{255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 0},
       {"set_ip 1 218.1.2.115 255.255.255.0 0 -", "power 1 off", "rebind 1"}},
      {{10, 1, 2, 11}, {255, 255, 255, 0}, {255, 255, 255, 255},
       {"set_ip 1 10.1.2.11 255.255.255.0 0 0.0.0.0", "power 1 on", "rebind 1"}},
      {{10, 1, 2, 11}, {255, 0, 255, 0}, {0, 0, 0, 0}, {}},     // a mask with a hole
      {{10, 1, 2, 255}, {255, 255, 255, 0}, {0, 0, 0, 0}, {}},  // the network's broadcast
      {{224, 0, 0, 5}, {255, 255, 255, 0}, {0, 0, 0, 0}, {}},   // not a host address
      {{10, 1, 2, 11}, {255, 255, 255, 0}, {10, 9, 9, 1}, {}},  // a gateway elsewhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.address[0]));
    TearDown();
    SetUp();
    UpToTheCopy();
    ASSERT_EQ(Stream(NetClock(c.address, c.mask, c.gateway)).size(), 256u);
    EXPECT_EQ(side->Calls(), c.calls);
    EXPECT_EQ(side->Reported("are not usable"), c.calls.empty());
  }
}

TEST_F(Client, ScheduleFileGoesToTheInstalledPathAndClearsTheDifference) {
  side->schedule = Bytes{'o', 'l', 'd'};
  UpToTheCopy(5000, 0x1234);  // the active side has another schedule file
  Bytes file(3000, 'n');
  Bytes start{252, 6, 9};
  for (char ch : std::string("..\\..\\evil.txt.")) start.push_back(uint8_t(ch));
  Bytes block = Stream(Cat({start, Short(251, Bytes(file.begin(), file.begin() + 1340)),
                            Short(251, Bytes(file.begin() + 1340, file.begin() + 2680)),
                            Short(251, Bytes(file.begin() + 2680, file.end())), Bytes{250}, NoLan()}));
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[7], 0);  // the same file now
  std::lock_guard<std::mutex> g(side->lock);
  ASSERT_EQ(side->installed.size(), 1u);
  EXPECT_EQ(side->installed[0], file);
}

// The active side's schedule file is the standby's when its size and chained CRC are; the
// CRC travels low byte first, so the same two bytes swapped are another file.
TEST_F(Client, TheScheduleFileDiffersOnlyWhenItsSizeOrCrcDoes) {
  const Bytes mine(2500, 's');
  const uint16_t crc = ChainedCrc(mine);
  ASSERT_NE(uint8_t(crc), uint8_t(crc >> 8));
  struct Case {
    const char* what;
    uint32_t size;
    uint16_t crc;
    uint8_t differs;
  } cases[] = {
      {"the same file", 2500, crc, 0},
      {"the CRC's bytes swapped", 2500, uint16_t(crc << 8 | crc >> 8), 1},
      {"one byte longer", 2501, crc, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    side->schedule = mine;
    UpToTheCopy(c.size, c.crc);
    Bytes block = Stream(NoLan());
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(block[7], c.differs);
  }
}

TEST_F(Client, AnActiveSideWithoutAScheduleFileNeverAsksForOne) {
  side->schedule = Bytes{'m', 'i', 'n', 'e'};
  UpToTheCopy(0, 0);
  Bytes block = Stream(NoLan());
  ASSERT_EQ(block.size(), 256u);
  EXPECT_EQ(block[4], 1);  // LAN1 up
  EXPECT_EQ(block[7], 0);
}

TEST_F(Client, RetainPagesAndFlagWordReachRetainStorageAtTheClosingRecordOnly) {
  UpToTheCopy();
  Bytes flag{253, 0xD2, 0x02, 0x96, 0x49};
  ASSERT_TRUE(SendAll(fd, Cat({Message('M', 'D'), Bytes{254, 3}, Bytes(400, 0x33), flag})));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> g(side->lock);
    EXPECT_TRUE(side->retain_written.empty());
  }
  ASSERT_TRUE(SendAll(fd, NoLan()));
  Bytes block;
  ASSERT_TRUE(RecvAll(fd, 256, &block));
  std::lock_guard<std::mutex> g(side->lock);
  ASSERT_EQ(side->retain_written.size(), 1u);
  EXPECT_EQ(side->retain_written[0].first, 3);
  EXPECT_EQ(side->flags_written, (std::vector<uint32_t>{0x499602D2}));
}

}  // namespace

// An active side that stops talking (or reading) never holds the standby: the session ends
// after the receive time-out, and without a complete copy the stored application starts.
TEST_F(Client, AnActiveSideThatFallsSilentEndsTheSession) {
  UpToTheCopy();
  EXPECT_TRUE(side->WaitTrace("C> connection lost on timeout"));
  EXPECT_TRUE(Called("cold_start"));
  std::vector<std::string> calls = side->Calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "take_over"), calls.end());
}

// ---- the gateway -----------------------------------------------------------------------------

// A standby that hears the active side on its serial line (heartbeats from the test) relays
// the workstation requests that reach it, answering a few itself.
class Gateway : public Client {
 public:
  void SetUp() override {
    Client::SetUp();
    app = MakePairApp("GATEWAY", 0, 0x5EED1234);  // with a code identifier
    ASSERT_TRUE(WriteFile("\\B\\q7.cod", app.image));
    ASSERT_FALSE(pty.path.empty());
    ASSERT_EQ(ce_serial_map_port(6, pty.path.c_str()), 0);
    beating = true;
    beats = std::thread([this] {
      while (beating) {
        (void)!::write(pty.master, "M:", 2);
        char answers[64];
        while (::read(pty.master, answers, sizeof answers) > 0) {
        }
        std::this_thread::sleep_for(40ms);
      }
    });
    Q7CsSettings s{};
    s.tcp_port = ws_held.port();  // the listeners bind them beside the holds
    s.no_discovery = 1;
    Q7Cs_Open(&cs, &s);
    ws_port = s.tcp_port;
    active_ws = Listen(Address(kNet, 3), gw_port = gw_held.port());
    ASSERT_GE(active_ws, 0);
    side->ctx.cs = &cs;
    side->ctx.settings.gateway_port = gw_port;
  }
  void TearDown() override {
    side.reset();  // the gateway thread ends before its server goes
    beating = false;
    if (beats.joinable()) beats.join();
    Close(ws);
    Close(relayed);
    Close(active_ws);
    Q7Cs_Close(&cs);
    ce_serial_map_port(6, nullptr);
    Client::TearDown();
  }
  Bytes Ask(uint8_t kind, const Bytes& body, size_t answer) {
    Bytes out;
    EXPECT_TRUE(SendAll(ws, testwire::mark_frame(kind, body)));
    EXPECT_TRUE(RecvAll(ws, answer, &out, 15s)) << int(kind);
    return out;
  }

  testpty::Pty pty;
  std::atomic<bool> beating{false};
  std::thread beats;
  Q7CsServer cs{};
  testwire::HeldPort ws_held, gw_held;
  uint16_t ws_port = 0, gw_port = 0;
  int active_ws = -1, relayed = -1, ws = -1;
};

TEST_F(Gateway, AnswersItsOwnAndRelaysTheRestToTheActiveSide) {
  UpToTheCopy();
  relayed = Accept(active_ws, 20s);  // the gateway's connection to the active side
  ASSERT_GE(relayed, 0);
  ws = testwire::tcp_connect(ws_port);
  ASSERT_GE(ws, 0);
  uint32_t id = 0;
  {
    Q7CodeImage image{app.image.data(), uint32_t(app.image.size())};
    id = Q7Code_GetCheckValue(&image);
  }
  ASSERT_NE(id, 0u);
  // Request type 1 with a code identifier: 255 when the copy's differs, else 0.
  auto ping = [&](uint32_t asked) {
    Bytes body{9, 1, 0, 4};
    PutBE32(body, asked);
    return Ask(1, body, 11);
  };
  EXPECT_EQ(ping(id), (Bytes{'Q', '7', 0, 7, 1, 9, 0, 0, 2, 0, 0}));
  EXPECT_EQ(ping(id ^ 1), (Bytes{'Q', '7', 0, 7, 1, 9, 255, 0, 2, 0, 0}));
  // Subscriptions (types 4..7) are refused here; the redundancy query says "client".
  EXPECT_EQ(Ask(1, Bytes{3, 5, 0, 0}, 9), (Bytes{'Q', '7', 0, 5, 1, 3, 255, 0, 0}));
  Bytes q = Ask(128, Bytes{'q', '7', 'r', 'e', 'd', '?'}, 14);
  EXPECT_EQ(std::string(q.begin() + 5, q.end() - 1), "q7red=C;");
  // Anything else goes to the active side as it stands; its answer comes back, a status read
  // marked as passing through the standby.
  Bytes request = testwire::mark_frame(1, Bytes{4, 2, 0, 1, 7});
  EXPECT_TRUE(SendAll(ws, request));
  Bytes got;
  ASSERT_TRUE(RecvAll(relayed, request.size(), &got));
  EXPECT_EQ(got, request);
  Bytes answer{'Q', '7', 0, 12, 1, 4, 0, 0, 8, 0, 2, 0, 0, 0x01, 0, 0};
  ASSERT_TRUE(SendAll(relayed, answer));
  answer[13] |= 0x08;
  ASSERT_TRUE(RecvAll(ws, answer.size(), &got, 15s));
  EXPECT_EQ(got, answer);
  // The active side's workstation port gone: status 1.
  Close(relayed);
  Close(active_ws);
  relayed = active_ws = -1;
  EXPECT_EQ(Ask(1, Bytes{4, 2, 0, 0}, 7), testwire::status_frame(1, 1));
}

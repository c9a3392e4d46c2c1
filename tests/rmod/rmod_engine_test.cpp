// The poll engine against simulated module buses: tables from port records, framing,
// quiet times and reply windows by baud rate, supervision, failures, relinks and bad replies.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/os/drv_cycle_flags.h"
#include "core/os/q7_driver_files.h"
#include "tests/rmod/rmod_rig.h"

namespace {

// An output command with its digits, as an output block registers it.
RmodTemplate Output(const char* digits) { return RmodTemplate().command('@', digits, '>', 2); }
// A read of a module's data (four characters of room).
RmodTemplate ReadData() { return RmodTemplate().command('@', "", '>', 6); }

int Count(const std::vector<std::string>& heard, const std::string& request) {
  return int(std::count(heard.begin(), heard.end(), request));
}

class RmodEngine : public RmodRig {
 protected:
  void SetUp() override {
    RmodRig::SetUp();
    Build();
  }
  // One entry registered on the first cycle and enabled.
  RmodEntry Entry(int port, int address, const RmodTemplate& t, uint8_t flags = 1,
                  int32_t kind = 4953, uint16_t reserved = 16) {
    owners_.push_back(std::make_unique<uint8_t>(RMOD_NO_ENTRY));
    uint8_t* owner = owners_.back().get();
    RmodEntry e;
    FirstCycle([&] { e = Register(port, address, kind, flags, t, reserved, owner, owner); });
    if (e.valid()) e.set_enable(true);
    return e;
  }
  std::vector<std::unique_ptr<uint8_t>> owners_;
};

TEST_F(RmodEngine, PortRecordsBecomeTablesWithTheirSettingsClamped) {
  Bus(1, "baud = 9600\naddr1 = 4953\n");
  Bus(2, "baud = 115200\naddr1 = 4953\n");
  ASSERT_EQ(Table({1, 300, 1, 2000, 7, -5}), 1);
  ASSERT_EQ(Table({2, 115200, 0, 30000, 0, 5000}), 1);
  EXPECT_EQ(Table({1, 9600}), 0) << "a second record for the same port";
  EXPECT_EQ(Table({0, 9600}), 0);
  EXPECT_EQ(Table({38, 9600}), 0);
  PollTable* a = TableOf(1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->baud, 9600);
  EXPECT_EQ(a->watchdog_ms, 3000);
  EXPECT_EQ(a->gap_ms, 0);
  EXPECT_EQ(a->checksum_on, 1);
  EXPECT_STREQ(a->settings, "COM1:9600,N,8,1");
  PollTable* b = TableOf(2);
  EXPECT_EQ(b->watchdog_ms, 25500);
  EXPECT_EQ(b->gap_ms, 1000);
  EXPECT_EQ(b->checksum_on, 0);
  for (int port = 3; port <= 16; ++port) EXPECT_EQ(Table({port, 9600}), 1) << port;
  EXPECT_EQ(Table({20, 9600}), 0) << "a 17th port";
  EXPECT_EQ(rmod_port_open(1), 0) << "opened by the engine's first call";
  Entry(1, 1, Output("00"));
  testing::internal::CaptureStderr();
  Step();
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rmod_port_open(1), 1);
  EXPECT_EQ(rmod_port_open(2), 1);
  EXPECT_EQ(a->reply_timeout_ms, 120) << "300 baud is taken as 9600";
  EXPECT_EQ(b->watchdog_ms, 6000) << "the broadcast period of a port without host watchdog";
  // Ports without a device stay idle, each said once.
  EXPECT_EQ(rmod_port_open(3), 0);
  EXPECT_EQ(TableOf(3)->state, RMOD_IDLE);
  EXPECT_NE(said.find("COM3:9600,N,8,1 could not be opened"), std::string::npos) << said;
  EXPECT_NE(said.find("COM16:9600,N,8,1 could not be opened"), std::string::npos) << said;
}

// A port that cannot open stays idle: its blocks' entries never become OK, nothing is sent
// and the open is not tried again in the run.
TEST_F(RmodEngine, APortThatCannotOpenStaysIdle) {
  RmodBusDevice& bus = Bus(4, "addr1 = 4953\n");
  bus.set_absent(true);
  ASSERT_EQ(Table({4, 9600}), 1);
  RmodEntry e = Entry(4, 1, Output("00"));
  testing::internal::CaptureStderr();
  Step();
  testing::internal::GetCapturedStderr();
  bus.set_absent(false);
  for (int i = 0; i < 100; ++i) Step();
  EXPECT_EQ(rmod_port_open(4), 0);
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(e.polled());
  EXPECT_EQ(bus.bytes_heard(), 0u);
}

// Requests are the first character, the address digits, the command and a carriage return,
// with the checksum before the carriage return when the port has it on; so are the engine's
// own commands and the host-alive broadcast.
TEST_F(RmodEngine, RequestsAreFramedWithAndWithoutChecksum) {
  struct Case {
    int32_t checksum;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {"@1F1005", "~1F0", "~**"}},
      {1, {"@1F10057D", "~1F025", "~**D2"}},
  };
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checksum);
    Bus(port, "baud = 9600\nchecksum = " + std::to_string(c.checksum) + "\naddr31 = 4953\n");
    ASSERT_EQ(Table({port, 9600, 0, 3000, c.checksum}), 1);
    RmodEntry e = Entry(port, 31, Output("1005"));
    ASSERT_TRUE(StepUntil([&] { return e.ok(); }, 3000));
    ASSERT_TRUE(StepUntil(
        [&] { return State(port).find("bus.broadcasts = 1") != std::string::npos; }, 3000));
    std::vector<std::string> heard = Heard(port);
    for (const std::string& r : c.expected) EXPECT_GE(Count(heard, r), 1) << r;
    EXPECT_NE(State(port).find("addr31.do = 0x1005"), std::string::npos) << State(port);
    EXPECT_NE(State(port).find("bus.refused = 0"), std::string::npos) << State(port);
    ++port;
  }
}

// The quiet time after an exchange holds the next request back; the reply windows of the
// engine's own commands grow with the time the line takes, so that a 1200-baud module's
// status and watchdog replies are taken.
TEST_F(RmodEngine, QuietTimesAndReplyWindowsFollowTheSettings) {
  for (int32_t gap : {0, 60}) {
    SCOPED_TRACE(gap);
    rmod_reset_tables();
    Bus(1, "baud = 19200\naddr1 = 4953\naddr2 = 4953\n");
    ASSERT_EQ(Table({1, 19200, 0, 3000, 0, gap}), 1);
    Entry(1, 1, Output("0000"));
    Entry(1, 2, Output("0000"));
    Heard(1);
    std::vector<uint32_t> at;
    for (int i = 0; i < 200 && at.size() < 6; ++i) {
      Step();
      for (const std::string& r : Heard(1))
        if (r[0] == '@') at.push_back(now_);
    }
    ASSERT_GE(at.size(), 6u);
    for (size_t i = 1; i < at.size(); ++i) {
      if (gap) EXPECT_GE(at[i] - at[i - 1], uint32_t(gap)) << i;
      else EXPECT_LT(at[i] - at[i - 1], 20u) << i;
    }
  }

  rmod_reset_tables();
  Bus(1, "baud = 1200\naddr1 = 4953 wdt=off tripped=1\n");
  ASSERT_EQ(Table({1, 1200, 1, 3000}), 1);
  RmodEntry e = Entry(1, 1, Output("0000"));
  ASSERT_TRUE(StepUntil([&] { return State(1).find("watchdog = on 3000 ms") != std::string::npos; },
                        20000))
      << State(1);
  ASSERT_TRUE(StepUntil([&] { return State(1).find("tripped = 0") != std::string::npos; }, 20000));
  EXPECT_TRUE(StepUntil([&] { return e.ok(); }, 5000));
  std::vector<std::string> heard = Heard(1);

  EXPECT_EQ(Count(heard, "~011"), 1) << "the status read and its reset";
  EXPECT_EQ(Count(heard, "~01311E"), 1);
}

// Supervision: the watchdog sweep sets a module whose host watchdog is off; a module whose
// watchdog tripped (no broadcast within its time-out) refuses outputs until the status sweep
// resets it, exactly once; modules outside the sweeps get no supervision requests.
TEST_F(RmodEngine, HostWatchdogTripsAndRecovers) {
  Bus(1, "baud = 9600\naddr1 = 4953\naddr2 = 4526 di=0x1234\n");
  ASSERT_EQ(Table({1, 9600, 1, 3000}), 1);
  RmodEntry out = Entry(1, 1, Output("1005"));
  RmodEntry in = Entry(1, 2, ReadData(), 0, 4526, 12);
  ASSERT_TRUE(StepUntil(
      [&] { return State(1).find("addr1.watchdog = on 3000 ms") != std::string::npos; }, 20000));
  ASSERT_TRUE(StepUntil([&] { return out.ok() && in.ok(); }, 3000));
  std::vector<std::string> heard = Heard(1);
  EXPECT_EQ(Count(heard, "~012"), 1);
  EXPECT_EQ(Count(heard, "~01311E"), 1);
  for (const std::string& r : heard) EXPECT_NE(r.substr(0, 3), "~02") << "not in the sweeps";

  // Broadcasts every quarter of the watchdog time keep the module's watchdog from tripping.
  StepUntil([] { return false; }, 6000);
  heard = Heard(1);
  int broadcasts = Count(heard, "~**");
  EXPECT_GE(broadcasts, 7) << "about every 750 ms over 6 s";
  EXPECT_LE(broadcasts, 9);
  EXPECT_NE(State(1).find("addr1.tripped = 0"), std::string::npos);
  EXPECT_EQ(Count(heard, "~01311E"), 0) << "set once, then only read";

  // The engine stops for 3.5 s: the module trips and drops its outputs.
  Step(3500);
  ASSERT_TRUE(StepUntil([&] { return !out.ok(); }, 300)) << "three refused passes: not OK";
  EXPECT_NE(State(1).find("addr1.do = 0x0000"), std::string::npos) << State(1);
  EXPECT_TRUE(in.ok()) << "the input module keeps answering";
  ASSERT_TRUE(StepUntil([&] { return out.ok(); }, 8000)) << State(1);
  heard = Heard(1);
  EXPECT_EQ(Count(heard, "~011"), 1) << "one status reset for the tripped module";
  EXPECT_NE(State(1).find("addr1.do = 0x1005"), std::string::npos);
  EXPECT_NE(State(1).find("addr1.tripped = 0"), std::string::npos);
}

// What a supervision reply says is acted on only when the reply is one: its first character
// '!'; a tripped status is reset, and a watchdog that is off, or on with another time-out,
// is set (the enable digit counts as much as the time-out).
TEST_F(RmodEngine, SupervisionRepliesAreJudgedBeforeTheyAreActedOn) {
  struct Case {
    const char* what;
    const char* status;    // the module's reply to ~AA0
    const char* watchdog;  // ... and to ~AA2
    bool reset, set;       // ~AA1 and ~AA311E follow
  };
  const Case cases[] = {
      {"all well", "!0100", "!0111E", false, false},
      {"tripped", "!0104", "!0111E", true, false},
      {"tripped, but '>' first", ">0104", "!0111E", false, false},
      {"watchdog off at the right time-out", "!0100", "!0101E", false, true},
      {"watchdog on at another time-out", "!0100", "!01114", false, true},
      {"watchdog off, but '>' first", "!0100", ">0101E", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rmod_reset_tables();
    RmodBusDevice& bus = Bus(1, "baud = 115200\n");
    ScriptModule* m = AttachScript(bus, 1);
    bus.with_bus([&](RmodBus&) {
      m->replies = {{"@1005", ">"}, {"~0", c.status}, {"~2", c.watchdog}};
      return 0;
    });
    ASSERT_EQ(Table({1, 115200, 1, 3000}), 1);
    Entry(1, 1, Output("1005"));
    StepUntil([] { return false; }, 500);  // both sweeps, due when the port opens
    std::vector<std::string> heard = Heard(1);
    EXPECT_TRUE(Has(heard, "~010"));
    EXPECT_TRUE(Has(heard, "~012"));
    EXPECT_EQ(Has(heard, "~011"), c.reset);
    EXPECT_EQ(Has(heard, "~01311E"), c.set);
  }
}

TEST_F(RmodEngine, WithoutHostWatchdogTheBroadcastGoesOutEvery1500ms) {
  Bus(1, "baud = 9600\naddr1 = 4953\n");
  ASSERT_EQ(Table({1, 9600, 0, 3000}), 1);
  Entry(1, 1, Output("0000"));
  StepUntil([] { return false; }, 12000);
  std::vector<std::string> heard = Heard(1);
  EXPECT_GE(Count(heard, "~**"), 7);
  EXPECT_LE(Count(heard, "~**"), 9);
  EXPECT_EQ(Count(heard, "~012"), 0);
  EXPECT_GE(Count(heard, "~010"), 2) << "the status sweep every 5.5 s";
}

// A module that stops answering: OK goes after three failed passes; the entry is then
// retried in every 28th sweep with fewer than 5 entries, every 23rd with 5..9, every 18th
// with 10..19 and every 8th with 20 or more, each time with its configuration read again.
TEST_F(RmodEngine, ASilentModuleIsRetriedInTheRhythmOfItsTable) {
  struct Case {
    int entries;
    int every;
  };
  for (const Case& c : {Case{2, 28}, Case{5, 23}, Case{10, 18}, Case{20, 8}}) {
    SCOPED_TRACE(c.entries);
    rmod_reset_tables();
    std::string config = "baud = 115200\naddr1 = 4592\n";
    for (int a = 2; a <= c.entries; ++a) config += "addr" + std::to_string(a) + " = 4953\n";
    Bus(1, config);
    ASSERT_EQ(Table({1, 115200}), 1);
    // Kind 4462 reads the module's configuration ($AA2) before its first command.
    RmodEntry silent = Entry(1, 1, ReadData(), 0, 4462);
    for (int a = 2; a <= c.entries; ++a) Entry(1, a, Output("0000"), 0);
    ASSERT_TRUE(StepUntil([&] { return silent.ok(); }, 2000));
    Key(1, "addr1.fault", "silent");
    ASSERT_TRUE(StepUntil([&] { return !silent.ok(); }, 5000));
    Heard(1);
    // Sweeps counted by the last entry's command; the silent module's retries by sweep.
    char last_req[8];
    std::snprintf(last_req, sizeof last_req, "@%02X0000", c.entries);
    std::vector<int> retried_in;
    int sweep = 0;
    while (retried_in.size() < 3 && sweep < 4 * c.every) {
      Step();
      for (const std::string& r : Heard(1)) {
        if (r == last_req) ++sweep;
        if (r == "$012") retried_in.push_back(sweep);
      }
    }
    ASSERT_EQ(retried_in.size(), 3u);
    EXPECT_EQ(retried_in[1] - retried_in[0], c.every);
    EXPECT_EQ(retried_in[2] - retried_in[1], c.every);
    Key(1, "addr1.fault", "none");
    EXPECT_TRUE(StepUntil([&] { return silent.ok(); }, 60000)) << "back after a retry";
  }
}

// A relink with fewer entries: the sweeps begin again at the first entry, and nothing is sent
// to the entries that are gone.
TEST_F(RmodEngine, ARelinkWithFewerEntriesResetsTheIndexes) {
  Bus(1, "baud = 115200\naddr1 = 4953\naddr2 = 4953\naddr3 = 4953\naddr4 = 4953\n");
  ASSERT_EQ(Table({1, 115200, 1, 3000}), 1);
  for (int a = 1; a <= 4; ++a) Entry(1, a, Output("0000"));
  PollTable* t = TableOf(1);
  ASSERT_TRUE(StepUntil([&] { return t->status_index == 3 || t->watchdog_index == 3; }, 20000));
  uint8_t index = RMOD_NO_ENTRY, owner;
  RmodEntry e;
  rmod_relink();
  RelinkCycle([&] { e = Register(1, 1, 4953, 1, Output("0000"), 16, &index, &owner); });
  ASSERT_TRUE(e.valid());
  e.set_enable(true);
  Heard(1);
  StepUntil([] { return false; }, 10000);  // past a status and a watchdog sweep
  for (const std::string& r : Heard(1)) {
    EXPECT_TRUE(r.substr(1, 2) == "01" || r == "~**") << r;
    EXPECT_LT(t->status_index, 1);
    EXPECT_LT(t->watchdog_index, 1);
  }
  EXPECT_TRUE(e.ok());
}

// Bad replies from module 1 (too long, in pieces too slow to finish in the reply wait, late
// into module 2's window, a wrong first character, a wrong checksum, endless characters)
// fail its passes (polled, and not OK after three of them), and never reach module 2's data
// or any other room.
TEST_F(RmodEngine, BadRepliesNeverReachAnotherModulesData) {
  const char* faults[] = {"extra", "pieces 8", "late 140", "firstchar", "badsum", "flood"};
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    rmod_reset_tables();
    Bus(1, "baud = 9600\nchecksum = 1\naddr1 = 4592 di=0x44\naddr2 = 4592 di=0x22\n");
    ASSERT_EQ(Table({1, 9600, 0, 3000, 1}), 1);
    RmodEntry one = Entry(1, 1, ReadData());
    RmodEntry two = Entry(1, 2, ReadData());
    ASSERT_TRUE(StepUntil([&] { return one.ok() && two.ok(); }, 2000));
    // A reply in a few pieces that still arrive within the reply wait is taken whole.
    Key(1, "addr1.fault", "pieces 3");
    Key(1, "addr1.di", "0x11");
    ASSERT_TRUE(StepUntil([&] { int n; return std::string(one.room(0, &n), 4) == "0011"; }, 2000));
    EXPECT_TRUE(one.ok());
    Key(1, "addr1.di", "0x33");
    Key(1, "addr1.fault", fault);
    ASSERT_TRUE(StepUntil([&] { return !one.ok(); }, 2000));
    EXPECT_TRUE(one.polled());
    for (int i = 0; i < 100; ++i) {
      Step();
      int n = 0;
      EXPECT_EQ(std::string(two.room(0, &n), 4), "0022");
      EXPECT_EQ(std::string(one.room(0, &n), 4), "0011") << "the room keeps its last good reply";
    }
    EXPECT_FALSE(one.ok());
    Key(1, "addr1.fault", "none");
    ASSERT_TRUE(StepUntil([&] { return one.ok(); }, 60000));
    int n = 0;
    EXPECT_EQ(std::string(one.room(0, &n), 4), "0033");
  }
}

// A reply longer than the engine's 100 bytes fails the pass as any bad reply does: counted,
// and OK goes after the third such pass in a row, not before. The satellite receiver (kind
// 5346) is the module whose longer reply can pass the buffer: one character more than a
// reply length that fills it, or a reply that runs on.
TEST_F(RmodEngine, AReplyPastTheBufferFailsItsPasses) {
  struct Case {
    int checksum;
    int length;        // the reply length of the template, its checksum not counted
    size_t good, bad;  // the characters after '>' the module answers, before and after
  };
  const Case cases[] = {{0, 100, 98, 99}, {1, 98, 96, 97}, {0, 100, 98, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "checksum " << c.checksum << ", " << c.bad);
    rmod_reset_tables();
    RmodBusDevice& bus = Bus(1, "baud = 115200\nchecksum = " + std::to_string(c.checksum) + "\n");
    ScriptModule* m = AttachScript(bus, 1);
    auto answer = [&](size_t n) {
      bus.with_bus([&](RmodBus&) { return m->replies["@"] = ">" + std::string(n, '7'), 0; });
    };
    answer(c.good);
    ASSERT_EQ(Table({1, 115200, 0, 3000, c.checksum}), 1);
    RmodEntry e = Entry(1, 1, RmodTemplate().command('@', "", '>', c.length), 1, 5346, 120);
    ASSERT_TRUE(e.valid());
    ASSERT_TRUE(StepUntil([&] { return e.ok(); }, 2000));
    PollTable* t = TableOf(1);
    answer(c.bad);
    int most_fails_while_ok = 0;
    EXPECT_TRUE(StepUntil([&] {
      if (e.ok()) most_fails_while_ok = std::max<int>(most_fails_while_ok, t->fail_count[0]);
      return !e.ok();
    }, 5000)) << "failed passes " << int(t->fail_count[0]);
    EXPECT_EQ(most_fails_while_ok, 3) << "OK stays until three passes in a row have failed";
    EXPECT_TRUE(e.polled());
  }
}

// The satellite receiver (kind 5346) may answer its first command one character longer: the
// reply is taken with its last data character dropped and the one before it read as '9'.
TEST_F(RmodEngine, ASatelliteReplyOneCharacterLongerIsTaken) {
  for (int32_t checksum : {0, 1}) {
    SCOPED_TRACE(checksum);
    rmod_reset_tables();
    RmodBusDevice& bus = Bus(1, "baud = 9600\nchecksum = " + std::to_string(checksum) + "\n");
    ScriptModule* m = AttachScript(bus, 7);
    bus.with_bus([&](RmodBus&) {
      m->replies["#"] = "!12345X";  // one longer than the template's 6
      m->replies["$D"] = "!07";
      return 0;
    });
    ASSERT_EQ(Table({1, 9600, 0, 3000, checksum}), 1);
    RmodEntry e = Entry(1, 7, RmodTemplate().command('#', "", '!', 7).command('$', "D", '!', 4),
                        1, 5346, 32);
    e.mark(1);
    ASSERT_TRUE(StepUntil([&] { return e.ok(); }, 2000));
    int n = 0;
    const char* room = e.room(0, &n);
    EXPECT_EQ(std::string(room, size_t(n)), "12349");
    bus.with_bus([&](RmodBus&) { return m->replies["#"] = "!54321"; });
    Step(200);
    ASSERT_TRUE(StepUntil([&] { return std::string(e.room(0, &n), 5) == "54321"; }, 2000))
        << "a reply of the template's length is taken as it is";
  }
}

// Registration room: 50 entries per table, and no template starting at offset 4880 or later.
TEST_F(RmodEngine, TheTableRefusesThe51stEntryAndATemplatePastItsRoom) {
  Bus(1, "addr1 = 4953\n");
  ASSERT_EQ(Table({1, 9600}), 1);
  ASSERT_EQ(Table({2, 9600}), 1);
  std::vector<uint8_t> small(51, RMOD_NO_ENTRY), large(47, RMOD_NO_ENTRY);
  FirstCycle([&] {
    for (uint8_t& i : small) Register(1, 1, 4953, 1, Output("00"), 8, &i, &i);
    // 45 templates of 108 bytes end at 4860: the 46th starts below 4880, the 47th does not.
    for (uint8_t& i : large) Register(2, 1, 9445211, 1, Output("00"), 108, &i, &i);
  });
  EXPECT_EQ(small[49], 49);
  EXPECT_EQ(small[50], RMOD_NO_ENTRY);
  EXPECT_EQ(large[45], 45);
  EXPECT_EQ(large[46], RMOD_NO_ENTRY);
  EXPECT_EQ(TableOf(1)->entry_count, 50);
  EXPECT_EQ(TableOf(2)->entry_count, 46);
  EXPECT_EQ(rmod_check_port_address(1, 1), 1) << "outside the registration cycle room is not asked";
  drv_first_cycle = 1;
  EXPECT_EQ(rmod_check_port_address(1, 1), 0);
  EXPECT_EQ(rmod_check_port_address(2, 1), 0);
  drv_first_cycle = 0;
  EXPECT_EQ(rmod_check_port_address(3, 1), 0) << "no table";
  EXPECT_EQ(rmod_check_port_address(1, 0), 0);
  EXPECT_EQ(rmod_check_port_address(1, 256), 0);
}

// The simulated buses' files are the controller's own: an application never fakes a module's
// inputs or reads its outputs through them.
TEST_F(RmodEngine, ApplicationsDoNotReachTheBusFiles) {
  for (const char* name : {"\\System_Disk\\Trelvane\\rmod_com1.txt",
                           "\\System_Disk\\Trelvane\\RMOD_COM12_IN.TXT",
                           "\\System_Disk\\Trelvane\\rmod_com1_out.txt.tmp123"})
    EXPECT_EQ(Q7Os_AppMayUse(name, Q7OS_REACH_FILE), 0) << name;
  EXPECT_EQ(Q7Os_AppMayUse("\\System_Disk\\Trelvane\\rmod.txt", Q7OS_REACH_FILE), 1);
}

}  // namespace

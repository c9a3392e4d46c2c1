// The schedule service on loopback, stepped by the test as the monitor thread steps it, on a
// held tick, spoken to by the schedule tool written from the wire format: the handshake and
// its proof, uploads with their CRC lists, downloads, the clock, the accept rhythm, the idle
// close and the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/os/q7_clock.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "platform/sched.h"
#include "tests/e2e/ws_client.h"
#include "tests/lifecycle/life_support.h"
#include "tests/sched/sched_file_builder.h"
#include "tests/sched/sched_tool.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"
#include "tests/support/wire_frames.h"

namespace {

using schedtest::Bytes;
using schedtest::SchedFile;
using schedtest::Tool;
using namespace std::chrono_literals;

constexpr int32_t kKey = 0x13579BDF;

// A good schedule file whose size leaves `rest` bytes in its last 2000-byte block (0: the size
// is a multiple of 2000).
Bytes GoodFile(size_t rest = 1) {
  SchedFile f;
  f.Channel(1).Period0(1).Weekdays(1, 0, 1, 0x02, 1).Slot(1, 0, 1, 1, 8, 0, 17, 30, true, 1, "1");
  const size_t size = f.Bytes().size() - std::string("schedule for the tests").size() + 10;
  return f.Title(std::string(10 + (rest + 2000 - size % 2000) % 2000, 't')).Bytes();
}

class SchedService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(host_fleet_open(), 0);
    ASSERT_TRUE(CreateDirectory("\\Email_ETH", nullptr));
    host_set_tick(tick_);
    host_hold_tick(true);
    sched_last_accept = tick_;  // whatever an earlier test's service accepted
    port_ = held_.port();  // the service's listener binds it beside the hold
    ASSERT_EQ(host_pac_load_text(("sched_port = " + std::to_string(port_) + "\n").c_str()), 0);
    sched_set_key(&sched_server, kKey);
    sched_enable_server(&sched_server);
    Step();
    ASSERT_EQ(sched_server.state.load(), SCHED_ACCEPT);
    Advance(SCHED_ACCEPT_MS);  // the next step may accept
    UserShare_Set_Short(SCHED_RELOAD_REGISTER, 0);
  }
  void TearDown() override {
    sched_stop_server(&sched_server);
    host_pac_load_text("");
    host_hold_tick(false);
    host_fleet_close();
  }
  void Step() { sched_poll_server(&sched_server); }
  void Advance(uint32_t ms) { host_set_tick(tick_ += ms); }
  // Steps until the service is in `state` (true), or a generous while has passed.
  bool StepUntil(int32_t state) {
    return testwait::until([&] { return sched_server.state.load() == state; }, 20s, 0ms,
                           [&] { Step(); });
  }
  // The session of the last test ended: the next connection may be accepted.
  void NextSession() {
    ASSERT_TRUE(StepUntil(SCHED_ACCEPT));
    Advance(SCHED_ACCEPT_MS);
  }
  std::unique_ptr<Tool> Connected() {
    auto tool = std::make_unique<Tool>(port_, kKey, [this] { Step(); });
    EXPECT_TRUE(tool->Connect());
    return tool;
  }
  int16_t Register8215() {
    int16_t v = -1;
    UserShare_Get_Short(SCHED_RELOAD_REGISTER, &v);
    return v;
  }

  TempRoot root_;
  uint32_t tick_ = 500000;
  testwire::HeldPort held_;
  uint16_t port_ = 0;
};

// A last block of 1 and of 500 bytes, and a size that is a multiple of 2000 (whose list holds
// one entry more than there are blocks).
TEST_F(SchedService, AnUploadIsInstalledAndAnnouncedBeforeItsAnswer) {
  for (size_t rest : {size_t(1), size_t(500), size_t(0)}) {
    const Bytes file = GoodFile(rest);
    ASSERT_EQ(file.size() % 2000, rest);
    // An earlier, longer upload leaves nothing behind.
    ASSERT_TRUE(root_.write(kSchedStagingFile, Bytes(file.size() + 5000, 'z')));
    UserShare_Set_Short(SCHED_RELOAD_REGISTER, 0);
    auto tool = Connected();
    Bytes reply;
    ASSERT_TRUE(tool->Upload(file, &reply)) << "size " << file.size();
    Bytes request;
    schedtest::PutLE32(request, uint32_t(file.size()));
    const uint16_t proof = Tool::Proof(tool->challenge(), kKey, int32_t(file.size()));
    request.push_back(uint8_t(proof));
    request.push_back(uint8_t(proof >> 8));
    EXPECT_EQ(reply, request);
    EXPECT_EQ(root_.read(kSchedInstalledFile), file);
    EXPECT_EQ(root_.read(kSchedStagingFile), file);
    EXPECT_EQ(Register8215(), 1);
    EXPECT_TRUE(tool->WaitClosed());
    NextSession();
  }
}

// The CRC list differs in one byte; the file is short, breaks a rule of its format, or is cut
// off. Each is refused without an answer: the installed file and register 8215 stay. A 1-byte
// upload's list is one entry: the refusal follows it at once.
TEST_F(SchedService, ARefusedUploadChangesNothing) {
  const Bytes installed = GoodFile();
  const Bytes other = GoodFile(7);
  Bytes wrong_list = Tool::CrcList(other);
  wrong_list[wrong_list.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    Bytes file;
    const Bytes* list;
  } cases[] = {
      {"one CRC byte off", other, &wrong_list},
      {"one byte", Bytes{'x'}, nullptr},
      {"a bad character", SchedFile().SetField(2, 4, "a").Bytes(), nullptr},
      {"month 13 in an enabled period",
       SchedFile().Channel(3).Period(3, 1, {2026, 13, 1}, {2026, 12, 1}).Bytes(), nullptr},
      {"a truncated file", Bytes(other.begin(), other.begin() + 30000), nullptr},
  };
  ASSERT_TRUE(root_.write(kSchedInstalledFile, installed));
  for (const Case& c : cases) {
    auto tool = Connected();
    Bytes reply;
    EXPECT_FALSE(tool->Upload(c.file, &reply, c.list)) << c.name;
    EXPECT_EQ(root_.read(kSchedInstalledFile), installed) << c.name;
    EXPECT_EQ(root_.read(kSchedStagingFile), c.file) << c.name;
    EXPECT_EQ(Register8215(), 0) << c.name;
    NextSession();
  }
}

// Every block's entry of the list is compared, the first and the last: a good file whose list
// is off in one of them is not installed, whatever its last block holds. A one-block upload
// is refused at its list before its contents are read, so no bad file is reported.
TEST_F(SchedService, EveryBlocksEntryOfTheListIsCompared) {
  const Bytes installed = GoodFile(7);
  struct Case {
    const char* name;
    Bytes file;
    size_t entry;  // the entry put off by one
  } cases[] = {
      {"the first block", GoodFile(500), 0},
      {"a last block of 1 byte", GoodFile(1), GoodFile(1).size() / 2000},
      {"a last block of 500 bytes", GoodFile(500), GoodFile(500).size() / 2000},
      {"a last block of 2000 bytes", GoodFile(0), GoodFile(0).size() / 2000 - 1},
      {"the only block", Bytes{'x'}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(root_.write(kSchedInstalledFile, installed));
    UserShare_Set_Short(SCHED_RELOAD_REGISTER, 0);
    Bytes list = Tool::CrcList(c.file);
    ASSERT_LT(2 * c.entry, list.size()) << c.name;
    list[2 * c.entry] ^= 0x01;
    auto tool = Connected();
    Bytes reply;
    testing::internal::CaptureStderr();
    const bool answered = tool->Upload(c.file, &reply, &list);
    EXPECT_TRUE(tool->WaitClosed()) << c.name;
    const std::string reports = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answered) << c.name;
    EXPECT_EQ(root_.read(kSchedInstalledFile), installed) << c.name;
    EXPECT_EQ(Register8215(), 0) << c.name;
    EXPECT_EQ(reports.find("is refused"), std::string::npos) << c.name << ": " << reports;
    NextSession();
  }
}

// The size is bounded before anything is received for it: the list must fit 2000 bytes.
TEST_F(SchedService, AnUploadTooLargeForItsListIsRefusedAtTheRequest) {
  for (int32_t size : {int32_t(SCHED_FILE_MAX) + 1, INT32_MAX}) {
    auto tool = Connected();
    ASSERT_TRUE(tool->Request(size));
    EXPECT_TRUE(tool->WaitClosed()) << size;
    NextSession();
  }
  auto tool = Connected();
  ASSERT_TRUE(tool->Request(int32_t(SCHED_FILE_MAX)));
  EXPECT_TRUE(tool->StaysQuiet(100ms));  // waits for its blocks
  EXPECT_EQ(sched_server.state.load(), SCHED_UPLOAD_DATA);
}

TEST_F(SchedService, AWrongProofGetsARefusal) {
  ASSERT_TRUE(root_.write(kSchedInstalledFile, GoodFile()));
  const uint8_t zeros[8] = {};
  struct Case {
    int32_t value;
    Bytes answer;  // empty: the connection is closed; else what comes before the service
                   // waits for the tool to close
  } cases[] = {
      {1, {}},
      {100000, {}},
      {-2, {}},
      {-3, {}},
      {0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {-1, {0, 0, 0, 0, 0, 0, 0, 0, uint8_t(ws::Crc16(zeros, 8)), uint8_t(ws::Crc16(zeros, 8) >> 8)}},
  };
  for (const Case& c : cases) {
    auto tool = Connected();
    ASSERT_TRUE(tool->Request(c.value, false)) << c.value;
    if (c.answer.empty()) {
      EXPECT_TRUE(tool->WaitClosed()) << c.value;
    } else {
      Bytes got;
      ASSERT_TRUE(tool->Receive(c.answer.size(), &got)) << c.value;
      EXPECT_EQ(got, c.answer) << c.value;
      EXPECT_TRUE(tool->StaysQuiet(50ms)) << c.value;
      EXPECT_EQ(sched_server.state.load(), SCHED_WAIT_CLOSE);
      tool->Close();
    }
    NextSession();
  }
}

TEST_F(SchedService, ADownloadSendsTheInstalledFileByteForByte) {
  const Bytes file = GoodFile(1234);
  ASSERT_TRUE(root_.write(kSchedInstalledFile, file));
  auto tool = Connected();
  int32_t size = 0;
  Bytes got;
  ASSERT_TRUE(tool->Download(&size, &got));  // the tool checks the CRC list against the blocks
  EXPECT_EQ(size, int32_t(file.size()));
  EXPECT_EQ(got, file);
  EXPECT_TRUE(tool->WaitClosed());
  NextSession();

  // Missing: size 0, then the service waits for the tool to close.
  ASSERT_TRUE(DeleteFile(kSchedInstalledFile));
  tool = Connected();
  ASSERT_TRUE(tool->Download(&size, &got));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(tool->StaysQuiet(50ms));
  EXPECT_EQ(sched_server.state.load(), SCHED_WAIT_CLOSE);
  tool->Close();
  NextSession();
}

// A request of -3, a clock read and a clock set each end in a new challenge on the same
// connection. The clock set moves the simulated controller clock, never the host's.
TEST_F(SchedService, ClockExchangesAndNoOperationKeepTheConnection) {
  Q7Os_PublishClock({2026, 12, 1, 14, 10, 5, 9, 0});
  host_set_local_time(nullptr);
  auto tool = Connected();
  ASSERT_TRUE(tool->Request(-3));
  uint32_t date = 0, time = 0;
  ASSERT_TRUE(tool->ReadClock(&date, &time));  // after a fresh challenge
  EXPECT_EQ(date, 20261214u);
  EXPECT_EQ(time, 100509u);

  uint16_t answer = 0;
  ASSERT_TRUE(tool->SetClock(20900102, 30405, &answer));
  EXPECT_EQ(answer, Tool::ClockSetAnswer(20900102, 30405));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2090);
  EXPECT_EQ(now.wMonth, 1);
  EXPECT_EQ(now.wDay, 2);
  EXPECT_EQ(now.wHour, 3);
  EXPECT_EQ(now.wMinute, 4);
  EXPECT_LT(std::chrono::system_clock::now(),
            std::chrono::system_clock::from_time_t(3786825600));  // the host: before 2090
  ASSERT_TRUE(tool->ReadClock(&date, &time));  // the connection goes on
  host_set_local_time(nullptr);                 // the controller clock back on the host's
}

// A clock set whose CRC is wrong, or whose date or time the clock cannot take, closes the
// session and leaves the clock alone.
TEST_F(SchedService, AClockSetThatCannotBeTakenClosesTheSession) {
  SYSTEMTIME fixed{2026, 12, 1, 14, 10, 5, 9, 0};
  host_set_local_time(&fixed);
  struct Case {
    const char* name;
    uint32_t date, time;
    bool bad_crc;
  } cases[] = {
      {"a wrong CRC", 20300101, 120000, true},
      {"month 13", 20301301, 120000, false},
      {"minute 60", 20300101, 126000, false},
      {"a negative date", 0x80000000u, 0, false},
      {"a year past its field", 700000101, 0, false},
  };
  for (const Case& c : cases) {
    auto tool = Connected();
    ASSERT_TRUE(tool->Request(-2));
    Bytes m;
    schedtest::PutLE32(m, c.date);
    schedtest::PutLE32(m, c.time);
    uint16_t crc = ws::Crc16(m.data(), 8) ^ (c.bad_crc ? 1 : 0);
    m.push_back(uint8_t(crc));
    m.push_back(uint8_t(crc >> 8));
    ASSERT_TRUE(tool->Send(m));
    EXPECT_TRUE(tool->WaitClosed()) << c.name;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2026) << c.name;
    EXPECT_EQ(now.wMinute, 5) << c.name;
    NextSession();
  }
  host_set_local_time(nullptr);
}

// The second of two connections is accepted only after the first session ended, and no
// earlier than 1000 ms after the first accept.
TEST_F(SchedService, OneConnectionAtATimeAndOneAcceptASecond) {
  auto first = Connected();
  auto second = Connected();
  ASSERT_TRUE(first->Request(1, false));  // a refused upload: the first session ends
  ASSERT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->StaysQuiet(50ms));
  Advance(SCHED_ACCEPT_MS - 1);
  EXPECT_TRUE(second->StaysQuiet(50ms));
  Advance(1);
  Bytes challenge;
  EXPECT_TRUE(second->Receive(4, &challenge));
}

// A session that stops sending is closed after 30 s; so is one whose upload cannot be
// written.
TEST_F(SchedService, AQuietSessionIsClosedAfterThirtySeconds) {
  for (bool no_folder : {false, true}) {
    if (no_folder) std::filesystem::remove_all(root_.path() + "/Email_ETH");
    auto tool = Connected();
    ASSERT_TRUE(tool->Request(5000));
    ASSERT_TRUE(tool->Send(Bytes(100, '0')));
    EXPECT_TRUE(tool->StaysQuiet(50ms));
    Advance(SCHED_IDLE_MS);
    EXPECT_TRUE(tool->StaysQuiet(50ms));
    Advance(1);
    EXPECT_TRUE(tool->WaitClosed()) << (no_folder ? "no folder" : "stops sending");
    NextSession();
  }
}

TEST_F(SchedService, AStopClosesEverythingAndTheNextRunListensAnew) {
  auto tool = Connected();
  Bytes challenge;
  ASSERT_TRUE(tool->Receive(4, &challenge));
  sched_stop_server(&sched_server);
  EXPECT_EQ(sched_server.started.load(), 0);
  EXPECT_TRUE(tool->WaitClosed());
  EXPECT_LT(testwire::tcp_connect(port_), 0);  // no listener

  sched_enable_server(&sched_server);
  Step();
  Advance(SCHED_ACCEPT_MS);
  tool = Connected();
  EXPECT_TRUE(tool->Receive(4, &challenge));
}

}  // namespace

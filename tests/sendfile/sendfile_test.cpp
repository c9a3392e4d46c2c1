// File sending: SEND_FILE_TO, SEND_FILE_STATE and SEND_FILE_ABORT called as the program calls
// them, the worker against the file server of tests/sendfile/file_server.h on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/os/q7_driver_files.h"
#include "fblib/sendfile_worker.h"
#include "host/ce_base.h"
#include "host/registry.h"
#include "tests/fblib/fb_fixture.h"
#include "tests/sendfile/file_server.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Job {
  std::string address = "127.0.0.1";
  int32_t port = 0;
  std::string user = "plant";
  std::string password = "secret";
  int32_t number = 7;
  std::string destination = "\\logs\\day.bin";
  std::string source = "\\Micro_SD\\day.bin";
};

// A close hook that holds the worker at the first close until released.
std::atomic<bool> g_at_close{false}, g_release{false};
void HoldFirstClose() {
  if (g_at_close.exchange(true)) return;
  testwait::until([] { return g_release.load(); }, 30s);
}

class SendFile : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    host_registry_load_text("");
    address_ = b_.var_string("address", 20);
    port_ = b_.var_dint("port");
    user_ = b_.var_string("user", 40);
    password_ = b_.var_string("password", 40);
    number_ = b_.var_dint("number");
    destination_ = b_.var_string("destination", 140);
    source_ = b_.var_string("source", 140);
    ok_ = b_.var_bool("ok");
    state_ = b_.var_dint("state");
    Build();
    fs::create_directories(root_ / "Email_ETH");
    fs::create_directories(root_ / "Micro_SD");
    sendfile_start();  // the first cycle of the run
  }
  void TearDown() override {
    sendfile_set_close_hook(nullptr);
    g_release = true;  // a worker still held goes on
    host_hold_tick(false);
    host_fault_clear();
    host_registry_load_text("");
    sendfile_start();  // the next run: a transfer still held ends
    EXPECT_TRUE(testwait::until([] { return !sendfile_worker_busy(); }, 20s));
    FbTest::TearDown();
  }

  Job JobFor(const FileServer& server) {
    Job j;
    j.port = server.port();
    return j;
  }
  bool Send(const Job& j) {
    SetStr(address_, j.address);
    SetD(port_, j.port);
    SetStr(user_, j.user);
    SetStr(password_, j.password);
    SetD(number_, j.number);
    SetStr(destination_, j.destination);
    SetStr(source_, j.source);
    SetB(ok_, true);  // the call sets it FALSE first
    Call("SEND_FILE_TO", {address_, port_, user_, password_, number_, destination_, source_, ok_});
    return B(ok_);
  }
  int32_t State() {
    Call("SEND_FILE_STATE", {state_});
    return D(state_);
  }
  // Reads the state until the transfer has ended; every value seen goes to seen_.
  int32_t WaitEnd(std::chrono::milliseconds limit = 60s) {
    seen_.clear();
    testwait::until(
        [&] {
          const int32_t s = State();
          if (seen_.empty() || seen_.back() != s) seen_.push_back(s);
          return s < 1 || s > 99;
        },
        limit);
    return State();
  }
  // A file of `size` random bytes below ROOT; its contents.
  std::vector<uint8_t> MakeFile(const std::string& relative, size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random{uint32_t(size)};
    for (uint8_t& b : bytes) b = uint8_t(random());
    Write(relative, std::string(bytes.begin(), bytes.end()));
    return bytes;
  }
  std::vector<uint8_t> ReadBytes(const std::string& relative) {
    std::string s = Read(relative);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  std::vector<std::string> StagingCopies() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "Email_ETH", ec)) names.push_back(e.path().filename());
    return names;
  }
  // Waits until the server's last session satisfies `done`.
  bool WaitServer(const FileServer& server, const std::function<bool(const ServerSession&)>& done) {
    return testwait::until([&] { return server.connections() > 0 && done(server.last()); }, 30s);
  }

  uint16_t address_, port_, user_, password_, number_, destination_, source_, ok_, state_;
  std::vector<int32_t> seen_;
};

TEST(SendFileProgress, IsAtLeastOneAndAtMostNinetyNine) {
  struct Case { uint64_t sent, size; int16_t state; };
  for (Case c : {Case{0, 996, 1}, Case{498, 996, 50}, Case{996, 996, 99}, Case{1, 20000000, 1},
                 Case{19999999, 20000000, 99}, Case{10000000, 20000000, 50}, Case{498, 997, 49}})
    EXPECT_EQ(sendfile_progress(c.sent, c.size), c.state) << c.sent << "/" << c.size;
}

// Blocks of at most 498 bytes, at the block boundaries; the header carries what SEND_FILE_TO
// was given; the source stays and the staging copy goes.
TEST_F(SendFile, SendsTheFileInChainedBlocks) {
  FileServer server(ServerMode::kNormal);
  ASSERT_NE(server.port(), 0);
  struct Case { size_t size; std::vector<uint32_t> blocks; };
  for (const Case& c : {Case{1, {1}}, Case{498, {498}}, Case{499, {498, 1}},
                        Case{996, {498, 498}}, Case{997, {498, 498, 1}},
                        Case{2000, {498, 498, 498, 498, 8}}}) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> bytes = MakeFile("Micro_SD/day.bin", c.size);
    Job j = JobFor(server);
    j.number = int32_t(c.size);
    j.user = "plant.Op-1_@site";
    ASSERT_TRUE(Send(j));
    EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
    for (size_t k = 1; k < seen_.size(); ++k) EXPECT_GE(seen_[k], seen_[k - 1]);
    ASSERT_TRUE(WaitServer(server, [](const ServerSession& s) { return s.client_closed; }));
    const ServerSession s = server.last();
    EXPECT_EQ(s.fault, "");
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.user, "plant.Op-1_@site");
    EXPECT_EQ(s.file_number, c.size);
    EXPECT_EQ(s.reserved, 0);
    EXPECT_EQ(s.destination, "\\logs\\day.bin");
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.data, bytes);
    EXPECT_EQ(ReadBytes("Micro_SD/day.bin"), bytes);
    EXPECT_TRUE(StagingCopies().empty());
  }
  // The state after the first of two blocks.
  EXPECT_EQ(sendfile_progress(498, 996), 50);
}

// Each input check on its own refuses the call: OK FALSE and the last result still readable.
TEST_F(SendFile, InputsAreCheckedBeforeAnythingChanges) {
  FileServer server(ServerMode::kRefuse);
  ASSERT_NE(server.port(), 0);
  MakeFile("Micro_SD/day.bin", 10);
  ASSERT_TRUE(Send(JobFor(server)));
  ASSERT_EQ(WaitEnd(), SENDFILE_REFUSED);
  MakeFile("System_Disk/Trelvane/q7.cod", 10);
  MakeFile("System_Disk/Trelvane/retain.bin", 10);
  // A folder of the card that leads to the driver's own, and a file that leads to the source.
  fs::create_directory_symlink(root_ / "System_Disk" / "Trelvane", root_ / "Micro_SD" / "tv");
  fs::create_symlink(root_ / "Micro_SD" / "day.bin", root_ / "Micro_SD" / "alias.bin");

  const std::string n32(32, 'u'), p128 = "\\" + std::string(127, 'p');
  struct Case { const char* what; std::function<void(Job&)> change; bool accepted; };
  const Case cases[] = {
      {"address 1.2.3", [](Job& j) { j.address = "1.2.3"; }, false},
      {"address 1.2.3.256", [](Job& j) { j.address = "1.2.3.256"; }, false},
      {"address a name", [](Job& j) { j.address = "localhost"; }, false},
      {"address empty", [](Job& j) { j.address = ""; }, false},
      {"port 999", [](Job& j) { j.port = 999; }, false},
      {"port 10000", [](Job& j) { j.port = 10000; }, false},
      {"user of 33", [&](Job& j) { j.user = n32 + "u"; }, false},
      {"user with a blank", [](Job& j) { j.user = "plant one"; }, false},
      {"user with a colon", [](Job& j) { j.user = "a:b"; }, false},
      {"password with a blank", [](Job& j) { j.password = "sec ret"; }, false},
      {"password of 33", [&](Job& j) { j.password = n32 + "p"; }, false},
      {"password with a byte above 127", [](Job& j) { j.password = "s\xE9"; }, false},
      {"file number -1", [](Job& j) { j.number = -1; }, false},
      {"file number 65536", [](Job& j) { j.number = 65536; }, false},
      {"destination ends with a backslash", [](Job& j) { j.destination = "\\logs\\"; }, false},
      {"destination without a leading backslash", [](Job& j) { j.destination = "logs\\a"; }, false},
      {"destination empty", [](Job& j) { j.destination = ""; }, false},
      {"destination of 129", [&](Job& j) { j.destination = p128 + "p"; }, false},
      {"destination with a slash", [](Job& j) { j.destination = "\\logs/a"; }, false},
      {"source ends with a backslash", [](Job& j) { j.source = "\\Micro_SD\\"; }, false},
      {"source without a leading backslash", [](Job& j) { j.source = "Micro_SD\\day.bin"; }, false},
      {"source of the driver's own", [](Job& j) { j.source = "\\System_Disk\\Trelvane\\q7.cod"; }, false},
      {"source above ROOT", [](Job& j) { j.source = "\\..\\..\\etc\\passwd"; }, false},
      {"source a staging copy", [](Job& j) { j.source = "\\Email_ETH\\sendfile_1.stage"; }, false},
      {"source through a link to the driver's folder", [](Job& j) { j.source = "\\Micro_SD\\tv\\retain.bin"; }, false},
      {"source a link", [](Job& j) { j.source = "\\Micro_SD\\alias.bin"; }, false},
      {"user of 32 and the other characters", [&](Job& j) { j.user = n32; j.password = "a-b.c_d@e9"; }, true},
      {"port 1000..9999 and file number 0", [](Job& j) { j.number = 0; }, true},
      {"file number 65535", [](Job& j) { j.number = 65535; }, true},
      {"destination of 128", [&](Job& j) { j.destination = p128; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job j = JobFor(server);
    c.change(j);
    EXPECT_EQ(Send(j), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(WaitEnd(), SENDFILE_REFUSED);
    } else {
      EXPECT_EQ(State(), SENDFILE_REFUSED);
    }
  }
}

// Every error state of the server's answers; none leaves a staging copy or touches the source.
TEST_F(SendFile, ServerFaultsGiveTheirStates) {
  ServerProof other;
  other.login[2] ^= 0x80;
  struct Case {
    const char* what; ServerMode mode; ServerProof proof; const char* password; int16_t state;
    const char* login = "OK";  // what the server answers a login it takes
  };
  const Case cases[] = {
      {"login refused", ServerMode::kRefuse, {}, "secret", SENDFILE_REFUSED},
      // Only both characters accept.
      {"login answered OX", ServerMode::kNormal, {}, "secret", SENDFILE_REFUSED, "OX"},
      {"login answered XK", ServerMode::kNormal, {}, "secret", SENDFILE_REFUSED, "XK"},
      {"login answered ok", ServerMode::kNormal, {}, "secret", SENDFILE_REFUSED, "ok"},
      {"another password", ServerMode::kNormal, {}, "other", SENDFILE_REFUSED},
      {"other proof bytes", ServerMode::kNormal, other, "secret", SENDFILE_REFUSED},
      {"wrong header answer", ServerMode::kWrongAnswer, {}, "secret", SENDFILE_BAD_ANSWER},
      {"wrong end echo", ServerMode::kWrongEndEcho, {}, "secret", SENDFILE_FAILED},
      {"drops mid-file", ServerMode::kDrop, {}, "secret", SENDFILE_FAILED},
  };
  const std::vector<uint8_t> bytes = MakeFile("Micro_SD/day.bin", 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileServer server(c.mode, c.password, c.proof);
    ASSERT_NE(server.port(), 0);
    server.answer_login_with(c.login);
    ASSERT_TRUE(Send(JobFor(server)));
    EXPECT_EQ(WaitEnd(), c.state);
    if (c.mode != ServerMode::kDrop) {  // that server itself is gone
      EXPECT_TRUE(WaitServer(server, [](const ServerSession& s) { return s.client_closed; }));
    }
    EXPECT_FALSE(server.last().complete);
    EXPECT_TRUE(StagingCopies().empty());
    EXPECT_EQ(ReadBytes("Micro_SD/day.bin"), bytes);
  }
  // Nobody listening.
  Job j;
  {
    FileServer gone(ServerMode::kNormal);
    j = JobFor(gone);
  }
  ASSERT_TRUE(Send(j));
  EXPECT_EQ(WaitEnd(), SENDFILE_FAILED);
}

TEST_F(SendFile, ProofBytesAreASetting) {
  ServerProof mine;
  mine.login[0] = 0x01;
  mine.login[3] = 0xFE;
  mine.header[0] = 0x12;
  mine.header[1] = 0x34;
  mine.answer = 0x56;
  FileServer defaults(ServerMode::kNormal), configured(ServerMode::kNormal, "secret", mine);
  ASSERT_NE(defaults.port(), 0);
  ASSERT_NE(configured.port(), 0);
  const std::vector<uint8_t> bytes = MakeFile("Micro_SD/day.bin", 600);

  ASSERT_EQ(host_registry_load_text("[Comm\\Trelvane\\SendFile]\n"
                                    "LoginProof = dword:0x01374CFE\n"
                                    "HeaderProof = dword:0x1234\n"
                                    "AnswerProof = dword:0x56\n"),
            0);
  sendfile_start();  // settings are read at the start of a run
  ASSERT_TRUE(Send(JobFor(configured)));
  EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
  EXPECT_EQ(configured.last().data, bytes);
  ASSERT_TRUE(Send(JobFor(defaults)));
  EXPECT_EQ(WaitEnd(), SENDFILE_REFUSED);

  // A value out of range keeps its default.
  ASSERT_EQ(host_registry_load_text("[Comm\\Trelvane\\SendFile]\nHeaderProof = dword:0x10000\n"), 0);
  sendfile_start();
  ASSERT_TRUE(Send(JobFor(defaults)));
  EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
}

// A server silent after the connection: the receive of the challenge gives up once nothing
// arrived for more than 20 s of the tick, not at 20 s.
TEST_F(SendFile, SilenceEndsTheTransferAfterTheTimeOut) {
  FileServer server(ServerMode::kSilent);
  ASSERT_NE(server.port(), 0);
  MakeFile("Micro_SD/day.bin", 100);
  const DWORD t0 = 5000;
  host_set_tick(t0);
  host_hold_tick(true);
  ASSERT_TRUE(Send(JobFor(server)));
  ASSERT_TRUE(testwait::until([&] { return server.connections() == 1; }, 20s));
  EXPECT_FALSE(Send(JobFor(server)));  // one transfer at a time
  host_set_tick(t0 + 20000);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(State(), 1);
  host_set_tick(t0 + 20001);
  EXPECT_EQ(WaitEnd(), SENDFILE_FAILED);
  EXPECT_TRUE(WaitServer(server, [](const ServerSession& s) { return s.client_closed; }));
}

// The TCP_NODELAY option of this process's socket from local port `local` to port `remote`
// on loopback: -1 when there is no such socket.
int NodelayOfConnection(uint16_t local, uint16_t remote) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in mine{}, peer{};
    socklen_t n = sizeof mine, m = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 || mine.sin_family != AF_INET ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0 ||
        ntohs(mine.sin_port) != local || ntohs(peer.sin_port) != remote)
      continue;
    int on = -1;
    socklen_t k = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &k) == 0 ? on : -1;
  }
  return -1;
}

// The connection the server accepted is, on the worker's side, one that sends each block at
// once: a server that delays its acknowledgements would otherwise hold every block after the
// first until its acknowledgement timer runs out.
TEST_F(SendFile, TheWorkersConnectionSendsEachBlockAtOnce) {
  FileServer server(ServerMode::kSilent);
  ASSERT_NE(server.port(), 0);
  MakeFile("Micro_SD/day.bin", 100);
  ASSERT_TRUE(Send(JobFor(server)));
  ASSERT_TRUE(WaitServer(server, [](const ServerSession& s) { return s.peer_port != 0; }));
  EXPECT_EQ(NodelayOfConnection(server.last().peer_port, server.port()), 1);
  Call("SEND_FILE_ABORT", {});
  EXPECT_EQ(WaitEnd(), SENDFILE_ABORTED);
}

TEST_F(SendFile, SlowReaderGetsTheWholeFile) {
  FileServer server(ServerMode::kSlowReader);
  ASSERT_NE(server.port(), 0);
  const std::vector<uint8_t> bytes = MakeFile("Micro_SD/day.bin", 64 * 1024);
  ASSERT_TRUE(Send(JobFor(server)));
  EXPECT_EQ(WaitEnd(120s), SENDFILE_DONE);
  EXPECT_EQ(server.last().data, bytes);
}

// 20,000,000 bytes are taken (the header says so and blocks follow); one more byte, none or
// no file at all are refused. An abort in the data blocks removes the staging copy.
TEST_F(SendFile, SizeLimitAndAbortInTheDataBlocks) {
  FileServer server(ServerMode::kStall, "secret", {}, 1);
  ASSERT_NE(server.port(), 0);
  auto sized = [&](uintmax_t size) {
    std::ofstream(root_ / "Micro_SD/day.bin", std::ios::binary | std::ios::trunc);
    fs::resize_file(root_ / "Micro_SD/day.bin", size);
  };
  for (uintmax_t size : {uintmax_t(20000001), uintmax_t(0)}) {
    sized(size);
    ASSERT_TRUE(Send(JobFor(server)));
    EXPECT_EQ(WaitEnd(), SENDFILE_BAD_SOURCE) << size;
  }
  fs::remove(root_ / "Micro_SD/day.bin");
  ASSERT_TRUE(Send(JobFor(server)));
  EXPECT_EQ(WaitEnd(), SENDFILE_BAD_SOURCE);
  EXPECT_TRUE(StagingCopies().empty());

  sized(20000000);
  const size_t before = server.connections();
  ASSERT_TRUE(Send(JobFor(server)));
  ASSERT_TRUE(WaitServer(server, [&](const ServerSession& s) {
    return server.connections() > before && s.blocks.size() == 1;
  }));
  EXPECT_EQ(server.last().size, 20000000u);
  EXPECT_GE(State(), 1);
  EXPECT_LE(State(), 99);
  ASSERT_EQ(StagingCopies().size(), 1u);
  // The staging copy is the driver's while it exists.
  EXPECT_EQ(Q7Os_AppMayUse(("\\Email_ETH\\" + StagingCopies()[0]).c_str(), Q7OS_REACH_FILE), 0);
  Call("SEND_FILE_ABORT", {});
  EXPECT_EQ(WaitEnd(), SENDFILE_ABORTED);
  EXPECT_TRUE(StagingCopies().empty());
  EXPECT_TRUE(WaitServer(server, [](const ServerSession& s) { return s.client_closed; }));
  EXPECT_EQ(fs::file_size(root_ / "Micro_SD/day.bin"), 20000000u);

  // An abort while nothing runs changes nothing.
  Call("SEND_FILE_ABORT", {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(State(), SENDFILE_ABORTED);
}

// An abort while the worker waits for the server, for its answer to the login or for the end
// echo, ends the transfer with -2 as one in the data blocks does. The tick is held, so the
// wait is not ended by its time-out.
TEST_F(SendFile, AbortWhileWaitingForTheServerGivesMinusTwo) {
  struct Case {
    const char* what;
    ServerMode mode;
    std::function<bool(const ServerSession&)> waiting;  // the worker waits for the server
  };
  const Case cases[] = {
      {"login answer", ServerMode::kSilentAtLogin,
       [](const ServerSession& s) { return s.user == "plant"; }},
      {"end echo", ServerMode::kSilentAtEnd,
       [](const ServerSession& s) { return s.header && s.data.size() == s.size; }},
  };
  MakeFile("Micro_SD/day.bin", 1200);
  host_set_tick(5000);
  host_hold_tick(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileServer server(c.mode);
    ASSERT_NE(server.port(), 0);
    ASSERT_TRUE(Send(JobFor(server)));
    ASSERT_TRUE(WaitServer(server, c.waiting));
    std::this_thread::sleep_for(200ms);  // into the receive
    EXPECT_EQ(State(), c.mode == ServerMode::kSilentAtEnd ? 99 : 1);
    Call("SEND_FILE_ABORT", {});
    EXPECT_EQ(WaitEnd(), SENDFILE_ABORTED);
    EXPECT_TRUE(WaitServer(server, [](const ServerSession& s) { return s.client_closed; }));
    EXPECT_FALSE(server.last().complete);
    EXPECT_TRUE(StagingCopies().empty());
  }
}

// The staging copy has a name of its own: a file of the source's name in the staging folder,
// or the source itself there, is left as it was.
TEST_F(SendFile, OnlyTheWorkersOwnStagingCopyIsRemoved) {
  FileServer server(ServerMode::kNormal);
  ASSERT_NE(server.port(), 0);
  const std::vector<uint8_t> other = MakeFile("Email_ETH/day.bin", 300);
  const std::vector<uint8_t> bytes = MakeFile("Micro_SD/day.bin", 700);
  ASSERT_TRUE(Send(JobFor(server)));
  EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
  EXPECT_EQ(server.last().data, bytes);
  EXPECT_EQ(ReadBytes("Email_ETH/day.bin"), other);

  Job j = JobFor(server);
  j.source = "\\Email_ETH\\day.bin";
  ASSERT_TRUE(Send(j));
  EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
  EXPECT_EQ(server.last().data, other);
  EXPECT_EQ(StagingCopies(), std::vector<std::string>{"day.bin"});
  EXPECT_EQ(ReadBytes("Email_ETH/day.bin"), other);
}

TEST_F(SendFile, StagingCopyThatCannotBeMadeGivesMinusSix) {
  FileServer server(ServerMode::kNormal);
  ASSERT_NE(server.port(), 0);
  MakeFile("Micro_SD/day.bin", 700);
  host_fault_fail_writes_after(0);  // a full disk
  ASSERT_TRUE(Send(JobFor(server)));
  EXPECT_EQ(WaitEnd(), SENDFILE_NO_STAGING);
  host_fault_clear();
  EXPECT_TRUE(StagingCopies().empty());
  fs::remove_all(root_ / "Email_ETH");  // no staging folder
  ASSERT_TRUE(Send(JobFor(server)));
  EXPECT_EQ(WaitEnd(), SENDFILE_NO_STAGING);
  EXPECT_FALSE(server.last().header);
}

// A new run while the worker still holds a transfer of the last one (in its data blocks): that
// transfer is closed and its staging copy removed before the next one is taken, and its end
// does not show in the new run.
TEST_F(SendFile, NewRunWaitsUntilTheWorkerIsIdle) {
  FileServer old_server(ServerMode::kStall, "secret", {}, 1), server(ServerMode::kNormal);
  ASSERT_NE(old_server.port(), 0);
  ASSERT_NE(server.port(), 0);
  MakeFile("Micro_SD/big.bin", 4 << 20);
  Job big = JobFor(old_server);
  big.source = "\\Micro_SD\\big.bin";
  ASSERT_TRUE(Send(big));
  ASSERT_TRUE(WaitServer(old_server, [](const ServerSession& s) { return s.blocks.size() == 1; }));
  ASSERT_EQ(StagingCopies().size(), 1u);

  sendfile_start();
  EXPECT_EQ(State(), SENDFILE_IDLE);
  const std::vector<uint8_t> bytes = MakeFile("Micro_SD/day.bin", 1200);
  ASSERT_TRUE(Send(JobFor(server)));
  EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
  for (int32_t s : seen_) EXPECT_GE(s, 1) << "a state of the earlier run showed";
  EXPECT_TRUE(WaitServer(old_server, [](const ServerSession& s) { return s.client_closed; }));
  EXPECT_EQ(server.last().data, bytes);
  EXPECT_TRUE(StagingCopies().empty());
}

// The worker is held where a transfer that has ended closes its connection: what a server
// sees as the end. The result shows by then, so a start that comes now is taken, and it runs
// and reports on its own, not with the last one's result.
TEST_F(SendFile, AStartWhileTheLastTransferClosesRunsOnItsOwn) {
  FileServer server(ServerMode::kNormal);
  ASSERT_NE(server.port(), 0);
  std::ofstream(root_ / "Micro_SD/day.bin", std::ios::binary);
  fs::resize_file(root_ / "Micro_SD/day.bin", 20000001);
  const std::vector<uint8_t> bytes = MakeFile("Micro_SD/next.bin", 1200);
  g_at_close = false;
  g_release = false;
  sendfile_set_close_hook(HoldFirstClose);
  ASSERT_TRUE(Send(JobFor(server)));
  ASSERT_TRUE(testwait::until([] { return g_at_close.load(); }, 30s));
  EXPECT_EQ(State(), SENDFILE_BAD_SOURCE);
  Job next = JobFor(server);
  next.source = "\\Micro_SD\\next.bin";
  EXPECT_TRUE(Send(next));
  EXPECT_EQ(State(), 1);
  g_release = true;
  EXPECT_EQ(WaitEnd(), SENDFILE_DONE);
  for (int32_t s : seen_) EXPECT_GE(s, 1) << "the last transfer's result showed";
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.last().data, bytes);
  EXPECT_TRUE(StagingCopies().empty());
}

}  // namespace

// The HMI link against a tool client written from the link's layout, on loopback: server
// requests, session commands, the project, password and user-file transfers with their
// limits and failures, the idle drop, the configuration and the HMI program's start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "host/ce_base.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "platform/hmi_link.h"
#include "tests/hmi/hmi_client.h"
#include "tests/host/host_test_root.h"
#include "tests/support/held_port.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Paths are relative to ROOT. A project transfer writes into the exchange folder, an install
// copies from there to the installed folder, and the configuration copies the other way.
constexpr const char* kExchange = "Email_ETH/Sirevoy";
constexpr const char* kInstalled = "System_Disk/Trelvane/Sirevoy";
constexpr const char* kUser = "Micro_SD/Sirevo/user";

int16_t Reg(uint32_t address) {
  int16_t v = 0;
  UserShare_Get_Short(address, &v);
  return v;
}

// A user-file header with its name.
hmitool::Bytes UserFile(const std::string& name, uint32_t size) {
  // The name follows the header as raw bytes without a terminator, and its length field comes from
  // size(), so a name with a NUL inside goes out whole: "nul\0in" is sent as 6 bytes.
  hmitool::Bytes h = hmitool::Header(HMI_USER_FILE, uint32_t(name.size()), 0, size);
  h.insert(h.end(), name.begin(), name.end());
  return h;
}

// Two digits with a leading zero: 3 gives Sirevoy_03.txt, 15 gives Sirevoy_15.txt.
std::string ProjectName(int n) {
  char name[32];
  snprintf(name, sizeof name, "Sirevoy_%02d.txt", n);
  return name;
}

// Gives each test its own ROOT, a held port, an open shared-register file and a configured link. A
// test talks to the link through tool clients and then checks the files below ROOT and the
// registers.
class HmiLinkTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    port_ = held_.port();  // the service's listener binds it beside the hold
    // The settings carry the port, so they are loaded before the link is configured.
    Settings(true);
    ASSERT_EQ(host_fleet_open(), 0);
    // The folders the first-cycle configuration makes.
    for (const char* f : {kExchange, kInstalled, kUser}) fs::create_directories(root_ / f);
    ASSERT_EQ(hmi_link_configure(), 1);
  }
  void TearDown() override {
    // Closing the link writes the quit pair to registers 8203 and 8204, so it comes before the
    // shared-register file is closed.
    hmi_link_close();
    // A failed ASSERT leaves a test early, past its own host_fault_clear; clearing here keeps a
    // write fault from reaching the next test.
    host_fault_clear();
    host_pac_load_text("");
    host_fleet_close();
    TempRoot::TearDown();
  }
  // May be called while the link runs: the card cases change sd between two connections without
  // configuring again.
  void Settings(bool card) {
    host_pac_load_text(("hmi_port = " + std::to_string(port_) + "\nsd = " + (card ? "1" : "0") +
                        "\n").c_str());
  }
  // A connection with a session opened and its command sent.
  void Session(hmitool::Client& c, uint8_t command) {
    ASSERT_TRUE(c.Connect(port_));
    // The session header gets no answer of its own; the first answer a test reads belongs to the
    // command sent after it.
    ASSERT_TRUE(c.SendHeader(HMI_SESSION));
    ASSERT_TRUE(c.SendHeader(command));
  }
  // The names in a folder below ROOT.
  std::set<std::string> Names(const std::string& folder) {
    // Lists whatever lies directly in the folder, so a temporary file left by a transfer shows up
    // in a name set or a count.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / folder))
      names.insert(e.path().filename().string());
    return names;
  }
  // Every path below ROOT.
  std::set<std::string> Tree() {
    // Covers all of ROOT and not just the user folder: "../evil.txt" taken literally would land in
    // Micro_SD/Sirevo, outside the user folder but still in this set.
    std::set<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      all.insert(fs::relative(e.path(), root_).string());
    return all;
  }
  testwire::HeldPort held_;
  uint16_t port_ = 0;
};

TEST_F(HmiLinkTest, ServerRequestsAreAnsweredAndTheConnectionClosed) {
  struct Case {
    bool card;
    uint8_t code;
    int answer;  // -1: none
  } cases[] = {
      {true, HMI_CARD_QUERY, HMI_CARD_YES},
      {false, HMI_CARD_QUERY, HMI_CARD_NO},
      {true, HMI_ECHO, HMI_ECHO},
      {true, 0x55, -1},
      {true, HMI_DONE, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.code));
    Settings(k.card);
    hmitool::Client c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(c.SendHeader(k.code));
    if (k.answer >= 0) {
      EXPECT_EQ(c.Answer(), k.answer);
    }
    // Closed() is true only when nothing more was sent, so for the cases with answer -1 this also
    // proves that no answer came.
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(HmiLinkTest, QuitAndUnknownCommandsEndTheirSessionButNotTheLink) {
  {
    hmitool::Client c;
    Session(c, HMI_QUIT);
    EXPECT_EQ(c.Answer(), HMI_DONE);
    EXPECT_EQ(Reg(8203), FLEET_QUIT_CODE_1);
    EXPECT_EQ(Reg(8204), FLEET_QUIT_CODE_2);
  }
  {
    hmitool::Client c;
    Session(c, 0x42);
    EXPECT_EQ(c.Answer(), HMI_FAILED);
    EXPECT_TRUE(c.Closed());
  }
  // Clears the code left by the first quit, so that the check below can only pass if the second
  // quit wrote it again.
  UserShare_Set_Short(8203, 0);
  hmitool::Client c;
  Session(c, HMI_QUIT);
  EXPECT_EQ(c.Answer(), HMI_DONE);
  EXPECT_EQ(Reg(8203), FLEET_QUIT_CODE_1);
}

TEST_F(HmiLinkTest, ProjectFilesArriveWholeAndOnlyThoseNamed) {
  const std::string big(HMI_BLOCK_MAX, 'x');
  {
    hmitool::Client c;
    Session(c, HMI_PROJECT);
    ASSERT_TRUE(c.SendHeader(0xA3));  // the low four bits: file 03
    ASSERT_TRUE(c.SendBlock("alpha"));
    ASSERT_TRUE(c.SendBlock(big));  // 4096 is a data block
    ASSERT_TRUE(c.SendEnd());
    ASSERT_TRUE(c.SendHeader(0x0F));
    ASSERT_TRUE(c.SendBlock("omega"));
    ASSERT_TRUE(c.SendEnd());
    // Project blocks are not acknowledged one by one: the first answer of the whole session is the
    // one after this header.
    ASSERT_TRUE(c.SendHeader(HMI_END));
    EXPECT_EQ(c.Answer(), HMI_DONE);
  }
  EXPECT_EQ(Names(kExchange), (std::set<std::string>{ProjectName(3), ProjectName(15)}));
  EXPECT_EQ(Read(std::string(kExchange) + "/" + ProjectName(3)), "alpha" + big);
  EXPECT_EQ(Read(std::string(kExchange) + "/" + ProjectName(15)), "omega");

  // A data header past the limit, or an empty one with an end mark, fails the transfer; the
  // file it broke keeps what it held.
  struct Bad {
    uint32_t length, end_mark;
  } bad[] = {{HMI_BLOCK_MAX + 1, 0}, {0, 1}, {0xFFFFFFFFu, 0}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.length);
    hmitool::Client c;
    Session(c, HMI_PROJECT);
    ASSERT_TRUE(c.SendHeader(0x03));
    ASSERT_TRUE(c.SendBlock("half"));
    ASSERT_TRUE(c.SendHeader(0, 0, b.end_mark, b.length));
    EXPECT_EQ(c.Answer(), HMI_FAILED);
    // "half" was sent before the bad header, so the old content here shows that a broken transfer
    // does not touch the file under its final name.
    EXPECT_EQ(Read(std::string(kExchange) + "/" + ProjectName(3)), "alpha" + big);
    EXPECT_EQ(Names(kExchange).size(), 2u) << "a temporary file was left";
  }
}

TEST_F(HmiLinkTest, PasswordFileIsOwnerOnlyAndNeverLogged) {
  // Capturing starts before the first password byte is sent and ends after the failed transfer, so
  // the link's messages for both sessions are searched.
  testing::internal::CaptureStderr();
  {
    hmitool::Client c;
    Session(c, HMI_PASSWORD);
    // The first line is split over two blocks, "hunter" and "2", and must be joined in the file.
    // The search for "hunter" below finds a logged block as well as a logged whole line.
    ASSERT_TRUE(c.SendBlock("hunter"));
    ASSERT_TRUE(c.SendHeader(0, 0, 7, 0));  // empty with an end mark: passed over
    ASSERT_TRUE(c.SendBlock("2\r\nadmin:x\n"));
    ASSERT_TRUE(c.SendEnd());
    EXPECT_EQ(c.Answer(), HMI_DONE);
  }
  const std::string file = std::string(kInstalled) + "/passwd.txt";
  EXPECT_EQ(Read(file), "hunter2\r\nadmin:x\n");
  // The mask leaves the nine read, write and execute bits; they must be exactly 0600.
  EXPECT_EQ(fs::status(root_ / file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    hmitool::Client c;
    Session(c, HMI_PASSWORD);
    ASSERT_TRUE(c.SendBlock("other"));
    ASSERT_TRUE(c.SendHeader(0, 0, 0, HMI_BLOCK_MAX + 1));
    EXPECT_EQ(c.Answer(), HMI_FAILED);
  }
  EXPECT_EQ(Read(file), "hunter2\r\nadmin:x\n");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("hunter"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("other"), std::string::npos) << errors;
}

TEST_F(HmiLinkTest, UserFilesAreSentSkippedOrRewrittenBlockByBlock) {
  Write(std::string(kUser) + "/same.bin", "1234");
  Write(std::string(kUser) + "/other.bin", "1234");
  {
    hmitool::Client c;
    Session(c, HMI_USER_FILES);
    ASSERT_TRUE(c.Send(UserFile("new.txt", 5)));
    EXPECT_EQ(c.Answer(), HMI_ACK);
    ASSERT_TRUE(c.SendBlock("abc"));
    EXPECT_EQ(c.Answer(), HMI_ACK);
    ASSERT_TRUE(c.SendBlock("de"));
    EXPECT_EQ(c.Answer(), HMI_ACK);
    // The end header is not answered: the next answer read belongs to the next file's header.
    ASSERT_TRUE(c.SendEnd());
    // Present with the announced size: skipped, no data follows.
    ASSERT_TRUE(c.Send(UserFile("same.bin", 4)));
    EXPECT_EQ(c.Answer(), HMI_SKIP);
    // Present with another size: rewritten.
    ASSERT_TRUE(c.SendHeader(0x77));  // neither a file header nor the end: passed over
    // The announced size 2 differs from the 4 bytes on disk, so the file is rewritten. The data
    // goes into the existing other.bin; the count of 3 files below rules out a second file in
    // capitals.
    ASSERT_TRUE(c.Send(UserFile("OTHER.BIN", 2)));  // case ignored
    EXPECT_EQ(c.Answer(), HMI_ACK);
    ASSERT_TRUE(c.SendBlock("zz"));
    EXPECT_EQ(c.Answer(), HMI_ACK);
    ASSERT_TRUE(c.SendEnd());
    ASSERT_TRUE(c.SendHeader(HMI_END));
    EXPECT_EQ(c.Answer(), HMI_DONE);
  }
  EXPECT_EQ(Read(std::string(kUser) + "/new.txt"), "abcde");
  EXPECT_EQ(Read(std::string(kUser) + "/same.bin"), "1234");
  EXPECT_EQ(Read(std::string(kUser) + "/other.bin"), "zz");
  EXPECT_EQ(Names(kUser).size(), 3u);
}

TEST_F(HmiLinkTest, UserFileNamesThatAreNotPlainNamesAreRefused) {
  const std::set<std::string> before = Tree();
  // The explicit lengths 3 and 6 matter for the NUL case, where a plain literal would stop after
  // "nul". The 78 characters are one more than the longest accepted name.
  const std::string names[] = {
      "../evil.txt", "a/b", "a\\b", "..", "x..y", ".", "", std::string("c\x01l", 3),
      std::string("nul\0in", 6), "tab\tname", std::string(78, 'n'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    hmitool::Client c;
    Session(c, HMI_USER_FILES);
    ASSERT_TRUE(c.Send(UserFile(name, 1)));
    // A refused name is answered twice: once for the file and once for the session that ends with
    // it.
    EXPECT_EQ(c.Answer(), HMI_FAILED);
    EXPECT_EQ(c.Answer(), HMI_FAILED) << "the session's final answer";
  }
  {
    // A name length no name has is refused before anything more is read.
    hmitool::Client c;
    Session(c, HMI_USER_FILES);
    ASSERT_TRUE(c.SendHeader(HMI_USER_FILE, 0xFFFFFFFFu, 0, 1));
    // Only the header was sent, so a link that waited for the announced name would give -1 here.
    EXPECT_EQ(c.Answer(), HMI_FAILED);
  }
  // Compared before the accepted name below adds a file to the tree.
  EXPECT_EQ(Tree(), before);
  // The longest name that fits the path: accepted.
  hmitool::Client c;
  Session(c, HMI_USER_FILES);
  const std::string longest(77, 'n');
  ASSERT_TRUE(c.Send(UserFile(longest, 1)));
  EXPECT_EQ(c.Answer(), HMI_ACK);
  ASSERT_TRUE(c.SendBlock("!"));
  EXPECT_EQ(c.Answer(), HMI_ACK);
  ASSERT_TRUE(c.SendEnd());
  ASSERT_TRUE(c.SendHeader(HMI_END));
  EXPECT_EQ(c.Answer(), HMI_DONE);
  EXPECT_EQ(Read(std::string(kUser) + "/" + longest), "!");
}

TEST_F(HmiLinkTest, AFailedTransferAnswersFailureAndKeepsTheOldFile) {
  Write(std::string(kUser) + "/keep.txt", "old");
  {
    // The disk refuses the write: the block is not acknowledged, the session fails.
    host_fault_fail_writes_after(0);
    hmitool::Client c;
    Session(c, HMI_USER_FILES);
    ASSERT_TRUE(c.Send(UserFile("keep.txt", 9)));
    // The fault strikes the first write, yet the file header is still acknowledged; the failure
    // shows only at the data block.
    EXPECT_EQ(c.Answer(), HMI_ACK);
    ASSERT_TRUE(c.SendBlock("new bytes"));
    EXPECT_EQ(c.Answer(), HMI_FAILED);
    host_fault_clear();
  }
  {
    // The tool goes away inside the file.
    hmitool::Client c;
    Session(c, HMI_USER_FILES);
    ASSERT_TRUE(c.Send(UserFile("keep.txt", 9)));
    EXPECT_EQ(c.Answer(), HMI_ACK);
    // 3 of the 9 announced bytes are sent, then the end of this scope takes the client away.
    ASSERT_TRUE(c.SendBlock("new"));
    EXPECT_EQ(c.Answer(), HMI_ACK);
  }
  // No answer tells when the link has noticed the lost connection, so the folder is polled until
  // only keep.txt is left.
  EXPECT_TRUE(testwait::until([&] { return Names(kUser).size() == 1; }, 20s, 10ms))
      << "a temporary file was left";
  EXPECT_EQ(Read(std::string(kUser) + "/keep.txt"), "old");
}

TEST_F(HmiLinkTest, AnIdleSessionIsDroppedAfter100Seconds) {
  const DWORD t0 = 5000000;
  // The tick is set and held before the session opens, so its idle time counts from t0 and moves
  // only when the test moves it.
  host_set_tick(t0);
  host_hold_tick(true);
  hmitool::Client session;
  ASSERT_TRUE(session.Connect(port_));
  ASSERT_TRUE(session.SendHeader(HMI_SESSION));
  // Connections are served in turn: the echo's answer shows the session was opened.
  hmitool::Client probe;
  // Without this wait the tick could be moved before the link had opened the session, and the idle
  // time would then start too late.
  ASSERT_TRUE(probe.Connect(port_));
  ASSERT_TRUE(probe.SendHeader(HMI_ECHO));
  ASSERT_EQ(probe.Answer(), HMI_ECHO);
  host_set_tick(t0 + 99999);
  EXPECT_FALSE(session.Closed(500)) << "dropped before 100 s";
  // The limit is inclusive: 99999 ms keeps the session, 100000 ms drops it.
  host_set_tick(t0 + 100000);
  EXPECT_TRUE(session.Closed());
  host_hold_tick(false);
  // The link serves on.
  hmitool::Client c;
  Session(c, HMI_QUIT);
  EXPECT_EQ(c.Answer(), HMI_DONE);
}

TEST_F(HmiLinkTest, ConfigurationCopiesOnlyAWholeInstalledProject) {
  hmi_link_close();
  EXPECT_EQ(Reg(8203), FLEET_QUIT_CODE_1);
  EXPECT_EQ(Reg(8204), FLEET_QUIT_CODE_2);
  // A value other than 0, so that the clearing by the configuration can be seen; word starts at -1
  // for the same reason.
  UserShare_Set_Long(8205, 9);
  for (int n = 0; n < HMI_PROJECT_FILES; ++n)
    Write(std::string(kInstalled) + "/" + ProjectName(n), "file " + std::to_string(n));
  // One missing file is enough for none to be copied: the exchange folder must stay empty although
  // the other files are there.
  fs::remove(root_ / kInstalled / ProjectName(7));
  ASSERT_EQ(hmi_link_configure(), 1);
  EXPECT_EQ(Reg(8203), 0);
  EXPECT_EQ(Reg(8204), 0);
  int32_t word = -1;
  UserShare_Get_Long(8205, &word);
  EXPECT_EQ(word, 0);
  EXPECT_TRUE(Names(kExchange).empty());
  hmi_link_close();

  // With the gap filled the same call copies the whole set.
  Write(std::string(kInstalled) + "/" + ProjectName(7), "file 7");
  ASSERT_EQ(hmi_link_configure(), 1);
  EXPECT_EQ(Names(kExchange).size(), size_t(HMI_PROJECT_FILES));
  EXPECT_EQ(Read(std::string(kExchange) + "/" + ProjectName(15)), "file 15");
}

// The stand-in HMI program records its starts and ends at the quit pair.
TEST_F(HmiLinkTest, InstallCopiesTheProjectAndStartsTheHmiProgram) {
  fs::copy_file(TRELVANE_SOURCE_DIR "/tools/hmi_stand_in.py", root_ / Trelvane("Sirevo-TSL.exe"));
  fs::permissions(root_ / Trelvane("Sirevo-TSL.exe"), fs::perms::owner_all);
  for (int n = 0; n < HMI_PROJECT_FILES; ++n)
    Write(std::string(kExchange) + "/" + ProjectName(n), "new " + std::to_string(n));
  // A quit code left from an earlier end; the install must clear it before the program starts.
  UserShare_Set_Short(8203, FLEET_QUIT_CODE_1);
  {
    hmitool::Client c;
    Session(c, HMI_INSTALL);
    EXPECT_EQ(c.Answer(), HMI_DONE);
  }
  EXPECT_EQ(Read(std::string(kInstalled) + "/" + ProjectName(9)), "new 9");
  EXPECT_EQ(Reg(8203), 0) << "run registers cleared before the start";
  const std::string log = Trelvane("Sirevo-TSL.log");
  // The program runs as its own process and writes its log in its own time, so the test polls for
  // the text.
  ASSERT_TRUE(testwait::until([&] { return Read(log).find("start") != std::string::npos; }, 30s,
                              20ms));
  EXPECT_NE(Read(log).find("args=0"), std::string::npos) << Read(log);
  hmitool::Client c;
  Session(c, HMI_QUIT);
  EXPECT_EQ(c.Answer(), HMI_DONE);
  // The quit command only sets the registers; the program sees them there and logs its end, which
  // proves the whole path from tool to program.
  EXPECT_TRUE(testwait::until([&] { return Read(log).find("quit") != std::string::npos; }, 30s,
                              20ms))
      << Read(log);
}

}  // namespace

// The HMI and file functions of the maker's table: alarm messages, scaling, directories and
// the 3G link control against the recorded dial-up calls.
#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/os/q7_clock.h"
#include "host/dialup.h"
#include "host/fleetmem.h"
#include "platform/io/io_records.h"
#include "platform/io/slot_config.h"
#include "tests/fblib/fb_fixture.h"

namespace {

namespace fs = std::filesystem;

// The letter case differs from the folder SetUp makes; both name one place because controller
// paths ignore case.
constexpr const char* kAlarm = "\\EMAIL_ETH\\g_alarm\\current_alarm.bin";

// A controller file's bytes ("" when missing).
std::string ReadFile(const char* controller_path) {
  char path[HOST_PATH_MAX];
  if (host_map_path(controller_path, path, sizeof path) != 0) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int16_t Reg(uint32_t address) {
  int16_t v = 0;
  UserShare_Get_Short(address, &v);
  return v;
}

// Calls the blocks by name on one shared set of variables. Each helper fills the inputs, puts a
// telltale value in the output, makes the call and returns the output, so the tests read as plain
// function calls.
class HmiBlocks : public FbTest {
 protected:
  void SetUp() override {
    FbTest::SetUp();
    ASSERT_EQ(host_fleet_open(), 0);
    code_ = b_.var_dint("code");
    ok_ = b_.var_bool("ok");
    text_ = b_.var_string("text", 255);
    path_ = b_.var_string("path", 120);
    path2_ = b_.var_string("path2", 120);
    in_ = b_.var_real("in");
    out_ = b_.var_real("out");
    Build();
    fs::create_directories(root_ / "Email_ETH" / "g_Alarm");
    // 8207 counts the records written; while 8209 is 1 the counts do not restart. They outlive a
    // single call, so each test starts them from zero.
    for (uint32_t r : {8207u, 8208u, 8209u}) UserShare_Set_Short(r, 0);
  }
  void TearDown() override {
    // Closed before the base fixture goes, the reverse of the order in SetUp.
    host_fleet_close();
    FbTest::TearDown();
  }
  // MSGARY_W (CODE, TEXT, OK).
  bool Message(int32_t code, const std::string& text) {
    SetD(code_, code);
    SetStr(text_, text);
    // After a true result the flag goes in as false, so a run of expected successes cannot pass on
    // a value left by the call before.
    SetB(ok_, !B(ok_));
    Call("MSGARY_W", {code_, text_, ok_});
    return B(ok_);
  }
  // Records lie end to end, 300 bytes each: record 2 is bytes 600 to 899. If the file is shorter
  // than n * 300 bytes, substr throws and the test fails.
  std::string Record(int n) { return ReadFile(kAlarm).substr(size_t(n) * 300, 300); }
  // A one-path directory function (PATH, OK).
  bool Dir(const char* name, const std::string& path) {
    SetStr(path_, path);
    SetB(ok_, !B(ok_));
    Call(name, {path_, ok_});
    return B(ok_);
  }
  bool Copy(const std::string& source, const std::string& target) {
    SetStr(path_, source);
    SetStr(path2_, target);
    SetB(ok_, !B(ok_));
    Call("F_CP_DIR", {path_, path2_, ok_});
    return B(ok_);
  }
  float Convert(const char* name, int32_t channel, float in) {
    SetD(code_, channel);
    SetR(in_, in);
    // No case expects -999, so a function that leaves its output alone cannot pass for one that
    // returned 0.
    SetR(out_, -999.0f);
    Call(name, {code_, in_, out_});
    return R(out_);
  }
  // symlink_status looks at the name itself, so a link counts as existing even when its target is
  // missing. The link tests need this: a plain exists() would overlook a dangling link that was
  // copied.
  bool Exists(const std::string& relative) { return fs::exists(fs::symlink_status(root_ / relative)); }
  uint16_t code_, ok_, text_, path_, path2_, in_, out_;
};

TEST_F(HmiBlocks, AlarmRecordsCarryTheStampOfTheirCodeAndTheCleanedMessage) {
  // The stamps below show 2024, 3, 5, 8, 7 and 6; the 2 between month and day does not appear in
  // them.
  Q7Os_PublishClock(ClockSnapshot{2024, 3, 2, 5, 8, 7, 6, 0});
  EXPECT_FALSE(Message(-10, "no"));
  EXPECT_FALSE(Message(-5, "no"));
  EXPECT_EQ(GetFileAttributes(kAlarm), INVALID_FILE_ATTRIBUTES) << "a refused code touches nothing";
  UserShare_Set_Short(8209, 1);  // the HMI reads: the counts do not restart
  struct Case {
    int32_t code;
    // Always 20 characters, with numbers below ten padded by a space. The code chooses only the
    // mark after the day: a full stop for -7, a comma for -9, a semicolon for -8, an @ for -6.
    const char* stamp;
  } cases[] = {
      {-7, "2024/ 3/ 5. 8: 7: 6,"},
      {-9, "2024/ 3/ 5, 8: 7: 6,"},
      {-8, "2024/ 3/ 5; 8: 7: 6,"},
      {-6, "2024/ 3/ 5@ 8: 7: 6,"},
  };
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(cases[n].code);
    ASSERT_TRUE(Message(cases[n].code, "line\none\rend"));
    EXPECT_EQ(Reg(8207), n + 1);
    // The line feed and the carriage return each become one space. 20 bytes of stamp, 12 of text
    // and 268 zeros make up the 300, so nothing stray may follow the message.
    EXPECT_EQ(Record(n), std::string(cases[n].stamp) + "line one end" + std::string(268, '\0'));
  }
  uint64_t size = 0;
  EXPECT_TRUE(host_file_size(kAlarm, &size));
  // 30 records of 300 bytes: the file has its full size after only four messages.
  EXPECT_EQ(size, 9000u);
  // The longest message: 255 characters, then the two zero bytes.
  const std::string longest(255, 'm');
  ASSERT_TRUE(Message(-7, longest));
  // The text starts behind the 20-byte stamp; 255 characters and two zeros take 257 of the 280
  // bytes left in the record.
  EXPECT_EQ(Record(4).substr(20, 257), longest + std::string(2, '\0'));
}

TEST_F(HmiBlocks, TheAlarmFileHoldsThirtyRecordsUntilTheHmiHasReadThem) {
  fs::remove_all(root_ / "Email_ETH" / "g_Alarm");  // made again by the first message
  // Without this the counts could restart during the loop and the file would never fill up.
  UserShare_Set_Short(8209, 1);
  for (int n = 0; n < 30; ++n) ASSERT_TRUE(Message(-9, "m" + std::to_string(n))) << n;
  // The whole file is kept for comparison, so a refused message that changed even one byte would
  // show.
  const std::string full = ReadFile(kAlarm);
  // The count stands at 30 and the records are numbered 0 to 29, so there is no place for this
  // one.
  EXPECT_FALSE(Message(-9, "one too many"));
  EXPECT_EQ(ReadFile(kAlarm), full);
  EXPECT_EQ(Reg(8207), 30);
  // A count from the HMI's side that names no record is refused the same way.
  UserShare_Set_Short(8207, -3);
  EXPECT_FALSE(Message(-9, "nowhere"));
  EXPECT_EQ(ReadFile(kAlarm), full);
  // The HMI has read everything and is done: the next message is record 0 again.
  UserShare_Set_Short(8207, 30);
  UserShare_Set_Short(8208, 30);
  UserShare_Set_Short(8209, 0);
  ASSERT_TRUE(Message(-9, "again"));
  // The count went back from 30 to 0 before the message was stored, then up to 1.
  EXPECT_EQ(Reg(8207), 1);
  EXPECT_EQ(Reg(8208), 0);
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "again".
  EXPECT_EQ(Record(0).substr(20, 7), std::string("again\0\0", 7));
  // A restart resets the counts but does not wipe the file: record 1 still holds "m1" from the
  // first round.
  EXPECT_EQ(Record(1), full.substr(300, 300));
}

TEST_F(HmiBlocks, ConversionsFollowTheScalingTable) {
  // Bank 0 (channels 0..9): first input, second input, output at each.
  std::vector<int32_t> words(40, 0);
  auto channel = [&](int k, float x1, float x2, float y1, float y2) {
    const float v[4] = {x1, x2, y1, y2};
    // The table is made of 32-bit words that hold the bit patterns of floats, so the values are
    // copied as bytes and not converted. Channel 4 takes words 16 to 19.
    std::memcpy(&words[4 * k], v, sizeof v);
  };
  channel(0, 0, 10, 0, 100);
  channel(1, 0, 10, 0, 100);
  channel(2, 0, 10, 5, 5);      // equal outputs: not enabled
  channel(3, 4, 4, 0, 1);       // equal inputs: not enabled
  channel(4, 0, 10, 100, 0);    // falling
  IoDeviceRecord r{};
  r.type = 42;
  // The record only points into words, so the vector must not be resized or destroyed while r is
  // in use.
  r.params = reinterpret_cast<const uint8_t*>(words.data());
  r.param_count = 40;
  slot_io_set_scaling(r, db());
  struct Case {
    const char* name;
    int32_t channel;
    // Inputs beyond the range are held at its ends: on channel 1, 12 gives 100 and -1 gives 0. On
    // the falling channel 4, 2.5 gives 100 - 100 * 2.5 / 10 = 75, and 75 converts back to 2.5.
    // Channel 0 yields 0 although its entry equals that of channel 1. Channels 2 and 3 yield 0
    // both ways, where one direction would divide by zero.
    float in, out;
  } cases[] = {
      {"CONVERT_TO_ENG", 1, 5.0f, 50.0f},     {"CONVERT_TO_ENG", 1, 12.0f, 100.0f},
      {"CONVERT_TO_ENG", 1, -1.0f, 0.0f},     {"CONVERT_TO_ENG", 4, 2.5f, 75.0f},
      {"CONVERT_TO_ENG", 0, 5.0f, 0.0f},      {"CONVERT_TO_ENG", 30, 5.0f, 0.0f},
      {"CONVERT_TO_ENG", -1, 5.0f, 0.0f},     {"CONVERT_TO_ENG", 2, 5.0f, 0.0f},
      {"CONVERT_TO_ENG", 3, 4.0f, 0.0f},      {"CONVERT_TO_ENG", 25, 5.0f, 0.0f},
      {"CONVERT_TO_PHY", 1, 50.0f, 5.0f},     {"CONVERT_TO_PHY", 1, 150.0f, 10.0f},
      {"CONVERT_TO_PHY", 1, -20.0f, 0.0f},    {"CONVERT_TO_PHY", 4, 75.0f, 2.5f},
      {"CONVERT_TO_PHY", 0, 50.0f, 0.0f},     {"CONVERT_TO_PHY", 2, 5.0f, 0.0f},
      {"CONVERT_TO_PHY", 3, 0.5f, 0.0f},      {"CONVERT_TO_PHY", 30, 50.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.channel) + " " + std::to_string(c.in));
    EXPECT_FLOAT_EQ(Convert(c.name, c.channel, c.in), c.out);
  }
}

TEST_F(HmiBlocks, FolderIsCreatedOnlyNewBelowRootAndAwayFromTheDriversFiles) {
  fs::create_directories(root_ / "data");
  // The link stays inside ROOT, yet a path through it is refused; data/linked is checked at the
  // end because the folder would appear there.
  fs::create_directory_symlink(root_ / "data", root_ / "via");
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"\\data\\new", true},       {"\\DATA\\new", false},  // exists (case ignored)
      {"\\data\\a\\b", false},     {"\\data", false},       // missing parent, existing
      {"\\q7.hot", false},         {"..\\outside", false},
      {"\\via\\linked", false},    {"", false},
  };
  // The order matters: the first case makes the folder that the second then finds under another
  // letter case.
  for (const Case& c : cases) EXPECT_EQ(Dir("F_DIR", c.path), c.ok) << c.path;
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "new"));
  EXPECT_FALSE(Exists("q7.hot"));
  EXPECT_FALSE(Exists("data/linked"));
}

TEST_F(HmiBlocks, TreeCopyTakesEverythingAndRefusesWhatItMustNot) {
  Write("src/a.txt", "A");
  Write("src/sub/b.txt", "B");
  Write("src/sub/deeper/c.txt", "C");
  fs::create_directories(root_ / "empty");
  Write("plain.txt", "P");
  ASSERT_TRUE(Copy("\\src", "\\copy"));
  EXPECT_EQ(Read("copy/a.txt"), "A");
  EXPECT_EQ(Read("copy/sub/deeper/c.txt"), "C");
  Write("src/a.txt", "A2");
  EXPECT_TRUE(Copy("\\src", "\\copy"));  // into an existing folder, overwriting
  EXPECT_EQ(Read("copy/a.txt"), "A2");
  EXPECT_TRUE(Copy("\\empty", "\\empty2"));
  EXPECT_TRUE(fs::is_directory(root_ / "empty2"));

  // Makes sure the driver's folder exists, so the refusals that name it cannot be due to a missing
  // source.
  Write(Trelvane("q7.cod"), "code");
  struct Case {
    const char* source;
    const char* target;
    const char* not_made;  // below ROOT, must not exist afterwards ("" for none)
  } refused[] = {
      {"\\src", "\\src\\sub\\inside", "src/sub/inside"},  // TARGET below SOURCE
      {"\\src", "\\SRC", ""},                             // TARGET is SOURCE
      {"\\plain.txt", "\\x1", "x1"},                      // SOURCE no folder
      {"\\missing", "\\x2", "x2"},
      {"\\src", "\\plain.txt", ""},                       // TARGET a file
      {"\\System_Disk\\Trelvane", "\\x3", "x3"},          // the driver's folder
      {"\\", "\\x4", "x4"},
      {"\\System_Disk", "\\x5", "x5"},
      {"\\src", "\\System_Disk", "System_Disk/a.txt"},   // onto the driver's files
      {"\\src", "..\\out", ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    EXPECT_FALSE(Copy(c.source, c.target));
    // Empty where the target was there before or lies outside ROOT, so its absence proves nothing.
    if (*c.not_made) {
      EXPECT_FALSE(Exists(c.not_made));
    }
  }
  EXPECT_EQ(Read("plain.txt"), "P");

  // A link inside the tree is not followed: what it points to is not copied, and the copy
  // is not whole.
  fs::create_directory_symlink(root_ / "System_Disk" / "Trelvane", root_ / "src" / "evil");
  // Unlike the refusals above, this false comes with a partial copy: everything but the link has
  // arrived.
  EXPECT_FALSE(Copy("\\src", "\\copy3"));
  EXPECT_EQ(Read("copy3/sub/b.txt"), "B");
  EXPECT_FALSE(Exists("copy3/evil"));
}

TEST_F(HmiBlocks, TreeDeleteRemovesOnlyTheTreeAndNeverFollowsALink) {
  Write("tree/a.txt", "A");
  Write("tree/sub/b.txt", "B");
  Write("keep/k.txt", "K");
  // Deleting the tree must remove this name and leave keep/k.txt alone.
  fs::create_directory_symlink(root_ / "keep", root_ / "tree" / "sub" / "link");
  Write("plain.txt", "P");
  Write(Trelvane("q7.cod"), "code");
  fs::create_directory_symlink(root_ / "keep", root_ / "alias");
  struct Case {
    const char* path;
    const char* kept;
  } refused[] = {
      {"\\plain.txt", "plain.txt"},
      {"\\System_Disk\\Trelvane", "System_Disk/Trelvane/q7.cod"},
      {"\\System_Disk", "System_Disk/Trelvane/q7.cod"},
      {"\\", "plain.txt"},
      {"\\alias", "keep/k.txt"},  // itself a link
      {"\\missing", "plain.txt"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(Dir("F_DEL_DIR", c.path)) << c.path;
    // The result alone is not enough: a delete might report false after it has already removed
    // something.
    EXPECT_TRUE(Exists(c.kept)) << c.path;
  }
  EXPECT_TRUE(Dir("F_DEL_DIR", "\\tree"));
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(Read("keep/k.txt"), "K");
}

// Links that leave ROOT: a delete removes each as a name of its own and the tree goes whole;
// a copy leaves each out and says it is not whole. What they point to is never touched.
TEST_F(HmiBlocks, LinksLeavingRootGoWithADeletedTreeAndMakeACopyIncomplete) {
  // A writable array, since mkdtemp puts the final name in place of the X characters.
  char pattern[] = "/tmp/trelvane-outside-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path outside = pattern;
  std::ofstream(outside / "o.txt") << "O";
  struct Case {
    const char* what;
    fs::path target;  // what the link points to
    bool folder;
  } cases[] = {
      {"folder outside", outside, true},
      {"file outside", outside / "o.txt", false},
      {"nothing", outside / "missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code gone;
    fs::remove_all(root_ / "tree", gone);  // what an earlier case left
    fs::remove_all(root_ / "copy", gone);
    Write("tree/a.txt", "A");
    Write("tree/sub/b.txt", "B");
    if (c.folder) {
      fs::create_directory_symlink(c.target, root_ / "tree" / "sub" / "out");
    } else {
      fs::create_symlink(c.target, root_ / "tree" / "sub" / "out");
    }
    EXPECT_FALSE(Copy("\\tree", "\\copy"));
    EXPECT_EQ(Read("copy/sub/b.txt"), "B");
    // Exists() does not follow links, so this also catches a copied link whose target is missing.
    EXPECT_FALSE(Exists("copy/sub/out"));

    EXPECT_TRUE(Dir("F_DEL_DIR", "\\tree"));
    EXPECT_FALSE(Exists("tree"));
    EXPECT_TRUE(Dir("F_DEL_DIR", "\\copy"));
    // Read after both deletes, so neither they nor the copy can have altered the file outside.
    std::ifstream in(outside / "o.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "O");
  }
  std::error_code ignored;
  fs::remove_all(outside, ignored);
}

TEST_F(HmiBlocks, ThreeGFunctionsMakeTheirDialUpCalls) {
  host_dialup_clear_calls();
  SetB(ok_, false);
  Call("_3G_CONNECT", {ok_});
  EXPECT_TRUE(B(ok_));
  Call("_3G_READ_CMD", {code_});
  // Reads back the command 1 that _3G_CONNECT has just set.
  EXPECT_EQ(D(code_), 1);
  SetB(ok_, false);
  Call("_3G_DISCONNECT", {ok_});
  EXPECT_TRUE(B(ok_));
  host_dialup_set_status(0x1234);
  Call("_3G_STATE", {code_});
  // Only the low byte of the status comes through: 0x1234 gives 0x34.
  EXPECT_EQ(D(code_), 0x34);
  host_dialup_set_status(0);
  EXPECT_EQ(host_dialup_calls(),
            "set_command 1\nget_command\nset_disconnect_command\nget_status\n");

  struct Case {
    int32_t mode;
    const char* ip;
    bool ok;
  } cases[] = {
      {1, "10.0.0.1", true},  {0, "10.0.0.1", false},       {2, "10.0.0.1", false},
      {1, "255.255.255.255", false}, {1, "10.0.0", false},  {1, "host", false},
      {1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " mode " + std::to_string(c.mode));
    host_dialup_clear_calls();
    SetD(code_, c.mode);
    SetStr(path_, c.ip);
    // Starts as the opposite of the expected result, so an output that is never written fails the
    // case.
    SetB(ok_, !c.ok);
    Call("_3G_OPTION", {code_, path_, ok_});
    EXPECT_EQ(B(ok_), c.ok);
    EXPECT_EQ(host_dialup_calls(), c.ok ? "set_new_ping_ip 10.0.0.1\n" : "");
  }
  // The accepted address came first, so this also shows that the refused cases after it did not
  // overwrite the record.
  EXPECT_EQ(host_dialup_record().ping_ip, inet_addr("10.0.0.1"));
}

TEST_F(HmiBlocks, EveryFunctionTakesItsArgumentsAndHasNoInstance) {
  for (const char* name : {"PUB_STRING", "MSGARY_W", "CONVERT_TO_ENG", "CONVERT_TO_PHY", "F_DIR",
                           "F_CP_DIR", "F_DEL_DIR", "_3G_CONNECT", "_3G_DISCONNECT",
                           "_3G_STATE", "_3G_READ_CMD", "_3G_OPTION"}) {
    // These calls pass no arguments and ask about the function instead of running it; size 0 and
    // class 0 mark it as one that keeps no state between calls.
    EXPECT_EQ(Call(name, {}, nullptr, Q7FB_CHECK_ARGS), 1u) << name;
    EXPECT_EQ(Call(name, {}, nullptr, Q7FB_INSTANCE_SIZE), 0u) << name;
    EXPECT_EQ(Call(name, {}, nullptr, Q7FB_CLASS_ID), 0u) << name;
  }
}

}  // namespace

// User block libraries: the test's own shared objects installed into a temporary ROOT under
// the names the driver loads, in their valid, invalid, missing-export and malformed variants.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "platform/usrlib.h"
#include "shell/main/start_routes.h"
#include "tests/lifecycle/life_support.h"

namespace fs = std::filesystem;

namespace {

using Lines = std::vector<std::string>;

class UserLibs : public ::testing::Test {
 protected:
  TempRoot root;
  const std::string log_path = root.path() + "/lib.log";

  void SetUp() override {
    setenv("USRLIB_TEST_LOG", log_path.c_str(), 1);
    shell_install_route("user blocks");  // as the kernel's start does before the load
  }
  void TearDown() override {
    usrlib_free_all();
    unsetenv("USRLIB_TEST_LOG");
  }

  std::string dll(const std::string& file) const {
    return root.path() + "/System_Disk/Trelvane/" + file;
  }
  // Installs the variant's shared object as `file` (a new file, never one written over).
  void install(const std::string& variant, const std::string& file) const {
    fs::remove_all(dll(file));
    fs::copy_file(std::string(USRLIB_TEST_LIBS) + "/" + variant + ".so", dll(file));
  }
  Lines log() const {
    std::ifstream in(log_path);
    Lines lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_log() const { fs::remove(log_path); }
  // Still mapped by the process?
  bool mapped(const std::string& file) const {
    void* h = dlopen(dll(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
};

// The walk the registry makes, as "<index> <name>" per block.
Lines Walk() {
  Lines names;
  if (!usrlib_begin_blocks()) return names;
  int i = 0;
  for (bool more = usrlib_first_block(&i); more; more = usrlib_next_block(&i)) {
    const char* name = usrlib_block_name(i);
    names.push_back(std::to_string(i) + " " + (name ? name : "(null)"));
    EXPECT_NE(usrlib_block_handler(i), nullptr) << i;
  }
  usrlib_end_blocks(0);
  return names;
}

TEST_F(UserLibs, BothLoadInOrderShowTheirTextsAndAreFreedInTableOrder) {
  install("user_c", "USER_C.DLL");
  install("brevantix", "Brevantix.DLL");
  testing::internal::CaptureStderr();
  EXPECT_EQ(usrlib_load_all(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The version is asked of USER_C.DLL only.
  EXPECT_EQ(log(), (Lines{"USER_C:load", "USER_C:IsValid", "USER_C:GetLibInfo", "USER_C:GetLibVer",
                          "Brevantix:load", "Brevantix:IsValid", "Brevantix:GetLibInfo"}));
  const UserLibEntry* first = usrlib_entry(0);
  const UserLibEntry* second = usrlib_entry(1);
  EXPECT_STREQ(first->file, "USER_C.DLL");
  EXPECT_STREQ(first->info, "USER_C blocks ?t?");  // what is not ASCII shows as '?'
  EXPECT_STREQ(first->version, "USER_C 1.2");
  EXPECT_STREQ(second->file, "Brevantix.DLL");
  EXPECT_STREQ(second->info, "Brevantix blocks ?t?");
  EXPECT_STREQ(second->version, "");
  EXPECT_EQ(usrlib_entry(2)->module, nullptr);

  // The registry finds a library's block by name: its handler is the export of that name.
  Q7FbEnumTarget find{};
  find.name = "BCOUNT";
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_FIND, &find, 0), 0);
  EXPECT_EQ(reinterpret_cast<void*>(find.found), dlsym(second->module, "BCOUNT"));

  clear_log();
  usrlib_free_all();
  EXPECT_EQ(log(), (Lines{"USER_C:unload", "Brevantix:unload"}));
  EXPECT_FALSE(mapped("USER_C.DLL"));
  EXPECT_FALSE(mapped("Brevantix.DLL"));
  EXPECT_EQ(usrlib_entry(0)->module, nullptr);
  EXPECT_EQ(usrlib_begin_blocks(), 0);
  find.found = nullptr;
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_FIND, &find, 0), 1);
}

TEST_F(UserLibs, WalkGivesEachLibrarysBlocksFromIndexOne) {
  struct Case {
    const char* user_c;     // variant installed as USER_C.DLL ("" none)
    const char* brevantix;  // variant installed as Brevantix.DLL ("" none)
    Lines walk;
  };
  const Case cases[] = {
      {"user_c", "brevantix", {"1 UCOUNT", "2 UTEN", "1 BCOUNT"}},
      {"", "brevantix", {"1 BCOUNT"}},
      {"user_c", "", {"1 UCOUNT", "2 UTEN"}},
      {"", "", {}},
      // A library without blocks (hooks only) does not hide the blocks behind it.
      {"no_blocks", "brevantix", {"1 BCOUNT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user_c) + "/" + c.brevantix);
    fs::remove(dll("USER_C.DLL"));
    fs::remove(dll("Brevantix.DLL"));
    if (c.user_c[0]) install(c.user_c, "USER_C.DLL");
    if (c.brevantix[0]) install(c.brevantix, "Brevantix.DLL");
    usrlib_load_all();
    EXPECT_EQ(Walk(), c.walk);
    usrlib_free_all();
  }
}

// A library file that is there but unusable is freed at once: its hooks are never called,
// entry 0 goes to the other library, and standard error says why (the status window shows
// nothing, as for an absent library).
TEST_F(UserLibs, AnUnusableFirstLibraryIsFreedAndTheSecondTakesEntryZero) {
  struct Case {
    const char* variant;  // "" absent, "garbage" not a shared object, "folder" a folder
    const char* tag;      // its log tag, "" when it never loads
    const char* why;      // in the message ("" no message)
  };
  const Case cases[] = {
      {"", "", ""},
      {"garbage", "", "USER_C.DLL is not used: "},
      {"folder", "", "is not used: not a regular file"},
      {"invalid", "invalid", "its Q7Blocks_IsValid answers 0"},
      {"no_isvalid", "no_isvalid", "it has no Q7Blocks_IsValid export"},
      {"no_names", "no_names", "it has no Q7Blocks_GetBlockName export"},
      {"fault_long", "fault", "block 2 of its table has a name longer than 15 characters"},
      {"fault_char", "fault", "block 2 of its table has a name that is no C identifier"},
      {"fault_empty", "fault", "block 1 of its table has an empty name"},
      {"fault_twice", "fault", "block 2 of its table repeats the name UCOUNT"},
      {"fault_no_export", "fault", "block 2 of its table, UGHOST, has no export of that name"},
      {"fault_endless", "fault", "its block table names more than 1024 blocks"},
      {"over", "over", "its block table names more than 1024 blocks"},  // 1025, each exported
  };
  install("brevantix", "Brevantix.DLL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    fs::remove_all(dll("USER_C.DLL"));
    std::string v = c.variant;
    if (v == "garbage") std::ofstream(dll("USER_C.DLL")) << "MZ not a library";
    else if (v == "folder") fs::create_directory(dll("USER_C.DLL"));
    else if (!v.empty()) install(v, "USER_C.DLL");
    clear_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(usrlib_load_all(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.why[0]) {
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_STREQ(usrlib_entry(0)->file, "Brevantix.DLL");
    EXPECT_STREQ(usrlib_entry(0)->info, "Brevantix blocks ?t?");
    EXPECT_EQ(usrlib_entry(1)->module, nullptr);
    EXPECT_EQ(Walk(), Lines{"1 BCOUNT"});
    EXPECT_FALSE(mapped("USER_C.DLL"));
    usrlib_project_begin();
    usrlib_project_end();
    std::string tag = c.tag;
    Lines expected;
    if (!tag.empty()) {
      expected = {tag + ":load"};
      if (v != "no_isvalid") expected.push_back(tag + ":IsValid");
      expected.push_back(tag + ":unload");
    }
    for (const char* s : {"load", "IsValid", "GetLibInfo", "Project_Begin", "Project_End"})
      expected.push_back(std::string("Brevantix:") + s);
    EXPECT_EQ(log(), expected);
    usrlib_free_all();
  }
}

// A library may name 1024 blocks: all of them are walked and found.
TEST_F(UserLibs, ALibraryOfTheMostBlocksIsTakenWhole) {
  install("full", "USER_C.DLL");
  testing::internal::CaptureStderr();
  EXPECT_EQ(usrlib_load_all(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(usrlib_entry(0)->block_count, 1024);
  const Lines walk = Walk();
  ASSERT_EQ(walk.size(), 1024u);
  EXPECT_EQ(walk.front(), "1 UB0000");
  EXPECT_EQ(walk.back(), "1024 UB1023");
  Q7FbEnumTarget find{};
  find.name = "UB1023";
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_FIND, &find, 0), 0);
  EXPECT_EQ(reinterpret_cast<void*>(find.found), dlsym(usrlib_entry(0)->module, "UB1023"));
}

// An application calls the libraries' blocks; they are registered again by a hot restart and
// go on from their kept instance data, and the hooks run at every first cycle and stop.
TEST_F(UserLibs, BlocksServeAnApplicationAcrossAHotRestart) {
  DriverFixture driver;
  shell_install_route("database services");
  install("user_c", "USER_C.DLL");
  install("brevantix", "Brevantix.DLL");
  ASSERT_EQ(usrlib_load_all(), 2);

  Q7ImageBuilder b;
  b.app("USRAPP", 1).period_ms(5);
  Q7Var u = b.var_dint("U", 0);
  Q7Var t = b.var_dint("T", 0);
  Q7Var v = b.var_dint("B", 0);
  uint16_t iu = b.block("UCOUNT"), it = b.block("UTEN"), ib = b.block("BCOUNT");
  AddProgram(b, "MAIN",
             "CALL_FB " + std::to_string(iu) + ", [U]\nCALL_FB " + std::to_string(it) +
                 ", [T]\nCALL_FB " + std::to_string(ib) + ", [B]\nRET");
  ASSERT_TRUE(root.write(kCodeFile, b.build()));
  const Q7StartRequest boot{0, 0, "q7"};
  clear_log();
  ASSERT_EQ(drv_start_app(&boot), 0);
  ASSERT_TRUE(WaitForDint(u, 50));
  ASSERT_EQ(drv_stop_app(1), 0);
  EXPECT_EQ(log(), (Lines{"USER_C:init", "USER_C:init", "Brevantix:init", "USER_C:Project_Begin",
                          "Brevantix:Project_Begin", "USER_C:Project_End",
                          "Brevantix:Project_End"}));

  clear_log();
  ASSERT_EQ(drv_hot_start_app(&boot), 0);
  // The blocks go on from their saved instance data: a count begun anew would read 1, 2, ...
  const int32_t saved = RunningDint(u);
  EXPECT_GE(saved, 50);
  ASSERT_TRUE(WaitUntil([&] { return RunningDint(u) != saved; }));
  EXPECT_GT(RunningDint(u), saved);
  // Read one after the other, each block having run at least as often as the one before.
  int32_t now_u = RunningDint(u), now_t = RunningDint(t), now_b = RunningDint(v);
  EXPECT_GE(now_t, 10 * now_u);
  EXPECT_GE(now_b, 100 * now_u);
  ASSERT_EQ(drv_stop_app(1), 0);
  EXPECT_EQ(log(), (Lines{"USER_C:hot", "USER_C:hot", "Brevantix:hot", "USER_C:Project_Begin",
                          "Brevantix:Project_Begin", "USER_C:Project_End",
                          "Brevantix:Project_End"}));
}

}  // namespace

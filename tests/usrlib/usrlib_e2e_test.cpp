// The installed driver with the test's user block libraries beside it: the status window's
// library lines, an application calling the libraries' blocks across a hot restart, and the
// libraries freed at the driver's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/e2e/ws_client.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/wait_until.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
constexpr auto kSoon = 30s;

struct Installed {
  ws::DriverRoot root;
  std::string log = root.path() + "/lib.log";
  Q7Var u, b;

  // `user_c` is the variant installed as USER_C.DLL; Brevantix.DLL is always the valid one.
  // The application calls UCOUNT (when `user_blocks`) and BCOUNT.
  Installed(const std::string& user_c, bool user_blocks) {
    EXPECT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
    fs::copy_file(std::string(USRLIB_TEST_LIBS) + "/" + user_c + ".so",
                  root.trelvane() + "/USER_C.DLL");
    fs::copy_file(std::string(USRLIB_TEST_LIBS) + "/brevantix.so",
                  root.trelvane() + "/Brevantix.DLL");
    setenv("USRLIB_TEST_LOG", log.c_str(), 1);
    Q7ImageBuilder app;
    app.app("USRE2E", 1).period_ms(10);
    u = app.var_dint("U", 0);
    b = app.var_dint("B", 0);
    std::string code;
    if (user_blocks) code = "CALL_FB " + std::to_string(app.block("UCOUNT")) + ", [U]\n";
    code += "CALL_FB " + std::to_string(app.block("BCOUNT")) + ", [B]\nRET\n";
    Q7Asm a(app.names());
    a.code(code);
    std::vector<uint16_t> words = a.finish();
    EXPECT_TRUE(a.error().empty()) << a.error();
    app.program("MAIN", words);
    EXPECT_TRUE(root.StoreCode(app.build()));
  }
  std::string status() const { return root.ReadText("System_Disk/Trelvane/status.txt"); }
  Lines lines() const {
    std::istringstream in(root.ReadText("lib.log"));
    Lines v;
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
};

// The driver started on that ROOT, with the workstation's link to it.
struct Running {
  testwire::HeldPort held;
  const uint16_t port = held.port();
  ws::DriverProcess driver;
  ws::TcpLink link;
  ws::Client c{&link};
  explicit Running(const Installed& in) : driver(in.root, {"/port=" + std::to_string(port)}) {
    EXPECT_TRUE(driver.started());
    EXPECT_TRUE(link.Connect(port)) << driver.errors();
  }
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(UserLibsEndToEnd, BlocksRunAcrossAHotRestartAndTheLibrariesAreFreedAtTheEnd) {
  Installed in("user_c", true);
  Running run(in);
  ws::Client& c = run.c;

  // Lines 1005, 1006 and 1007: USER_C.DLL's version and text, Brevantix.DLL's text.
  EXPECT_TRUE(testwait::until([&] { return Has(in.status(), "Brevantix blocks ?t?"); }, kSoon,
                              20ms))
      << in.status();
  for (const char* line : {"  USER_C 1.2\n", "  USER_C blocks ?t?\n", "  Brevantix blocks ?t?\n"})
    EXPECT_TRUE(Has(in.status(), line)) << line << " in\n" << in.status();

  int32_t value = 0;
  ASSERT_TRUE(testwait::until([&] { return c.ReadDint(in.u, &value) && value >= 20; }, kSoon,
                              20ms))
      << value << run.driver.errors();
  ASSERT_EQ(c.Stop(), 0);
  ASSERT_EQ(c.HotStart("q7"), 0);
  int32_t resumed = 0, later = 0, b = 0;
  ASSERT_TRUE(c.ReadDint(in.u, &resumed));
  EXPECT_GE(resumed, 20);
  ASSERT_TRUE(testwait::until([&] { return c.ReadDint(in.u, &later) && later > resumed + 2; },
                              kSoon, 20ms));
  ASSERT_TRUE(c.ReadDint(in.b, &b));
  EXPECT_GE(b, 100 * later);

  ASSERT_TRUE(run.driver.EndInOrder()) << run.driver.NotEnded();
  // The orderly end stops the application, then frees the libraries in table order.
  Lines log = in.lines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(Lines(log.end() - 4, log.end()),
            (Lines{"USER_C:Project_End", "Brevantix:Project_End", "USER_C:unload",
                   "Brevantix:unload"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "USER_C:Project_Begin"), 2);
}

// A library that declares itself invalid leaves its status lines empty and the other library's
// line in place; the driver runs the blocks it has.
TEST(UserLibsEndToEnd, AnInvalidLibraryLeavesItsLinesEmptyAndTheDriverRunsOn) {
  Installed in("invalid", false);
  Running run(in);
  ws::Client& c = run.c;
  int32_t value = 0;
  ASSERT_TRUE(testwait::until([&] { return c.ReadDint(in.b, &value) && value >= 300; }, kSoon,
                              20ms))
      << value << run.driver.errors();
  EXPECT_TRUE(Has(in.status(), "  Brevantix blocks ?t?\n")) << in.status();
  EXPECT_FALSE(Has(in.status(), "invalid")) << in.status();
  EXPECT_TRUE(Has(run.driver.errors(), "USER_C.DLL is not used: its Q7Blocks_IsValid answers 0"))
      << run.driver.errors();
  ASSERT_TRUE(run.driver.EndInOrder()) << run.driver.NotEnded();
  Lines log = in.lines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "invalid:Project_Begin"), 0);
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

// The application's stop ends a transfer in progress: an application whose program calls
// SEND_FILE_TO and SEND_FILE_STATE every cycle runs on the cycle thread and is stopped while the
// worker sends its data blocks. In a process of its own, since the worker starts only once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/drv_glue.h"
#include "core/vm/q7_db_hooks.h"
#include "fblib/sendfile_worker.h"
#include "shell/main/start_routes.h"
#include "tests/lifecycle/life_support.h"
#include "tests/sendfile/file_server.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SendFileStop, TheApplicationsStopEndsTheTransferWithMinusTwo) {
  TempRoot root;
  DriverFixture driver;
  shell_install_route("database services");
  shell_install_route("maker's blocks");
  FileServer server(ServerMode::kStall, "secret", {}, 1);
  ASSERT_NE(server.port(), 0);
  fs::create_directories(root.path() + "/Micro_SD");
  fs::create_directories(root.path() + "/Email_ETH");
  std::ofstream(root.path() + "/Micro_SD/log.csv", std::ios::binary) << std::string(1 << 20, 'x');
  // A staging copy an earlier process left at a power cut goes when the worker starts; the
  // application's own files there stay.
  std::ofstream(root.path() + "/Email_ETH/sendfile_7.stage") << "left over";
  std::ofstream(root.path() + "/Email_ETH/sendfile_7.txt") << "mine";

  Q7ImageBuilder b;
  b.app("SENDER", 1).period_ms(5);
  const uint16_t to = b.cfunc("SEND_FILE_TO"), state_of = b.cfunc("SEND_FILE_STATE");
  b.var_string("A", 20, "127.0.0.1");
  b.var_dint("P", server.port());
  b.var_string("U", 20, "plant");
  b.var_string("W", 20, "secret");
  b.var_dint("N", 3);
  b.var_string("D", 40, "\\logs\\log.csv");
  b.var_string("S", 40, "\\Micro_SD\\log.csv");
  b.var_bool("OK", false);
  const uint16_t state = b.var_dint("ST", 0);

  AddProgram(b, "MAIN",
             "CALL_CFUNC " + std::to_string(to) + ", [A, P, U, W, N, D, S, OK], 0\n" +
                 "CALL_CFUNC " + std::to_string(state_of) + ", [ST], 0\nRET");
  ASSERT_TRUE(root.write(kCodeFile, b.build()));
  const Q7StartRequest boot{0, 0, "q7"};
  ASSERT_EQ(drv_start_app(&boot), 0);

  ASSERT_TRUE(testwait::until(
      [&] { return server.connections() == 1 && server.last().blocks.size() == 1; }, 30s))
      << "state " << RunningDint(state) << ", errors " << ::testing::PrintToString(RunningErrors());
  ASSERT_TRUE(WaitUntil([&] { return RunningDint(state) >= 1 && RunningDint(state) <= 99; }));
  ASSERT_EQ(drv_stop_app(1), 0);

  EXPECT_TRUE(testwait::until([] { return sendfile_state() == SENDFILE_ABORTED; }, 20s));
  EXPECT_TRUE(testwait::until([&] { return server.last().client_closed; }, 20s));
  EXPECT_TRUE(testwait::until([] { return !sendfile_worker_busy(); }, 20s));
  for (const auto& e : fs::directory_iterator(root.path() + "/Email_ETH")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(e.path().filename(), "sendfile_7.txt");
  }
  EXPECT_EQ(fs::file_size(root.path() + "/Micro_SD/log.csv"), 1u << 20);
}

}  // namespace

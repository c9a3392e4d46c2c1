// The kernel's exit frees the event server while other threads report errors: no report
// touches the server once it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/drv_main.h"
#include "core/os/drv_sys.h"
#include "host/ce_files.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/driver_proc.h"

namespace {

TEST(EvsExit, ErrorReportsFromOtherThreadsDuringTheKernelExit) {
  std::string root = testproc::make_root("/tmp/trelvane-evsexit");
  ASSERT_EQ(host_set_root(root.c_str()), 0);
  for (int round = 0; round < 5; ++round) {
    drv_kernel_init(0, nullptr);
    ASSERT_NE(drv_state.evs.load(), nullptr) << "port 9000 is taken";
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 4; ++t)
      reporters.emplace_back([&] {
        while (!stop) drv_report_error("%s", "a text while the kernel ends");
      });
    // Gives the reporters time to be in the middle of their loops when the exit begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drv_kernel_exit();
    // EXPECT, not ASSERT: returning here would destroy threads not yet joined, which ends the
    // program. The reporters still run, so reports also come after the server pointer is null.
    EXPECT_EQ(drv_state.evs.load(), nullptr);
    stop = true;
    for (auto& r : reporters) r.join();
  }
  testproc::remove_root(root);
}

}  // namespace

// The kernel's event server takes the fixed port 9000, which a driver outside a private network
// could already hold.
int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

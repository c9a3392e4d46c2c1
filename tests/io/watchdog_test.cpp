// The hardware watchdog of the simulated controller: an expiry reboots (exit code 3 with a
// message); the deadline holds across the wrap of the 32-bit tick.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "tests/support/driver_proc.h"

namespace {

std::string temp_file(const char* name) {
  return std::string(::testing::TempDir()) + "wd_" + name + "_" + std::to_string(getpid());
}

TEST(Watchdog, AnExpiryRebootsTheController) {
  std::string out = temp_file("out"), err = temp_file("err");
  testproc::Process hang;
  hang.start(TRELVANE_WD_CHILD, {"hang"}, out, err);
  ASSERT_TRUE(hang.started());
  ASSERT_TRUE(hang.wait_end(std::chrono::seconds(30)));
  EXPECT_EQ(hang.exit_code(), PAC_REBOOT_EXIT_CODE);
  std::string message = testproc::read_file(err);
  EXPECT_NE(message.find("watchdog expired"), std::string::npos) << message;
  EXPECT_NE(message.find("reboot"), std::string::npos) << message;

  testproc::Process refreshed;
  refreshed.start(TRELVANE_WD_CHILD, {"refresh"}, out, err);
  ASSERT_TRUE(refreshed.wait_end(std::chrono::seconds(30)));
  EXPECT_EQ(refreshed.exit_code(), 0) << testproc::read_file(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
}

// Enabled just before the tick wraps and refreshed after the wrap, within the time-out: no
// expiry. The late refresh afterwards, and an enable before the wrap never refreshed, show
// the watchdog still watches.
TEST(Watchdog, TheDeadlineHoldsAcrossTheTickWrap) {
  host_pac_watchdog_reboots(false);
  // The watchdog's thread reads the tick on its own: held, it sees exactly the ticks set
  // here, so the real time a slow machine spends between two steps moves no deadline.
  host_hold_tick(true);
  const uint32_t before = host_pac_watchdog_expiries();
  const uint32_t kTimeout = 90000;
  host_set_tick(0xFFFFFFFFu - 1000);
  pac_EnableWatchDog(1, kTimeout);
  host_set_tick(0xFFFFFFFFu - 10);  // still before the wrap
  EXPECT_EQ(host_pac_watchdog_expiries(), before);
  host_set_tick(50000);  // 51 s after the enable, past the wrap
  EXPECT_EQ(host_pac_watchdog_expiries(), before);
  pac_RefreshWatchDog(1);
  EXPECT_EQ(host_pac_watchdog_expiries(), before);
  host_set_tick(50000 + kTimeout - 1000);  // again within the time-out of the refresh
  pac_RefreshWatchDog(1);
  EXPECT_EQ(host_pac_watchdog_expiries(), before);

  testing::internal::CaptureStderr();
  host_set_tick(50000 + 2 * kTimeout + 1000);  // no refresh for more than the time-out
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 1);
  pac_DisableWatchDog(1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("watchdog expired"), std::string::npos);

  // Enabled just before the wrap and never refreshed: it still expires once the time-out has
  // passed on the far side of the wrap.
  testing::internal::CaptureStderr();
  host_set_tick(0xFFFFFFFFu - 1000);
  pac_EnableWatchDog(1, kTimeout);
  host_set_tick(kTimeout - 1000 - 500);  // 89.5 s after the enable
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 1);
  host_set_tick(kTimeout + 1000);  // 91 s after the enable
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 2);
  pac_DisableWatchDog(1);
  testing::internal::GetCapturedStderr();
  host_hold_tick(false);
  host_set_tick(1000);
}

}  // namespace

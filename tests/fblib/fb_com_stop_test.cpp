// The application's stop closes the ports its COM_OPEN calls opened: an application opens
// COM3 (a pseudo-terminal) on the cycle thread, and once the glue's stop has answered the
// port is free for another user at once, not only after the next run's first cycle. In a
// process of its own, with the maker's table installed as the driver's start does.
#include <gtest/gtest.h>

#include "core/drv_glue.h"
#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "shell/main/start_routes.h"
#include "tests/lifecycle/life_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

TEST(FbComStop, TheApplicationsStopFreesThePortsItOpened) {
  TempRoot root;
  DriverFixture driver;
  shell_install_route("database services");
  shell_install_route("maker's blocks");
  testpty::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ASSERT_EQ(ce_serial_map_port(3, pty.path.c_str()), 0);

  Q7ImageBuilder b;
  b.app("PORTS", 1);
  const uint16_t open = b.cfunc("COM_OPEN");
  b.var_dint("P", 3);
  b.var_string("S", 20, "9600,N,8,1");
  b.var_bool("OK", false);
  AddProgram(b, "MAIN", "CALL_CFUNC " + std::to_string(open) + ", [P, S, OK], 0\nRET");
  ASSERT_TRUE(root.write(kCodeFile, b.build()));
  const Q7StartRequest boot{0, 0, "q7"};
  ASSERT_EQ(drv_start_app(&boot), 0);
  ASSERT_TRUE(testwait::until([] { return com_port_is_open(3) != 0; }, 20s))
      << ::testing::PrintToString(RunningErrors());

  ASSERT_EQ(drv_stop_app(1), 0);
  EXPECT_FALSE(com_port_is_open(3));
  ComPort other{};
  com_init_port(&other);
  ASSERT_EQ(com_open(&other, "COM3:19200,N,8,1"), 1) << "the stopped application still holds COM3";
  EXPECT_EQ(com_send(&other, 2, "ok"), 2);
  EXPECT_EQ(pty.read_n(2), "ok");
  com_close(&other);
  ce_serial_map_port(3, nullptr);
}

}  // namespace

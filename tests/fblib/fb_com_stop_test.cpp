// The application's stop closes the ports its COM_OPEN calls opened: an application opens
// COM1 and COM37, the lowest and the highest port the blocks take (each a pseudo-terminal),
// on the cycle thread, and once the glue's stop has answered both are free for another user
// at once, not only after the next run's first cycle. In a process of its own, with the
// maker's table installed as the driver's start does.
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
  const int ports[] = {1, 37};
  testpty::Pty pty[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(pty[i].path.empty());
    ASSERT_EQ(ce_serial_map_port(ports[i], pty[i].path.c_str()), 0);
  }

  Q7ImageBuilder b;
  b.app("PORTS", 1);
  const uint16_t open = b.cfunc("COM_OPEN");
  b.var_dint("LOW", ports[0]);
  b.var_dint("HIGH", ports[1]);
  b.var_string("S", 20, "9600,N,8,1");
  b.var_bool("OK", false);
  const std::string call = "CALL_CFUNC " + std::to_string(open);
  AddProgram(b, "MAIN", call + ", [LOW, S, OK], 0\n" + call + ", [HIGH, S, OK], 0\nRET");
  ASSERT_TRUE(root.write(kCodeFile, b.build()));
  const Q7StartRequest boot{0, 0, "q7"};
  ASSERT_EQ(drv_start_app(&boot), 0);
  auto both_open = [&] { return com_port_is_open(ports[0]) && com_port_is_open(ports[1]); };
  ASSERT_TRUE(testwait::until(both_open, 20s))
      << ::testing::PrintToString(RunningErrors());

  ASSERT_EQ(drv_stop_app(1), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(ports[i]);
    EXPECT_FALSE(com_port_is_open(ports[i]));
    ComPort other{};
    com_init_port(&other);
    const std::string name = "COM" + std::to_string(ports[i]) + ":19200,N,8,1";
    ASSERT_EQ(com_open(&other, name.c_str()), 1) << "the stopped application still holds it";
    EXPECT_EQ(com_send(&other, 2, "ok"), 2);
    EXPECT_EQ(pty[i].read_n(2), "ok");
    com_close(&other);
    ce_serial_map_port(ports[i], nullptr);
  }
}

}  // namespace

// A test program starts with the driver's routes: both install them through the one table
// (shell/main/start_routes.h), the test program before main() and the driver executable in
// its main(), and both kernel starts take the kernel's routes from it. With
// TRELVANE_TEST_ROUTES set the driver says on standard error which routes it installed.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/drv_main.h"
#include "host/ce_files.h"
#include "shell/main/start_routes.h"
#include "tests/e2e/ws_driver.h"
#include "tests/support/driver_proc.h"
#include "tests/support/held_port.h"

namespace {

using Names = std::vector<std::string>;

// The table's routes installed at the given times, in its order.
Names TableRoutes(std::initializer_list<ShellRouteWhen> whens) {
  int count = 0;
  const ShellRoute* routes = shell_routes(&count);
  Names names;
  for (int i = 0; i < count; ++i)
    for (ShellRouteWhen when : whens)
      if (routes[i].when == when) names.push_back(routes[i].name);
  return names;
}

// This program's routes once its kernel has started, in a controller root of its own.
Names RoutesAfterKernelStart() {
  const std::string root = testproc::make_root("/tmp/trelvane-routes");
  EXPECT_EQ(host_set_root(root.c_str()), 0);
  testwire::HeldPort held;
  drv_kernel_init(held.port(), nullptr);
  Names names = shell_installed_routes();
  drv_kernel_exit();
  testproc::remove_root(root);
  return names;
}

// The routes a driver process said it installed.
Names Reported(const std::string& errors) {
  const std::string mark = "trelvane: route ";
  Names names;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(mark, 0) == 0) names.push_back(line.substr(mark.size()));
  return names;
}

TEST(StartRoutes, ATestProgramHasTheStartsRoutesAndItsKernelStartTheKernels) {
  // This program links every area the driver links: every route the table installs itself
  // has its install function here.
  int count = 0;
  const ShellRoute* routes = shell_routes(&count);
  for (int i = 0; i < count; ++i) {
    const bool by_table = routes[i].when == SHELL_ROUTE_AT_START ||
                          routes[i].when == SHELL_ROUTE_AT_KERNEL_START;
    EXPECT_EQ(routes[i].install != nullptr, by_table) << routes[i].name;
  }
  EXPECT_EQ(shell_installed_routes(), TableRoutes({SHELL_ROUTE_AT_START}));
  EXPECT_EQ(RoutesAfterKernelStart(),
            TableRoutes({SHELL_ROUTE_AT_START, SHELL_ROUTE_AT_KERNEL_START}));
}

TEST(StartRoutes, TheDriverExecutableInstallsTheRoutesATestProgramHas) {
  const Names mine = RoutesAfterKernelStart();
  ASSERT_FALSE(mine.empty());

  ws::DriverRoot root;
  ASSERT_TRUE(root.Install(TRELVANE_DRIVER_EXE));
  testwire::HeldPort held;  // the driver's workstation listener binds it beside the hold
  testproc::Process driver;
  driver.start(root.trelvane() + "/trelvane_rx_5000", {"/port=" + std::to_string(held.port())},
               root.path() + "/driver.out", root.path() + "/driver.err", -1,
               {"TRELVANE_TEST_ROUTES=1"});
  ASSERT_TRUE(driver.started());
  // The main loop says that the driver runs once its kernel has started.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (root.ReadText("driver.out").find("running, status in") == std::string::npos &&
         driver.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string out = root.ReadText("driver.out");
  driver.signal(SIGTERM);
  EXPECT_TRUE(driver.wait_end(std::chrono::seconds(60))) << driver.thread_stacks();
  const std::string errors = root.ReadText("driver.err");
  ASSERT_NE(out.find("running, status in"), std::string::npos) << out << errors;

  EXPECT_EQ(Reported(errors), mine) << errors;
}

}  // namespace

int main(int argc, char** argv) { return ws::RunTestsInPrivateNetwork(argc, argv); }

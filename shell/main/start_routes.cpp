// The table of routes installed at start. Built once for each set of the routes' areas that a
// program links (CMakeLists.txt, trelvane_link): the simulated hardware, the standard library
// and the driver's core, all three in the driver. A route whose area the program does not
// link keeps its place and name here and has no install function.
#include "shell/main/start_routes.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if TRELVANE_START_SIM
#include "sim/hardware.h"
#define WITH_SIM(install) install
#else
#define WITH_SIM(install) nullptr
#endif
#if TRELVANE_START_STDLIB
#include "stdlib/q7_stf.h"
#define WITH_STDLIB(install) install
#else
#define WITH_STDLIB(install) nullptr
#endif
#if TRELVANE_START_CORE
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/fblib_table.h"
#include "core/q7_db_services.h"
#include "core/q7_fb_builtins.h"
#include "platform/usrlib.h"
#include "stdlib/stf_services.h"
#define WITH_CORE(install) install
#else
#define WITH_CORE(install) nullptr
#endif

namespace {

#if TRELVANE_START_CORE
void install_kernel_start_routes() { shell_install_routes(SHELL_ROUTE_AT_KERNEL_START); }
void install_kernel_start() { drv_set_kernel_routes(install_kernel_start_routes); }
#endif

constexpr ShellRoute kRoutes[] = {
    // The simulated hardware behind the SDK (host_pac_set_hardware), before anything reads
    // the controller.
    {"hardware", SHELL_ROUTE_AT_START, WITH_SIM(sim_install_hardware)},
    // The standard library's dispatcher in the interpreter (Q7VM_SetStfDispatcher).
    {"standard functions", SHELL_ROUTE_AT_START, WITH_STDLIB(Q7Stf_Install)},
    // The routes below marked for the kernel's start, given to drv_kernel_init.
    {"kernel start", SHELL_ROUTE_AT_START, WITH_CORE(install_kernel_start)},
    // The status window's line setters (drv_set_status_window), installed by the window when
    // it is made (CDriverDlg's constructor, shell/driver_dlg.cpp), before the worker starts.
    {"status window", SHELL_ROUTE_WITH_WINDOW, nullptr},
    // The redundant pair's role flags and mirrored ports (Q7Red_SetDriverPair), installed when
    // the test-only role setting gives a role (Q7Red_SelectDriverRole, at the start of
    // drv_main), before the kernel starts.
    {"redundant pair", SHELL_ROUTE_WITH_ROLE, nullptr},
    // The error report's route to the event server (drv_set_error_route).
    {"error route", SHELL_ROUTE_AT_KERNEL_START, WITH_CORE(drv_route_errors)},
    // The database build's services: the slot I/O driver, Modbus, external variables.
    {"database services", SHELL_ROUTE_AT_KERNEL_START, WITH_CORE(Q7DB_InstallServices)},
    // The owners of the built-in blocks: the standard blocks and the Modbus blocks.
    {"block owners", SHELL_ROUTE_AT_KERNEL_START, WITH_CORE(Q7Fb_InstallBuiltins)},
    // The standard functions' services: the error report and the Modbus device id.
    {"standard function services", SHELL_ROUTE_AT_KERNEL_START,
     WITH_CORE(Q7Stf_InstallServices)},
    // The maker's blocks as the registry's maker source.
    {"maker's blocks", SHELL_ROUTE_AT_KERNEL_START, WITH_CORE(fblib_install)},
    // The user block libraries as its user source; drv_kernel_init then loads them.
    {"user blocks", SHELL_ROUTE_AT_KERNEL_START, WITH_CORE(usrlib_install)},
};
constexpr int kCount = int(std::size(kRoutes));

std::atomic<bool> s_installed[kCount];

void install(int i) {
  kRoutes[i].install();
  s_installed[i] = true;
  const char* report = std::getenv("TRELVANE_TEST_ROUTES");
  if (report != nullptr && report[0] != '\0')
    std::fprintf(stderr, "trelvane: route %s\n", kRoutes[i].name);
}

}  // namespace

const ShellRoute* shell_routes(int* count) {
  *count = kCount;
  return kRoutes;
}

void shell_install_routes(ShellRouteWhen when) {
  for (int i = 0; i < kCount; ++i)
    if (kRoutes[i].when == when && kRoutes[i].install != nullptr) install(i);
}

void shell_install_route(const char* name) {
  for (int i = 0; i < kCount; ++i) {
    if (std::strcmp(kRoutes[i].name, name) != 0) continue;
    if (kRoutes[i].install == nullptr) break;
    install(i);
    return;
  }
  std::fprintf(stderr, "trelvane: no route \"%s\" to install in this program\n", name);
  std::abort();
}

std::vector<std::string> shell_installed_routes() {
  std::vector<std::string> names;
  for (int i = 0; i < kCount; ++i)
    if (s_installed[i]) names.push_back(kRoutes[i].name);
  return names;
}

// Process entry: hands over to the tray application.
#include <cstdio>
#include <cstdlib>

#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/pac_sdk.h"
#include "shell/driver_app.h"
#include "shell/main/start_routes.h"

int main(int argc, char** argv) {
  // The hardware behind the SDK before anything reads the controller, and the rest of the
  // start's routes.
  shell_install_routes(SHELL_ROUTE_AT_START);
  host_install_exit_keys();
  host_find_root();  // a missing root is reported; the start-folder check then refuses
  shell_set_command_line(argc, argv);
  theApp.InitInstance();
  // The worker and monitor threads may still run (after "End Driver" by design): end the
  // process without running static destructors under them.
  // Battery memory outlives the process; its files are brought up to date for a crash of
  // the machine after the end.
  host_pac_flush();
  fflush(stdout);
  fflush(stderr);
  std::_Exit(theApp.exit_code());
}

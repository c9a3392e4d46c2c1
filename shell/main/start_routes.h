// Every route installed at start, in order, in one table: where a lower layer reaches one
// above it (the SDK its hardware, the interpreter the standard functions, the kernel's start
// the error report's route, the database build's services, the registry's block owners and
// sources), the table names the route and the function that installs it. The driver's main()
// and the tests' start (tests/support/start.cpp) both install through it, so that a test
// program starts with the driver's routes.
#pragma once

#include <string>
#include <vector>

// When a route is installed.
enum ShellRouteWhen {
  SHELL_ROUTE_AT_START,         // first in the program: the driver's main(), a test before main()
  SHELL_ROUTE_WITH_WINDOW,      // by the status window when it is made
  SHELL_ROUTE_WITH_ROLE,        // by the redundancy layer when the test-only setting gives a role
  SHELL_ROUTE_AT_KERNEL_START,  // by drv_kernel_init, before any application is built
};

struct ShellRoute {
  const char* name;
  ShellRouteWhen when;
  // Null for a route its run-time object installs (the window, the role) and in a program
  // that does not link the route's area (a test of the kernel alone has no kernel start).
  void (*install)();
};

// The table, in order; `*count` is set to its length.
const ShellRoute* shell_routes(int* count);
// Installs, in order, every route of `when` that the program links. The start's routes
// include the kernel start's own, which gives drv_kernel_init the routes marked for it.
void shell_install_routes(ShellRouteWhen when);
// Installs the one route named: for a test that needs a route its start does not give (the
// database build's services without a kernel start). A name the table lacks, or a route this
// program cannot install, ends the program with a message.
void shell_install_route(const char* name);
// The routes this table installed in the process so far, in its order. With
// TRELVANE_TEST_ROUTES set in the environment each is also written to standard error as it
// is installed ("trelvane: route <name>"), which is how a test reads the driver's.
std::vector<std::string> shell_installed_routes();

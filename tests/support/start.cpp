// The tests, benchmarks and fuzz programs start as the driver's main() does: before main(),
// the routes of the driver's start from its own table (shell/main/start_routes.h), those of
// the areas the program links. Compiled into each such program (CMakeLists.txt,
// trelvane_link), so that it runs before main().
#include "shell/main/start_routes.h"

namespace {
const bool kStarted = (shell_install_routes(SHELL_ROUTE_AT_START), true);
}  // namespace

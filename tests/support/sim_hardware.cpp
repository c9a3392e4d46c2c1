// What the driver installs behind the SDK at its start and the tests expect of it: the
// simulated hardware. Compiled into each test, benchmark and fuzz program that links the
// simulated hardware, so that it runs before main().
#include "sim/hardware.h"

namespace {
const bool kInstalled = (sim_install_hardware(), true);
}  // namespace

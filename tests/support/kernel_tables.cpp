// What the driver installs in the kernel at its start and the tests expect of the kernel as
// the driver runs it: the standard library's dispatcher. Compiled into each test, benchmark
// and fuzz target that links the standard library, so that it runs before main().
#include "stdlib/q7_stf.h"

namespace {
const bool kInstalled = (Q7Stf_Install(), true);
}  // namespace

// Installs the owners of the built-in block classes. Kept apart from the registry so that
// what links the registry alone does not pull in the standard library's blocks or Modbus.
#include "comm/modbus/q7_mb_blocks.h"
#include "core/vm/q7_blocks.h"
#include "stdlib/q7_fb_std.h"

void Q7Fb_InstallBuiltins() { Q7Fb_SetBuiltinOwners(Q7Fb_StdBlockHandler, Q7Mb_BlockHandler); }

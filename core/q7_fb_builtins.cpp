// Installs the owners of the built-in block classes. Above the registry (core/vm), so that
// the registry includes and links neither the standard library's blocks nor Modbus.
#include "comm/modbus/q7_mb_blocks.h"
#include "core/q7_fb_builtins.h"
#include "core/vm/q7_blocks.h"
#include "stdlib/q7_fb_std.h"

void Q7Fb_InstallBuiltins() { Q7Fb_SetBuiltinOwners(Q7Fb_StdBlockHandler, Q7Mb_BlockHandler); }

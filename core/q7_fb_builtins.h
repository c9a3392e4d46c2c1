// The owners of the built-in block classes, installed at the kernel's start (the table of
// routes, shell/main/start_routes.cpp).
#pragma once

// The owners of the built-in block classes: the standard library's blocks and Modbus
// (Q7Fb_SetBuiltinOwners); called at driver start, before any build.
void Q7Fb_InstallBuiltins();

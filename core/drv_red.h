// The driver's own redundancy context (drv_red.cpp): the hooks that tie the redundant pair to
// the glue, the LAN adapter, the controller's clock, the schedule file and retain storage,
// and the pair's steps in the kernel's start and exit.
#pragma once

#include <cstdint>

// Reads the test-only role and the pair settings into the driver's context
// (Q7Red_DriverContext); the role (7, 9) or 0 when none is given.
uint8_t Q7Red_SelectDriverRole();
// Kernel start with a role: the alive link, the server and the client, each failure
// reported; kernel exit: the client and gateway threads stopped, then (after the
// application stop the caller makes) the server and client deleted and the alive link ended.
void Q7Red_KernelInit(uint16_t tcp_port);
// The backup waits before its kernel start, so that the main controller's side is up first.
void Q7Red_BackupPause();
void Q7Red_StopThreads();
void Q7Red_KernelExit();

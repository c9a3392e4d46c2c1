// The kernel glue between the workstation's control requests and the kernel: downloads,
// cold and hot start, stop, on-line change, and the PLC cycle thread.
// The bodies are in drv_glue.cpp, the cycle thread in drv_cycle_thread.cpp.
#pragma once

#include <cstdint>

#include "core/vm/q7_mem.h"  // Q7DownloadParams

// A start, stop or change request: from the command line ("q7", option 1 = 0) or from a
// workstation frame of kinds 5..8.
struct Q7StartRequest {
  uint8_t option0;   // not read by the kernel
  uint8_t option1;   // non-zero: build the application but leave it paused (cold start only)
  const char* name;  // application name, NUL-terminated
};

// Each returns 0 when done, otherwise 1 (refused) or the kernel's error code.
int drv_download(int kind, const Q7DownloadParams* parameters);
int drv_start_app(const Q7StartRequest* request);
int drv_hot_start_app(const Q7StartRequest* request);
int drv_stop_app(int flag);  // flag 1 when the workstation asked
int drv_online_change(const Q7StartRequest* request);

// The kernel glue between the workstation's control requests and the kernel: downloads,
// cold and hot start, stop, on-line change, and the PLC cycle thread.
// The bodies are in drv_glue.cpp, the cycle thread in drv_cycle_thread.cpp.
#pragma once

#include <cstdint>

#include "core/vm/q7_mem.h"  // Q7DownloadParams, Q7StartRequest

// Each returns 0 when done, otherwise 1 (refused) or the kernel's error code.
int drv_download(int kind, const Q7DownloadParams* parameters);
int drv_start_app(const Q7StartRequest* request);
int drv_hot_start_app(const Q7StartRequest* request);
int drv_stop_app(int flag);  // flag 1 when the workstation asked
int drv_online_change(const Q7StartRequest* request);

// The kernel glue between the workstation's control requests and the kernel: downloads,
// cold and hot start, stop and on-line change, and the glue's own steps around them (the
// code block, the database block and the DB size). The cycle thread: drv_cycle_thread.h.
#pragma once

#include <cstdint>

#include "core/vm/q7_mem.h"  // Q7DownloadParams, Q7StartRequest

// Each returns 0 when done, otherwise 1 (refused) or the kernel's error code.
int drv_download(int kind, const Q7DownloadParams* parameters);
int drv_start_app(const Q7StartRequest* request);
int drv_hot_start_app(const Q7StartRequest* request);
int drv_stop_app(int flag);  // flag 1 when the workstation asked
int drv_online_change(const Q7StartRequest* request);

// Frees the current code, loads "q7.cod" into the code block and locks it; 1 when an image
// is held afterwards.
int drv_load_code();
// Unlock and free the block, clear the pointer; 0 when there was none, else 1.
int drv_free_code();
int drv_free_db();
// Size of the database computed at the last cold start.
extern uint32_t drv_db_size;

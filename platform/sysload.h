// CPU and memory load of the controller, measured by the monitor thread about once a second
// and read by GETSYSUSAGE on the cycle thread.
#pragma once

#include <cstdint>

// Measures when more than 1000 ms passed since the last measurement; 1 when it measured.
int drv_update_load();
// The last values, in 0.1 % (0 until measured).
int32_t drv_get_cpu_load();
int32_t drv_get_mem_load();

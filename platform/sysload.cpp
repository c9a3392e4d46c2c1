// STAND-IN: the load is not measured yet.
#include "platform/sysload.h"

int drv_update_load() { return 0; }
int32_t drv_get_cpu_load() { return 0; }
int32_t drv_get_mem_load() { return 0; }

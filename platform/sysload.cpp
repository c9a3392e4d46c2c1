// STAND-IN: the load is not measured yet.
#include "platform/sysload.h"

int drv_update_load() { return 0; }

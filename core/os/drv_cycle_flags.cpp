// The first-cycle and relink-cycle flags (written by the cycle thread and the I/O driver).
#include "core/os/drv_cycle_flags.h"

std::atomic<uint8_t> drv_first_cycle{0};
std::atomic<uint8_t> drv_relink_cycle{0};

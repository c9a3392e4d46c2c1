// The controller's readings (written by the driver's start).
#include "core/os/drv_controller.h"

std::atomic<int32_t> drv_rotary_switch{0};
std::atomic<uint16_t> drv_slot_count{0};
std::atomic<uint16_t> drv_first_slot{0};

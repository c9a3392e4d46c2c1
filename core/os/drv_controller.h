// The controller's readings that the driver takes at start and every area may read.
#pragma once

#include <atomic>
#include <cstdint>

// Rotary switch position read at start; 7 and 9 already replaced by 0.
extern std::atomic<int32_t> drv_rotary_switch;
// Slot count from the controller and the first valid slot number (slots first..count-1).
extern std::atomic<uint16_t> drv_slot_count;
extern std::atomic<uint16_t> drv_first_slot;

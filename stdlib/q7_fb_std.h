// The kernel's built-in function blocks (edges, bistables, counters, timers, pulses, analog
// and signal blocks, serial, date and time, stacks, alarms, CSV log, SFC steps).
#pragma once

#include <cstdint>

#include "core/vm/q7_blocks.h"

// Handler of the built-in block with class id `class_id`; null when it is not one of the
// blocks served here (the registry then asks the other owners of built-in classes).
Q7FbHandler Q7Fb_StdBlockHandler(uint16_t class_id);

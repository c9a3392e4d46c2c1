// The first-cycle and relink-cycle flags of the PLC cycle thread. They live below every
// subsystem, apart from the thread, so that the kernel's partners (I/O driver, HMI strings,
// public variables, retain, module blocks) read them without including the driver.
#pragma once

#include <atomic>
#include <cstdint>

// 1 from the creation of the cycle thread until the end of its first cycle.
extern std::atomic<uint8_t> drv_first_cycle;
// Set by the I/O driver's restart at a warm start or on-line change, cleared after the next
// cycle.
extern std::atomic<uint8_t> drv_relink_cycle;

// The monitor thread: system load, LAN link flags, battery flags and the schedule service.
#pragma once

#include <cstdint>

// One adapter of the adapter list as the link-flag walk sees it.
struct DrvAdapter {
  const char* name;  // "LAN1", "LAN2", ...
  const char* ip;    // first IP address text, "0.0.0.0" without an address
};

// Sets the LAN1 and LAN2 link flags from the adapter list: at most 8 adapters are looked
// at, the walk stops once both were seen, and a LAN not seen gets flag 0.
void drv_link_flags_from_adapters(const DrvAdapter* adapters, int count, uint8_t* lan1,
                                  uint8_t* lan2);

// Reads up to max entries of the adapter list; the number read, or -1 when the list cannot
// be read.
int drv_read_adapter_list(DrvAdapter* adapters, int max);

// Thread procedure; never returns.
uint32_t drv_monitor_thread(void* argument);

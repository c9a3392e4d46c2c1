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

struct IP_ADAPTER_INFO;

// The monitor thread's adapter-information buffer, sized once when the thread starts.
struct DrvAdapterScan {
  IP_ADAPTER_INFO* buffer;  // null: scanning is off
  uint32_t size;
};

// Allocates the buffer (3840 bytes) and reads the adapter list once. A buffer overflow
// reallocates (needed + 1920) x 2 bytes; true when scanning is on, false (no buffer) when the
// list could not be read.
bool drv_adapter_scan_open(DrvAdapterScan* scan);
void drv_adapter_scan_close(DrvAdapterScan* scan);

// Reads up to max entries of the adapter list into the scan's buffer; the names point into
// it until the next read. The number read, or -1 when the list cannot be read.
int drv_read_adapter_list(DrvAdapterScan* scan, DrvAdapter* adapters, int max);

// Thread procedure; never returns.
uint32_t drv_monitor_thread(void* argument);

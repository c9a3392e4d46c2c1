// The monitor thread: system load, LAN link flags, battery flags, schedule service.
#include "core/drv_monitor.h"

#include <cstdlib>
#include <cstring>

#include "core/os/drv_sys.h"
#include "core/os/q7_clock.h"
#include "host/iphlpapi.h"
#include "platform/lan.h"
#include "platform/pac_prim.h"
#include "platform/sched.h"
#include "platform/sysload.h"

void drv_link_flags_from_adapters(const DrvAdapter* adapters, int count, uint8_t* lan1,
                                  uint8_t* lan2) {
  bool seen1 = false, seen2 = false;
  *lan1 = 0;
  *lan2 = 0;
  // Until both names were seen the walk goes on, so a second "LAN1" entry met before "LAN2"
  // overwrites the first one's flag.
  for (int i = 0; i < count && i < 8 && !(seen1 && seen2); ++i) {
    const DrvAdapter& a = adapters[i];
    if (a.name == nullptr) continue;
    bool has_address = a.ip != nullptr && strcmp(a.ip, "0.0.0.0") != 0;
    if (strcmp(a.name, "LAN1") == 0) {
      *lan1 = has_address;
      seen1 = true;
    } else if (strcmp(a.name, "LAN2") == 0) {
      *lan2 = has_address;
      seen2 = true;
    }
  }
}

bool drv_adapter_scan_open(DrvAdapterScan* scan) {
  scan->buffer = nullptr;
  scan->size = 0;
  DWORD size = 3840;
  auto* buffer = static_cast<IP_ADAPTER_INFO*>(malloc(size));
  if (buffer == nullptr) return false;
  // On overflow the call puts the needed size into size, and the larger buffer is computed from
  // that: 5000 needed gives (5000 + 1920) * 2 = 13840 bytes.
  DWORD result = GetAdaptersInfo(buffer, &size);
  if (result == ERROR_BUFFER_OVERFLOW) {
    free(buffer);
    // Room for the list as it is now and for adapters that appear later.
    uint64_t larger = (uint64_t(size) + 1920) * 2;
    // The sum is done in 64 bits so it cannot wrap into a buffer that is too small; a result that
    // does not fit the DWORD size field counts as a failed allocation.
    buffer = larger <= 0xFFFFFFFFu ? static_cast<IP_ADAPTER_INFO*>(malloc(size_t(larger))) : nullptr;
    if (buffer == nullptr) return false;
    // This buffer is still unfilled; drv_read_adapter_list fills it on the first scan.
    scan->buffer = buffer;
    scan->size = DWORD(larger);
    return true;
  }
  if (result != 0) {
    free(buffer);
    return false;
  }
  scan->buffer = buffer;
  // The allocated size is kept rather than size, which the call may have rewritten.
  scan->size = 3840;
  return true;
}

void drv_adapter_scan_close(DrvAdapterScan* scan) {
  free(scan->buffer);
  scan->buffer = nullptr;
  scan->size = 0;
}

int drv_read_adapter_list(DrvAdapterScan* scan, DrvAdapter* adapters, int max) {
  if (scan->buffer == nullptr) return -1;
  // The call gets a copy because it may overwrite its size argument, while scan->size must go on
  // stating the buffer's capacity.
  DWORD size = scan->size;
  // A list that has outgrown the buffer fails here too. The buffer is not enlarged, but later
  // reads work again once the list fits.
  if (GetAdaptersInfo(scan->buffer, &size) != 0) return -1;
  int count = 0;
  for (const IP_ADAPTER_INFO* a = scan->buffer; a != nullptr && count < max; a = a->Next) {
    adapters[count].name = a->AdapterName;
    adapters[count].ip = a->IpAddressList.IpAddress.String;
    ++count;
  }
  return count;
}

namespace {

// Reads the adapter list; false when it cannot be read.
bool scan_adapters(DrvAdapterScan* scan, uint8_t* lan1, uint8_t* lan2) {
  DrvAdapter adapters[8];
  int count = drv_read_adapter_list(scan, adapters, 8);
  if (count < 0) return false;
  drv_link_flags_from_adapters(adapters, count, lan1, lan2);
  return true;
}

}  // namespace

uint32_t drv_monitor_thread(void* argument) {
  (void)argument;
  lan_lan1_link = 0;
  lan_lan2_link = 0;
  uint8_t lan1 = 0, lan2 = 0;
  // An adapter list that cannot be read at the first try stays unread for good.
  DrvAdapterScan scan;
  bool scanning = drv_adapter_scan_open(&scan);
  // Every periodic step is due on the first pass.
  uint32_t start = drv_get_tick();
  // The subtraction may wrap: with start at 500, last_scan becomes 4294964796, still 3000 ticks
  // before 500 in 32-bit arithmetic.
  uint32_t last_scan = start - 3000;
  uint32_t last_battery = start - 120000;
  uint32_t last_sched = start - 1000;
  for (;;) {
    uint32_t now = drv_get_tick();
    drv_update_load();
    if (scanning && Q7Os_TimeDiff(now, last_scan) >= 3000) {
      if (!scan_adapters(&scan, &lan1, &lan2)) lan1 = lan2 = 0;
      // The shared flags are set from locals, so other threads do not see the zeros that
      // drv_link_flags_from_adapters writes before its walk.
      lan_lan1_link = lan1;
      lan_lan2_link = lan2;
      last_scan = now;
    }
    if (Q7Os_TimeDiff(now, last_battery) >= 120000) {
      drv_read_battery_flags(&drv_battery1, &drv_battery2);
      last_battery = now;
    }
    if (Q7Os_TimeDiff(now, last_sched) >= 1000) {
      sched_run();
      last_sched = now;
    }
    // Once started, the schedule server is polled on each pass, about every 20 ms, and not at the
    // one-second pace of sched_run.
    if (sched_server.started.load()) sched_poll_server(&sched_server);
    drv_sleep(20);
  }
}

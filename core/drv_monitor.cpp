// The monitor thread: system load, LAN link flags, battery flags, schedule service.
#include "core/drv_monitor.h"

#include <cstring>

#include "core/drv_sys.h"
#include "core/os/q7_clock.h"
#include "platform/lan.h"
#include "platform/pac_prim.h"
#include "platform/sched.h"
#include "platform/sysload.h"

void drv_link_flags_from_adapters(const DrvAdapter* adapters, int count, uint8_t* lan1,
                                  uint8_t* lan2) {
  bool seen1 = false, seen2 = false;
  *lan1 = 0;
  *lan2 = 0;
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

namespace {

// Reads the adapter list; false when it cannot be read.
bool scan_adapters(uint8_t* lan1, uint8_t* lan2) {
  DrvAdapter adapters[8];
  int count = drv_read_adapter_list(adapters, 8);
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
  bool scanning = scan_adapters(&lan1, &lan2);
  // Every periodic step is due on the first pass.
  uint32_t start = drv_get_tick();
  uint32_t last_scan = start - 3000;
  uint32_t last_battery = start - 120000;
  uint32_t last_sched = start - 1000;
  for (;;) {
    uint32_t now = drv_get_tick();
    drv_update_load();
    if (scanning && Q7Os_TimeDiff(now, last_scan) >= 3000) {
      if (!scan_adapters(&lan1, &lan2)) lan1 = lan2 = 0;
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
    if (sched_server.started.load()) sched_poll_server(&sched_server);
    drv_sleep(20);
  }
}

// The platform layer offers no adapter list yet, so the list reads as unavailable and the
// link flags stay 0, as on a controller whose adapter list cannot be read.
int drv_read_adapter_list(DrvAdapter* adapters, int max) {
  (void)adapters;
  (void)max;
  return -1;
}

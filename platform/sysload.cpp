// System load: the share of the time all threads spent since the last measurement, and the
// share of physical memory in use.
#include "platform/sysload.h"

#include <atomic>

#include "host/ce_base.h"

namespace {

std::atomic<int32_t> g_cpu_load{0};
std::atomic<int32_t> g_mem_load{0};
// Monitor thread only. The first measurement compares against zero sums and a zero counter,
// so it shows the average since the system started.
bool g_measured = false;
uint32_t g_last_tick = 0;
uint64_t g_last_counter = 0, g_last_kernel = 0, g_last_user = 0;

int32_t clamp_percent(double v) { return v < 0 ? 0 : v > 100 ? 100 : int32_t(v); }

}  // namespace

int drv_update_load() {
  uint32_t now = GetTickCount();
  if (g_measured && uint32_t(now - g_last_tick) <= 1000) return 0;
  uint64_t frequency = 0, counter = 0, kernel = 0, user = 0;
  if (!QueryPerformanceFrequency(&frequency) || frequency == 0) return 0;
  g_measured = true;
  g_last_tick = now;
  if (host_system_thread_times(&kernel, &user) && QueryPerformanceCounter(&counter)) {
    double wall = double(counter - g_last_counter) * 10000000.0 / double(frequency);
    double dk = double(kernel - g_last_kernel), du = double(user - g_last_user);
    g_last_counter = counter;
    g_last_kernel = kernel;
    g_last_user = user;
    if (wall > 0) {
      int32_t k = clamp_percent(100.0 * dk / wall);
      int32_t s = clamp_percent(100.0 * (dk + du) / wall);
      g_cpu_load = 10 * (k > s ? k : s);
    }
  }
  MEMORYSTATUS m;
  GlobalMemoryStatus(&m);
  uint64_t total = m.dwTotalPhys / 1024, avail = m.dwAvailPhys / 1024;
  if (total) g_mem_load = int32_t((total - (avail < total ? avail : total)) * 1000 / total);
  return 1;
}

int32_t drv_get_cpu_load() { return g_cpu_load.load(); }
int32_t drv_get_mem_load() { return g_mem_load.load(); }

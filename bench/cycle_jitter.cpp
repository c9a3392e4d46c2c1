// Cycle jitter benchmark (not a test): runs the demo application on the real cycle thread
// in a temporary ROOT and prints the cycle-to-cycle interval over some thousands of cycles
// as min, median, 99th percentile and max.
//
// The intervals are observed from a second thread that watches the status record's cycle
// count; it reads without the cycle mutex so as not to disturb the cycle it measures. When
// the observer itself is preempted, it sees one interval too long and the next too short:
// the median and the 99th percentile are the figures to read, min and max the extremes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "core/vm/q7_database.h"
#include "host/ce_files.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"
#include "tools/q7_demo_app.h"

int main(int argc, char** argv) {
  const size_t cycles = argc > 1 ? size_t(std::strtoul(argv[1], nullptr, 10)) : 5000;
  std::string error;
  std::vector<uint8_t> image = Q7Demo_BuildImage(&error);
  if (image.empty()) {
    std::fprintf(stderr, "demo image: %s\n", error.c_str());
    return 1;
  }
  char templ[] = "/tmp/q7jitter.XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::string root = templ;
  std::filesystem::create_directories(root + "/System_Disk/Trelvane");
  if (host_set_root(root.c_str()) != 0 ||
      !q7img::write_to(root, "\\System_Disk\\Trelvane\\q7.cod", image)) {
    std::fprintf(stderr, "cannot prepare %s\n", root.c_str());
    return 1;
  }

  shell_install_route("maker's blocks");  // the demo's remote modules, as the kernel's start
  drv_create_cycle_mutex();
  Q7Mem_InitSet(&drv_state.mem, 0);
  const Q7StartRequest boot{0, 0, "q7"};
  if (drv_start_app(&boot) != 0) {
    std::fprintf(stderr, "the demo did not start\n");
    return 1;
  }
  const Q7AppStatus* st = Q7DB_GetStatus(drv_state.database.load());
  std::atomic_ref<const uint32_t> count(st->cycle_count);

  using clock = std::chrono::steady_clock;
  std::vector<double> intervals_us;
  intervals_us.reserve(cycles);
  uint32_t seen = count.load(std::memory_order_relaxed);
  clock::time_point last{};
  bool have_last = false;
  const clock::time_point give_up = clock::now() + std::chrono::seconds(120);
  while (intervals_us.size() < cycles && clock::now() < give_up) {
    uint32_t now_count = count.load(std::memory_order_relaxed);
    if (now_count == seen) continue;
    clock::time_point now = clock::now();
    if (have_last && now_count == seen + 1)
      intervals_us.push_back(std::chrono::duration<double, std::micro>(now - last).count());
    seen = now_count;
    last = now;
    have_last = true;
  }
  drv_stop_app(0);
  drv_close_cycle_mutex();
  std::filesystem::remove_all(root);

  if (intervals_us.empty()) {
    std::fprintf(stderr, "no cycles observed\n");
    return 1;
  }
  std::sort(intervals_us.begin(), intervals_us.end());
  auto at = [&](double q) { return intervals_us[size_t(q * double(intervals_us.size() - 1))]; };
  std::printf("demo cycle-to-cycle interval over %zu cycles (us): min %.1f  median %.1f  "
              "p99 %.1f  max %.1f\n",
              intervals_us.size(), intervals_us.front(), at(0.5), at(0.99), intervals_us.back());
  std::printf("jitter (p99 - median) %.1f us, (max - min) %.1f us\n", at(0.99) - at(0.5),
              intervals_us.back() - intervals_us.front());
  return 0;
}

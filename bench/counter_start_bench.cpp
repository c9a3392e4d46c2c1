// Counter-board start benchmark (not a test): the first five cycles' I/O exchanges of a run
// with three 8-channel counter boards (eight counters each), in ms, beside the same with three
// digital boards; for the first run on new boards (blank EEPROMs, the defaults and the
// record's settings written) and for the later runs that find their settings stored. Also
// the EEPROM word writes each run made.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/slot_io.h"
#include "platform/pac_prim.h"
#include "sim/board_model.h"
#include "tests/lifecycle/life_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long eeprom_writes() {
  long n = 0;
  for (int slot = 0; slot < 3; ++slot) {
    std::string v = sim_slot_field_out(slot, "eeprom_writes");
    n += v.empty() ? 0 : std::stol(v);
  }
  return n;
}

// The first five exchanges of a run of `records`, in ms.
double first_cycles(const std::vector<Q7IoRecord>& records) {
  Q7ImageBuilder b;
  b.app("STARTBENCH", 1).period_ms(10);
  for (int i = 0; i < 16; ++i) b.var_bool("B" + std::to_string(i), false);
  AddProgram(b, "MAIN", "RET");
  b.io_config(Q7Builder_IoChain(records));
  BuiltApp app(b.build());
  if (app.rc() != 0) return -1;
  uint32_t tick = 100000;
  Clock::time_point t0 = Clock::now();
  for (int n = 0; n < 5; ++n) {
    host_set_tick(tick += 10);
    drv_first_cycle = n == 0 ? 1 : 0;
    Q7VM_DoIoExchange(app.db());
  }
  drv_first_cycle = 0;
  double ms = ms_since(t0);
  slot_io_close(nullptr, app.db(), nullptr);
  return ms;
}

}  // namespace

int main() {
  TempRoot root;
  host_hold_tick(true);
  slot_init_offsets();
  std::vector<Q7IoRecord> counters, digital;
  for (uint16_t slot = 0; slot < 3; ++slot) {
    counters.push_back({0x6361F8, slot, 0, 0, 0, {5, 5, 5, 5, 1}});
    digital.push_back({0x6231, slot, 0, 0});
  }
  host_pac_load_text("slots = 8\nslot0 = 6361\nslot1 = 6361\nslot2 = 6361\n");
  std::printf("counter_start_bench: the first five cycles' I/O exchanges of a run, ms\n");
  long before = eeprom_writes();
  double first = first_cycles(counters);
  std::printf("  3 x 6361, new boards (blank EEPROMs)   %9.1f ms  %4ld EEPROM writes\n", first,
              eeprom_writes() - before);
  for (int run = 1; run <= 3; ++run) {
    before = eeprom_writes();
    double again = first_cycles(counters);
    std::printf("  3 x 6361, settings stored, run %d       %9.1f ms  %4ld EEPROM writes\n", run,
                again, eeprom_writes() - before);
  }
  // A driver restart: new board models read the EEPROM files back.
  host_pac_load_text("slots = 8\nslot0 = 6361\nslot1 = 6361\nslot2 = 6361\n");
  double restarted = first_cycles(counters);
  std::printf("  3 x 6361, after a driver restart       %9.1f ms  %4ld EEPROM writes\n",
              restarted, eeprom_writes());
  host_pac_load_text("slots = 8\nslot0 = 6231\nslot1 = 6231\nslot2 = 6231\n");
  std::printf("  peer: 3 x 6231 digital boards          %9.1f ms\n", first_cycles(digital));
  host_pac_load_text("");
  return 0;
}

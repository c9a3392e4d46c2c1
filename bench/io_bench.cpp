// I/O exchange benchmark (not a test): one cycle's exchange through the slot I/O driver with
// eight digital boards (four 16-input, four 16-output) in the simulated backplane, in µs,
// beside the same register traffic done directly on the ports (the peer: what the exchange
// costs beyond the bus accesses themselves).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_database.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/slot_io.h"
#include "platform/pac_prim.h"
#include "tests/lifecycle/life_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_per(Clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

int main() {
  host_pac_load_text(
      "slots = 8\nslot0 = 6231\nslot1 = 6231\nslot2 = 6231\nslot3 = 6231\n"
      "slot4 = 6251\nslot5 = 6251\nslot6 = 6251\nslot7 = 6251\n");
  slot_init_offsets();
  Q7ImageBuilder b;
  b.app("IOBENCH", 1).period_ms(10);
  std::vector<uint16_t> first(8);
  for (int slot = 0; slot < 8; ++slot)
    for (int i = 0; i < 16; ++i) {
      Q7Var v = b.var_bool("B" + std::to_string(slot) + "_" + std::to_string(i), false);
      if (i == 0) first[slot] = v.index;
    }
  AddProgram(b, "MAIN", "RET");
  std::vector<Q7IoRecord> records;
  for (int slot = 0; slot < 8; ++slot)
    records.push_back({slot < 4 ? 0x6231 : 0x6251, uint16_t(slot), first[slot], 16});
  b.io_config(Q7Builder_IoChain(records));
  BuiltApp app(b.build());
  if (app.rc() != 0) {
    std::fprintf(stderr, "io_bench: the application does not start (%d)\n", app.rc());
    return 1;
  }
  Q7Database* db = app.db();
  drv_first_cycle = 1;
  Q7VM_DoIoExchange(db);
  drv_first_cycle = 0;

  constexpr int kCycles = 20000;
  auto toggle_outputs = [&](int cycle) {
    for (int slot = 4; slot < 8; ++slot)
      for (int i = 0; i < 16; ++i)
        *static_cast<uint8_t*>(Q7DB_GetVarPtr8(db, uint16_t(first[slot] + i))) =
            uint8_t((cycle + i) & 1);
  };
  // Unchanged outputs: inputs read, presence checked, no output written.
  auto t0 = Clock::now();
  for (int n = 0; n < kCycles; ++n) Q7VM_DoIoExchange(db);
  double unchanged = us_per(Clock::now() - t0, kCycles);
  // Every output changes every cycle.
  t0 = Clock::now();
  for (int n = 0; n < kCycles; ++n) {
    toggle_outputs(n);
    Q7VM_DoIoExchange(db);
  }
  double changing = us_per(Clock::now() - t0, kCycles);

  // The peer: the same bus accesses made directly (8 id reads, 4 x 2 input registers, 4 x 2
  // output registers), with the same output values.
  volatile uint32_t sink = 0;
  t0 = Clock::now();
  for (int n = 0; n < kCycles; ++n) {
    for (int slot = 0; slot < 8; ++slot) sink = sink + _pac_inp(slot_get_base(slot));
    for (int slot = 0; slot < 4; ++slot) sink = sink + slot_read_di16(slot);
    for (int slot = 4; slot < 8; ++slot) slot_write_do16(slot, (n & 1) ? 0xAAAA : 0x5555);
  }
  double raw = us_per(Clock::now() - t0, kCycles);
  slot_io_close(nullptr, db, nullptr);

  std::printf("io_bench: one cycle's I/O exchange, 8 digital boards (4 x 16 in, 4 x 16 out), "
              "%d cycles\n", kCycles);
  std::printf("  slot I/O driver, outputs unchanged   %8.2f us/cycle\n", unchanged);
  std::printf("  slot I/O driver, every output changes %7.2f us/cycle\n", changing);
  std::printf("  peer: the same port accesses direct  %8.2f us/cycle\n", raw);
  return 0;
}

// Slot serial-bus benchmark (not a test): a full bus turn with eight modules (digital,
// analog output and analog input, one in its 20-channel mode) on the simulated COM0, one I/O
// exchange per 1 ms host tick: the host ticks a turn takes (each module's one transaction:
// the request, the module's 1 ms answer time and its reply at 115200 baud) and the CPU time
// the exchanges of a turn take, beside the same requests and replies through the serial
// layer alone (slot selection, purge, send, receive: what the engine adds beyond them).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_db_hooks.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/com_port.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/slot_io.h"
#include "platform/pac_prim.h"
#include "shell/main/start_routes.h"
#include "sim/board_model.h"
#include "sim/sbus_line.h"
#include "tests/lifecycle/life_support.h"

namespace {

double thread_us() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

uint32_t g_tick = 1000000;

// Waits until the line has carried `bytes` more than `from` (the transmit thread's pass).
bool wait_heard(uint64_t from, uint64_t bytes) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim_sbus_line_heard() < from + bytes) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// One exchange at the next tick; its CPU time is added to *cpu.
bool cycle(Q7Database* db, double* cpu) {
  host_set_tick(++g_tick);
  const SbusBus* bus = sbus_bus();
  const bool was = bus && bus->awaiting;
  const uint64_t heard = sim_sbus_line_heard();
  double t0 = thread_us();
  Q7VM_DoIoExchange(db);
  *cpu += thread_us() - t0;
  bus = sbus_bus();
  return !(bus && bus->awaiting && !was) || wait_heard(heard, uint64_t(bus->sent));
}

}  // namespace

int main() {
  const char* products[8] = {"94329", "94216", "94345", "94395", "94452T", "94362", "94415K", "94362K"};
  std::string controller = "slots = 8\n";
  for (int s = 0; s < 8; ++s) controller += "slot" + std::to_string(s) + " = " + products[s] + "\n";
  TempRoot root;
  shell_install_route("database services");
  host_set_tick(g_tick);
  host_hold_tick(true);
  host_pac_load_text(controller.c_str());
  slot_init_offsets();
  sim_slot_field(7, "mode", "1");

  Q7ImageBuilder b;
  b.app("SBUSBENCH", 1).period_ms(1);
  uint16_t b0 = 0, r0 = 0;
  for (int i = 0; i < 64; ++i) {
    Q7Var v = b.var_bool("B" + std::to_string(i), false);
    if (i == 0) b0 = v.index;
  }
  for (int i = 0; i < 64; ++i) {
    Q7Var v = b.var_real("R" + std::to_string(i), 0.0f);
    if (i == 0) r0 = v.index;
  }
  AddProgram(b, "MAIN", "RET");
  std::vector<int32_t> k20(20, 0x0D);
  b.io_config(Q7Builder_IoChain({
      {0x94329, 0, b0, 16},
      {0x94216, 1, uint16_t(b0 + 16), 16},
      {0x94345D, 2, uint16_t(b0 + 32), 8},
      {0x94345E, 2, uint16_t(b0 + 40), 8},
      {0x94395, 3, r0, 4, 0, {0x32}},
      {0x94452, 4, uint16_t(r0 + 4), 8},
      {0x94362, 5, uint16_t(r0 + 12), 8, 0, {8}},
      {0x94415CD, 6, uint16_t(r0 + 20), 10},
      {0x94362CD, 7, uint16_t(r0 + 30), 20, 0, k20},
  }));
  BuiltApp app(b.build());
  if (app.rc() != 0) {
    std::fprintf(stderr, "sbus_bench: the application does not start (%d)\n", app.rc());
    return 1;
  }
  Q7Database* db = app.db();
  double cpu = 0;
  drv_first_cycle = 1;
  if (!cycle(db, &cpu)) return 1;
  drv_first_cycle = 0;
  // The start-up of every module (names, ranges, configurations) before the measurement.
  auto all_found = [] {
    for (int s = 0; s < 8; ++s)
      if (!sbus_module_ok(s)) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all_found(); ++i)
    if (!cycle(db, &cpu)) return 1;
  for (int s = 0; s < 8; ++s)
    if (!sbus_module_ok(s)) {
      std::fprintf(stderr, "sbus_bench: the module in slot %d was not found\n", s);
      return 1;
    }

  // Full turns: from module 0's turn to its next.
  constexpr int kTurns = 100;
  const SbusBus* bus = sbus_bus();
  while (!(bus->current == 0 && !bus->awaiting))
    if (!cycle(db, &cpu)) return 1;
  cpu = 0;
  const uint32_t start = g_tick;
  uint64_t cycles = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    bool left = false;
    for (;;) {
      if (!cycle(db, &cpu)) return 1;
      ++cycles;
      if (bus->current != 0) left = true;
      if (left && bus->current == 0 && !bus->awaiting) break;
    }
  }
  const double ticks = double(g_tick - start) / kTurns;
  const double engine_us = cpu / kTurns;

  // The same requests and replies through the serial layer alone.
  slot_io_close(nullptr, db, nullptr);
  ComPort port;
  com_init_port(&port);
  if (!com_open(&port, "COM0:115200,N,8,1")) return 1;
  const char* requests[8] = {"@00A5C3\r", "@00\r", "@00\r", "#000+05.000\r",
                             "#003+02.500\r", "#00\r", "#00\r", "#00\r"};
  const int replies[8] = {2, 6, 6, 2, 2, 34, 42, 82};
  double raw = 0;
  char buffer[640];
  for (int turn = 0; turn < kTurns; ++turn)
    for (int s = 0; s < 8; ++s) {
      double t0 = thread_us();
      pac_ChangeSlot(uint8_t(s));
      com_purge_rx(&port);
      int n = int(std::strlen(requests[s]));
      uint64_t heard = sim_sbus_line_heard();
      com_send(&port, n, requests[s]);
      raw += thread_us() - t0;
      if (!wait_heard(heard, uint64_t(n))) return 1;
      int got = 0;
      for (int tries = 0; got < replies[s] && tries < 200; ++tries) {
        host_set_tick(++g_tick);
        t0 = thread_us();
        int r = com_recv(&port, int(sizeof buffer) - got, buffer + got);
        raw += thread_us() - t0;
        if (r > 0) got += r;
      }
    }
  com_close(&port);
  std::printf("sbus_bench: one full bus turn, 8 modules, one exchange per 1 ms tick\n");
  std::printf("  host ticks per turn        %8.1f  (%.1f exchanges)\n", ticks, double(cycles) / kTurns);
  std::printf("  CPU per turn, exchanges    %8.1f us  (%.2f us per exchange)\n", engine_us,
              cpu / double(cycles));
  std::printf("  CPU per turn, serial layer %8.1f us  (the same traffic without the engine)\n",
              raw / kTurns);
  return 0;
}

// The driver's main routine, its state and its main loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/q7_cs.h"
#include "core/os/drv_controller.h"
#include "core/vm/q7_mem.h"

struct Q7Database;
struct Q7EvsServer;
struct Q7RedServer;

// Cycle-thread state.
enum : uint16_t { DRV_CYCLE_NONE = 0, DRV_CYCLE_RUNNING = 1, DRV_CYCLE_STOP = 2 };

// What the main loop, the glue and the cycle thread share. Cleared by drv_kernel_init.
struct DriverState {
  Q7MemSet mem;                          // code, data and change blocks
  void* cycle_thread;                    // handle of the PLC cycle thread, null when none
  std::atomic<uint16_t> busy_slots;      // busy client slots, recounted every 5 s
  int usrlib_result;                     // result of loading the user block libraries
  std::atomic<Q7Database*> database;     // null while no application is loaded
  const Q7CodeImage* code_image;         // image of the locked code block, null when none
  std::atomic<Q7EvsServer*> evs;         // null when the event server did not open
  std::atomic<uint32_t> evs_users;       // error reports posting to the event server now
  std::atomic<uint16_t> cycle_state;     // DRV_CYCLE_*
  std::atomic<uint16_t> standby_state;   // redundancy standby client, 0 = idle (always here)
  Q7RedServer* red_server;               // null in this build
  uint8_t red_flag;                      // 0 in this build
  uint32_t last_5s, last_1s, last_3s;    // ticks of the last main-loop actions
  std::atomic<uint32_t> loop_passes;     // main-loop passes so far: shows whether it waits
  void* cycle_mutex;                     // "Q7VMCycle"
};

extern DriverState drv_state;
// The runtime's communication server (one static object).
extern Q7CsServer drv_cs_server;

constexpr uint32_t DRV_IDLE_TIMEOUT_MS = 70000;
// The main loop's longest wait: the 7 ms it once slept at the end of every pass (plus busy
// client slots / 3 ms, as it slept after the requests).
constexpr uint32_t DRV_PASS_SLEEP_MS = 7;
constexpr uint32_t DRV_WATCHDOG_SETTING = 90000;

// Runs the driver until the key chord; returns 0 (at once for "?" or "/?").
int drv_main(int argc, char** argv);
// The main loop, until the key chord: clock snapshot, requests, client-slot housekeeping,
// heartbeat, status lines, the event server while no application is loaded, watchdog. It
// waits on the communication server's sockets at most until its nearest duty is due.
void drv_main_loop();
void drv_kernel_init(uint16_t tcp_port, const char* extra_port_text);
// The function that installs the routes of the kernel's start, which drv_kernel_init calls
// first: given by the program's table of routes (shell/main/start_routes.h) when the program
// starts. Without one the kernel starts with none.
void drv_set_kernel_routes(void (*install)());
void drv_kernel_exit();

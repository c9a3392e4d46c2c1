// The driver's main routine: start-up, kernel init and exit, and the main loop.
#include "core/drv_main.h"
#include "core/drv_red.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/q7_evs.h"
#include "core/drv_glue.h"
#include "core/drv_monitor.h"
#include "core/drv_options.h"
#include "core/drv_requests.h"
#include "core/drv_services.h"
#include "core/drv_status.h"
#include "core/os/drv_clock.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"
#include "core/os/q7_driver_files.h"
#include "core/os/q7_socket.h"
#include "core/q7_vm_usrlib.h"
#include "core/status_lines.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "core/vm/q7_mem_file.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/lan.h"
#include "platform/pac_prim.h"
#include "platform/usrlib.h"
#include "redundancy/q7_red.h"

DriverState drv_state;
Q7CsServer drv_cs_server;

namespace {

uint32_t s_last_clock;      // tick of the last clock refresh
uint32_t s_last_heartbeat;  // tick of the last heartbeat
HANDLE s_monitor_thread;
DrvOptions s_options;       // kept for the project line
std::atomic<void (*)()> s_kernel_routes{nullptr};  // drv_set_kernel_routes

const char* extra_port_text(const DrvOptions& options) {
  return options.has_extra_port ? options.extra_port : nullptr;
}

// What the status lines show of the loaded application, copied under the cycle mutex: the
// cycle thread writes the status record while it runs a cycle.
struct AppSnapshot {
  bool loaded;
  char name[17];
  uint32_t version, code_id, run_seconds;
};

// False while the cycle thread holds the mutex for longer than a moment; the line is then
// refreshed on a later pass.
bool take_app_snapshot(AppSnapshot* out) {
  *out = AppSnapshot{};
  Q7Database* db = drv_state.database.load();
  if (db == nullptr) return true;
  if (drv_state.cycle_mutex == nullptr ||
      WaitForSingleObject(drv_state.cycle_mutex, 100) != WAIT_OBJECT_0)
    return false;
  if (const Q7AppStatus* status = Q7DB_GetStatus(db)) {
    out->loaded = true;
    memcpy(out->name, status->name, sizeof status->name);
    out->version = status->version;
    out->code_id = status->code_id;
    out->run_seconds = status->run_seconds;
  }
  drv_unlock_cycle();
  return true;
}

void show_elapsed_line() {
  AppSnapshot app;
  if (!take_app_snapshot(&app)) return;
  char line[DRV_STATUS_LINE_MAX];
  drv_format_elapsed_line(line, sizeof line, app.loaded ? app.run_seconds : 0);
  drv_show_status_line4(line);
}

void show_project_line() {
  AppSnapshot app;
  if (!take_app_snapshot(&app)) return;
  char line[DRV_STATUS_LINE_MAX];
  DrvProjectInfo info{app.name, app.version, app.code_id};
  drv_format_project_line(line, sizeof line, app.loaded ? &info : nullptr,
                          extra_port_text(s_options));
  drv_show_status_line3(line);
}

// Milliseconds from `now` until a duty that falls due once `period` ms have passed since
// `last` (`inclusive`: at exactly `period`, else only beyond it); 0 when it is due.
uint32_t until_due(uint32_t now, uint32_t last, uint32_t period, bool inclusive) {
  uint32_t passed = Q7Os_TimeDiff(now, last);
  uint32_t due_at = inclusive ? period : period + 1;
  return passed >= due_at ? 0 : due_at - passed;
}

// How long the loop may wait at `now`: until its next periodic duty, and never longer than
// the sleeps it replaces (7 ms a pass, plus busy slots / 3 ms after the requests), so that
// the event server (polled here while no application is loaded), the serial link's
// inter-byte rule and the watchdog keep their cadence.
uint32_t wait_limit_ms(uint32_t now, bool serving) {
  uint32_t limit = DRV_PASS_SLEEP_MS + drv_state.busy_slots.load() / 3u;
  uint32_t due[] = {
      until_due(now, s_last_clock, 490, true),
      // The duties of the serving branch only while it runs.
      serving ? until_due(now, drv_state.last_5s, 5000, true) : limit,
      serving ? until_due(now, s_last_heartbeat, 20000, false) : limit,
      serving ? until_due(now, drv_state.last_1s, 1000, false) : limit,
      serving ? until_due(now, drv_state.last_3s, 3000, false) : limit,
  };
  for (uint32_t d : due)
    if (d < limit) limit = d;
  return limit;
}

// The last wait's items, for the next pass's requests (no items: nothing is known quiet).
Q7Os_WaitItem s_waited[Q7CS_WAIT_ITEMS];
int s_waited_n;

// Waits until a socket the communication server serves is ready or the loop's next duty is
// due; not at all while a request waits to be served.
void wait_for_work() {
  s_waited_n = 0;
  int n = 0;
  bool serving = drv_state.standby_state.load() == 0;
  if (serving) {
    n = Q7Cs_WaitItems(&drv_cs_server, s_waited, Q7CS_WAIT_ITEMS);
    if (n < 0) return;
  }
  Q7Os_WaitReady(s_waited, n, wait_limit_ms(drv_get_tick(), serving));
  if (serving) s_waited_n = n;
}

}  // namespace

void drv_main_loop() {
  // Every periodic action of the loop is due on its first pass, so the status lines show at
  // once whatever the tick count was at start.
  uint32_t start = drv_get_tick();
  drv_state.last_5s = start - 5000;
  drv_state.last_1s = start - 1001;
  drv_state.last_3s = start - 3001;
  s_last_heartbeat = start - 20001;
  bool said_running = false;
  while (!drv_exit_keys_down()) {
    drv_state.loop_passes.fetch_add(1, std::memory_order_relaxed);
    uint32_t now = drv_get_tick();
    if (Q7Os_TimeDiff(now, s_last_clock) >= 490) {
      drv_take_clock_snapshot();
      s_last_clock = now;
    }
    if (drv_state.standby_state.load() == 0) {
      // After a switch to standby the client thread owns the requests: this pass ends here.
      if (Q7Red_TakeSwitchRequest(drv_state.red_server) && Q7Red_SwitchToPassive()) continue;
      drv_serve_requests(s_waited, s_waited_n);
      s_waited_n = 0;
      if (Q7Os_TimeDiff(now, drv_state.last_5s) >= 5000) {
        Q7Cs_CloseIdleSlots(&drv_cs_server, now, DRV_IDLE_TIMEOUT_MS);
        drv_state.busy_slots = uint16_t(Q7Cs_CountBusySlots(&drv_cs_server));
        drv_state.last_5s = now;
      }
      if (Q7Os_TimeDiff(now, s_last_heartbeat) > 20000) {
        lan_send_heartbeats();
        s_last_heartbeat = now;
      }
      if (Q7Os_TimeDiff(now, drv_state.last_1s) > 1000) {
        show_elapsed_line();
        drv_state.last_1s = now;
      }
      if (Q7Os_TimeDiff(now, drv_state.last_3s) > 3000) {
        show_project_line();
        drv_state.last_3s = now;
      }
      if (!said_running) {
        drv_show_running();
        said_running = true;
      }
      if (drv_state.database.load() == nullptr && drv_state.evs != nullptr)
        Q7Evs_Poll(drv_state.evs, now);
    }
    drv_refresh_watchdog();
    // In place of fixed sleeps (busy slots / 3 ms after the requests, 7 ms at the end of the
    // pass): a request is served, and its answer sent, as soon as it arrives.
    wait_for_work();
  }
}

namespace {

// A server socket that did not open leaves the driver running without that service; it is
// said on standard error and in the status window's second line, or the driver would run on
// with an empty terminal.
void report_server_sockets(uint16_t tcp_port, int evs_error, uint16_t evs_port) {
  char line[DRV_STATUS_LINE_MAX] = "";
  auto add = [&line](const char* text) {  // "a; b", cut at the line's end
    size_t n = strlen(line);
    if (n != 0 && n + 2 < sizeof line) {
      memcpy(line + n, "; ", 2);
      n += 2;
    }
    size_t k = strnlen(text, sizeof line - 1 - n);
    memcpy(line + n, text, k);
    line[n + k] = '\0';
  };
  char part[DRV_STATUS_LINE_MAX];
  if (tcp_port != 0 && drv_cs_server.listen_socket < 0) {
    const char* why = Q7Os_SocketErrorText(drv_cs_server.listen_error);
    fprintf(stderr,
            "trelvane: no workstation listener: TCP port %u cannot be opened (%s); start the "
            "driver with /port=N to use another port%s\n",
            unsigned(tcp_port), why, tcp_port == 502 ? ", e.g. /port=1502" : "");
    snprintf(part, sizeof part, "No listener on TCP port %u: %s (see /port=)", unsigned(tcp_port),
             why);
    add(part);
  }
  if (drv_cs_server.udp_socket < 0) {
    const char* why = Q7Os_SocketErrorText(drv_cs_server.discovery_error);
    fprintf(stderr, "trelvane: no discovery: UDP port %u cannot be opened (%s)\n",
            unsigned(drv_cs_server.discovery_port), why);
    snprintf(part, sizeof part, "No discovery on UDP port %u: %s",
             unsigned(drv_cs_server.discovery_port), why);
    add(part);
  }
  if (evs_error != 0) {
    const char* why = Q7Os_SocketErrorText(evs_error);
    fprintf(stderr, "trelvane: no event server: TCP port %u cannot be opened (%s)\n",
            unsigned(evs_port), why);
    snprintf(part, sizeof part, "No event server on TCP port %u: %s", unsigned(evs_port), why);
    add(part);
  }
  if (line[0]) drv_show_status_line2(line);
}

// The user libraries' texts: USER_C.DLL's version and information on lines 1005 and 1006,
// Brevantix.DLL's information on line 1007, whichever entry each was loaded into.
void show_user_libs() {
  for (int i = 0; i < USRLIB_ENTRIES; ++i) {
    const UserLibEntry* e = usrlib_entry(i);
    if (!e || !e->module) break;
    const bool user_c = e->file && strcmp(e->file, USRLIB_USER_C) == 0;
    if (e->info[0]) (user_c ? drv_show_lib_info : drv_show_lib2_info)(e->info);
    if (user_c && e->version[0]) drv_show_lib_version(e->version);
  }
}

// "/hot": a hot start that cannot happen is said, since the driver then runs on with no
// application.
void hot_start_at_boot(const Q7StartRequest* request) {
  bool saved = Q7MemFile_Exists(Q7MEM_HOT_FILE) != 0;
  int rc = drv_hot_start_app(request);
  if (rc == 0) return;
  if (!saved)
    fprintf(stderr, "trelvane: no saved state: \\q7.hot does not exist (an orderly stop writes "
                    "it); started with no application\n");
  else
    fprintf(stderr, "trelvane: the hot start from \\q7.hot failed (error %d); started with no "
                    "application\n", rc);
}

}  // namespace

void drv_set_kernel_routes(void (*install)()) { s_kernel_routes = install; }

void drv_kernel_init(uint16_t tcp_port, const char* extra_port) {
  // Before any application is built: the kernel's routes from the program's table (the error
  // report's to the event server, the database build's services, the registry's block owners
  // and sources, the standard functions' services), then the user libraries.
  if (void (*install)() = s_kernel_routes.load()) install();
  drv_state.usrlib_result = Q7VM_LoadUserLibs();
  show_user_libs();

  memset(&drv_state.mem, 0, sizeof drv_state.mem);
  memset(&drv_cs_server, 0, sizeof drv_cs_server);
  drv_state.cycle_thread = nullptr;
  drv_state.busy_slots = 0;
  drv_state.database = nullptr;
  drv_state.code_image = nullptr;
  drv_state.evs = nullptr;
  drv_state.cycle_state = DRV_CYCLE_NONE;
  drv_state.standby_state = 0;
  drv_state.red_server = nullptr;
  drv_state.red_flag = 0;
  drv_state.last_5s = drv_state.last_1s = drv_state.last_3s = 0;

  drv_create_cycle_mutex();
  Q7Mem_InitSet(&drv_state.mem, 0);

  Q7CsSettings settings{};
  settings.tcp_port = tcp_port;
  settings.serial = extra_port;
  Q7Cs_Open(&drv_cs_server, &settings);

  Q7EvsConfig config = Q7Evs_DefaultConfig();
  drv_read_event_keys(config.queue_key);
  // Whatever keeps the event server from opening is reported, as its listener's port is.
  int evs_error = 0;
  drv_state.evs = Q7Evs_Create(&config, &evs_error);
  report_server_sockets(tcp_port, evs_error, config.tcp_port);
  // The redundant roles are never selected by the start-up (rotary 7 and 9 read as 0); only
  // the test-only role setting gives one (redundancy/q7_red_context.h).
  if (Q7RedContext* red = Q7Red_DriverContext()) {
    drv_state.red_flag = 1;
    Q7Red_KernelInit(tcp_port);
    drv_state.red_server = red->server;
  }
}

void drv_kernel_exit() {
  // The client and gateway threads end before the application stops and the server goes.
  Q7Red_StopThreads();
  drv_stop_app(0);
  Q7Red_KernelExit();
  drv_state.red_server = nullptr;
  // The pointer goes first, so that an error reported meanwhile is dropped, not posted to a
  // server being freed; reports already posting are waited for.
  if (Q7EvsServer* evs = drv_state.evs.exchange(nullptr)) {
    while (drv_state.evs_users.load() != 0) drv_sleep(1);
    Q7Evs_Close(evs);
    free(evs);
  }
  Q7Cs_Close(&drv_cs_server);
  Q7Mem_FreeCodeAndData(&drv_state.mem);
  Q7VM_FreeUserLibs();
  drv_close_cycle_mutex();
}

int drv_main(int argc, char** argv) {
  s_options = DrvOptions{};
  drv_rotary_switch = drv_normalize_rotary(pac_GetRotaryID());
  if (uint8_t role = Q7Red_SelectDriverRole()) drv_rotary_switch = role;
  if (drv_parse_options(argc, argv, &s_options) == DRV_OPTIONS_HELP) {
    fputs(drv_usage_text(), stdout);
    fflush(stdout);
    return 0;
  }

  Q7Util_InitCrc16();
  drv_copy_shortcuts();
  drv_read_extra_ports(&s_options);
  // This copy owns ROOT: what a power cut left of an earlier copy's writes goes.
  Q7Os_RemoveStaleTemporaries();
  Q7Mem_RemoveStaleTemporaries();
  Q7Mem_ResetFileAttributes();
  // Battery memory is there before the first cycle, which then never waits for its files.
  host_pac_memory_open();

  slot_init_offsets();
  drv_slot_count = uint16_t(pac_GetSlotCount());
  drv_first_slot = 0;

  lan_read_settings_lan1();
  lan_read_settings_lan2();

  CeSetThreadPriority(GetCurrentThread(), 118);
  CeSetThreadQuantum(GetCurrentThread(), 2);
  drv_take_clock_snapshot();
  s_last_clock = drv_get_tick();

  Q7Red_BackupPause();
  drv_kernel_init(s_options.tcp_port, extra_port_text(s_options));

  Q7StartRequest request{0, 0, "q7"};
  if (drv_state.red_flag) {
    // Every controller of a pair starts as standby; its client thread decides.
    drv_sleep(1000);
    Q7Red_StartClientThread();
  } else if (s_options.start)
    drv_start_app(&request);
  else if (s_options.hot)
    hot_start_at_boot(&request);

  lan_open_heartbeats();
  s_monitor_thread = CreateThread(nullptr, 0, drv_monitor_thread, nullptr, 0, nullptr);
  if (s_monitor_thread != nullptr) {
    CeSetThreadPriority(s_monitor_thread, 150);
    CeSetThreadQuantum(s_monitor_thread, 2);
  }
  drv_enable_watchdog(DRV_WATCHDOG_SETTING);

  drv_main_loop();

  drv_disable_watchdog();
  lan_close_heartbeats();
  drv_kernel_exit();
  return 0;
}

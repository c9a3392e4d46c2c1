// The driver's own redundancy context: its collaborators are the glue, the kernel's
// lifecycle, the LAN adapter operations, the simulated controller's clock, the installed
// schedule file and retain storage. It exists only when the test-only role setting gives a
// role; the start-up itself never selects one. It lives with the glue because it is the one
// place that ties the redundancy layer to every subsystem above and below it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/q7_evs.h"
#include "core/drv_cycle_thread.h"
#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_red.h"
#include "core/os/drv_clock.h"
#include "core/os/drv_sys.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "fblib/retain.h"
#include "host/pac_sdk.h"
#include "host/registry.h"
#include "platform/lan.h"
#include "platform/sched_eval.h"
#include "platform/sched_file.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

// Ties the redundancy layer to the driver through a table of function pointers, each served by a
// small adapter that ignores its context argument and works on the driver's globals.
// Q7Red_SelectDriverRole must run first: it fills g_driver and registers it as the driver's
// context. The kernel's start and exit steps fetch that context and return at once when none is
// registered, so a driver without a role passes through them unchanged. On the way out
// Q7Red_StopThreads comes before Q7Red_KernelExit, which deletes the objects those threads work
// with.
Q7RedContext g_driver;

int cold_start(void*) {
  Q7StartRequest request{1, 0, "q7"};
  return drv_start_app(&request);
}

// Makes a database and code image handed in by the redundancy layer the driver's running
// application. The image and size are stored before the database, because a non-null database is
// what app_loaded takes as the sign of a loaded application.
int take_over(void*, Q7Database* db, const Q7CodeImage* image) {
  drv_state.code_image = image;
  drv_db_size = Q7DB_GetSize(db);
  drv_state.database = db;
  if (drv_start_cycle() != 0) {
    // If the cycle cannot start, the pointers are withdrawn in reverse order, so app_loaded
    // answers 0 again; the 1 tells the caller that the takeover failed.
    drv_state.database = nullptr;
    drv_state.code_image = nullptr;
    return 1;
  }
  // Reached only once the cycle has started, so the redundancy server is not told of a running
  // application after a failed takeover. The code cache is filled before that announcement.
  Q7Red_FillCodeCache(drv_state.red_server, &drv_state.mem);
  Q7Red_SetAppRunning(drv_state.red_server, 1);
  return 0;
}

void stop_app(void*) { drv_stop_app(1); }
int check_copy(void*, const Q7CodeImage* image, Q7Database* db) {
  return Q7VM_CheckCompatibility(image, db);
}
// Passes the current tick as the start time of the warm start; drv_state is left alone, so the
// copy does not count as the driver's loaded application until take_over stores it.
int start_copy(void*, const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs) {
  return Q7VM_StartWarm(image, db, evs, "q7", GetTickCount());
}
void stop_copy(void*, Q7Database* db, const Q7CodeImage* image) { Q7VM_Stop(db, nullptr, image); }
int app_loaded(void*) { return drv_state.database.load() != nullptr; }
Q7EvsServer* event_server(void*) { return drv_state.evs.load(); }
int lan1_link(void*) { return lan_lan1_link.load(); }

void set_ip(void*, int adapter, const char* a, const char* m, uint32_t dhcp, const char* g) {
  lan_set_ip(adapter, a, m, dhcp, g);
}

void rebind_lan1(void*) { lan_rebind_lan1(); }
void set_power(void*, int adapter, int on) { lan_set_power(adapter, on); }
void temp_ip(void*, char out[16]) { lan_make_temp_ip(out); }
void get_time(void*, SYSTEMTIME* t) { GetLocalTime(t); }
// The simulated controller's clock (host/README.md): the host's clock is never set.
int set_time(void*, const SYSTEMTIME* t) { return SetLocalTime(t) ? 1 : 0; }
// The exchange reads and clears the flag in one step, so a minute change that the clock refresh
// sets at the same moment is either returned now or kept for the next call.
int take_minute(void*) { return drv_minute_changed.exchange(0); }

int read_schedule(void*, uint8_t* buffer, uint32_t cap, uint32_t* size) {
  return sched_read_installed_file(buffer, cap, size);
}

// The detailed SchedError stays local and is dropped; the redundancy layer gets only the result
// code.
int install_schedule(void*, const uint8_t* data, uint32_t n) {
  SchedError error{};
  return sched_install_file(data, n, &error);
}

// Reads and clears in one step, as take_minute does, so a change marked in between is not lost.
int take_schedule_changed(void*) { return sched_file_changed.exchange(0); }
void clear_schedule_changed(void*) { sched_file_changed = 0; }
void mark_schedule_changed(void*) { sched_file_changed = 1; }
int take_block(void*, int k, uint8_t out[400]) { return retain_take_block(k, out); }
int take_flag(void*, uint32_t* word) { return retain_take_flag(word); }
void mark_all(void*) { retain_mark_all_blocks(); }
void write_block(void*, int k, const uint8_t* data) { retain_write_block(k, data); }
void write_flag(void*, uint32_t word) { retain_write_flag_word(word); }
int line_codes(void*, int port, ComLineCodes* out) { return com_get_line_codes(port, out); }
void reboot(void*) { pac_Reboot(); }

void trace(void*, const char* text) {
  // The environment is looked up on the first call only; setting or removing the variable later
  // has no effect on a running driver.
  static const bool shown = std::getenv("TRELVANE_TEST_RED_TRACE") != nullptr;
  if (shown) std::fprintf(stderr, "%s\n", text);
}

// The line on standard error appears even while there is no event server to take the report.
void report(void*, const char* text) {
  std::fprintf(stderr, "trelvane: %s\n", text);
  drv_report_error("%s", text);
}

// A text value of [Comm\Trelvane\Redundancy] into `out` (kept when missing).
void read_text(HKEY key, const char* name, char* out, size_t n) {
  uint8_t buffer[64] = {};
  // One byte less than the buffer is offered, so the last byte stays 0 and text stored without a
  // terminator still ends. A value over 63 bytes makes the query fail, which leaves the default in
  // place.
  DWORD size = sizeof buffer - 1, type = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, buffer, &size) != ERROR_SUCCESS) return;
  std::snprintf(out, n, "%s", reinterpret_cast<const char*>(buffer));
}

// Accepts only a REG_DWORD of exactly 4 bytes; with anything else, or no value, the default
// already in `out` stays.
void read_number(HKEY key, const char* name, uint32_t* out) {
  uint8_t buffer[4] = {};
  DWORD size = sizeof buffer, type = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, buffer, &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == 4)
    std::memcpy(out, buffer, 4);
}

// Milliseconds that Q7Red_BackupPause sleeps, 10 s unless the registry's "BackupPause" replaces
// it. It is kept here and not in the context's settings.
uint32_t g_backup_pause_ms = 10000;

}  // namespace

uint8_t Q7Red_SelectDriverRole() {
  const char* role = std::getenv("TRELVANE_TEST_RED_ROLE");
  uint8_t r = !role ? 0 : std::strcmp(role, "main") == 0 ? Q7RED_ROLE_MAIN
                        : std::strcmp(role, "backup") == 0 ? Q7RED_ROLE_BACKUP : 0;
  // The role words are compared exactly, so "Main" counts as no role. Returning here leaves no
  // context registered by this function, which is what turns the later steps into no-ops.
  if (r == 0) return 0;
  Q7RedSettings s;
  Q7Red_DefaultSettings(&s);
  s.role = r;
  char main_link[16] = "192.168.255.1", backup_link[16] = "192.168.255.2";
  // 32-bit working copies, since read_number writes a full 32-bit value; they go back into the
  // settings after the registry has been read.
  uint32_t port = s.port, watch = s.watch_ms, passive = s.passive_pause_ms;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\Trelvane\\Redundancy", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    read_text(key, "MainLink", main_link, sizeof main_link);
    read_text(key, "BackupLink", backup_link, sizeof backup_link);
    read_number(key, "Port", &port);
    read_number(key, "BackupPause", &g_backup_pause_ms);
    read_number(key, "PassivePause", &passive);
    read_number(key, "Watch", &watch);
    RegCloseKey(key);
  }
  // Both controllers can hold the same two registry values: the role decides which is its own. The
  // main takes main_link as own and backup_link as partner, and the backup takes them the other
  // way round.
  std::snprintf(s.own_link, sizeof s.own_link, "%s", r == Q7RED_ROLE_MAIN ? main_link : backup_link);
  std::snprintf(s.partner_link, sizeof s.partner_link, "%s",
                r == Q7RED_ROLE_MAIN ? backup_link : main_link);
  // A port of 0 from the registry falls back to 9001.
  s.port = uint16_t(port ? port : 9001);
  s.watch_ms = watch;
  s.passive_pause_ms = passive;
  // Value-initialized, so a hook that is not assigned below is null and not an indeterminate
  // pointer.
  Q7RedHooks h{};
  h.cold_start = cold_start;
  h.take_over = take_over;
  h.stop_app = stop_app;
  h.check_copy = check_copy;
  h.start_copy = start_copy;
  h.stop_copy = stop_copy;
  h.app_loaded = app_loaded;
  h.event_server = event_server;
  h.lan1_link = lan1_link;
  h.lan_set_ip = set_ip;
  h.lan_rebind_lan1 = rebind_lan1;
  h.lan_set_power = set_power;
  h.lan_make_temp_ip = temp_ip;
  h.get_time = get_time;
  h.set_time = set_time;
  h.take_minute_changed = take_minute;
  h.read_schedule = read_schedule;
  h.install_schedule = install_schedule;
  h.take_schedule_changed = take_schedule_changed;
  h.clear_schedule_changed = clear_schedule_changed;
  h.mark_schedule_changed = mark_schedule_changed;
  h.retain_take_block = take_block;
  h.retain_take_flag = take_flag;
  h.retain_mark_all = mark_all;
  h.retain_write_block = write_block;
  h.retain_write_flag = write_flag;
  h.line_codes = line_codes;
  h.reboot = reboot;
  h.trace = trace;
  h.report = report;
  // The context is completed, client_state included, before it is registered, so whoever fetches
  // it through Q7Red_DriverContext finds it filled.
  Q7Red_InitContext(&g_driver, s, h, &drv_state.mem, &drv_cs_server);
  g_driver.client_state = &drv_state.standby_state;
  Q7Red_SetDriverContext(&g_driver);
  return r;
}

// Blocks the calling thread, and only for a registered context with the backup role; the main
// controller and a driver without a role return at once.
void Q7Red_BackupPause() {
  if (g_q7red_driver && g_driver.settings.role == Q7RED_ROLE_BACKUP) drv_sleep(g_backup_pause_ms);
}

void Q7Red_KernelInit(uint16_t tcp_port) {
  Q7RedContext* ctx = Q7Red_DriverContext();
  if (!ctx) return;
  // The pair shares the LAN1 address both controllers are configured with; the standby is
  // given the next one.
  std::snprintf(ctx->settings.shared_lan1, sizeof ctx->settings.shared_lan1, "%.15s", lan_lan1_address);
  // At most 15 characters are copied, the length of the longest dotted IPv4 text.
  std::snprintf(ctx->settings.shared_mask, sizeof ctx->settings.shared_mask, "%.15s", lan_lan1_mask);
  // The driver's own TCP port goes to the gateway; the pair's server below listens on
  // settings.port instead.
  ctx->settings.gateway_port = tcp_port;
  // A failure is reported but does not end the sequence: the remaining parts are still tried, and
  // the caller gets no result.
  if (!Q7Red_OpenAliveLink(ctx)) drv_report_error("ERROR: Cant open Alive link");
  if (!Q7Red_CreateServer(ctx, 1, ctx->settings.port))
    drv_report_error("ERROR: Cant open TCP port for redundancy server");
  if (!Q7Red_CreateClient(ctx)) drv_report_error("ERROR: Cant initialize redundancy client");
}

void Q7Red_StopThreads() {
  Q7RedContext* ctx = Q7Red_DriverContext();
  if (!ctx) return;
  Q7Red_StopClientThread(ctx);
  // The client is missing when its creation failed at kernel start, so it is tested before its
  // gateway is stopped.
  if (ctx->client) q7red_stop_gateway(ctx->client);
}

// Call only after Q7Red_StopThreads, since the client deleted here must no longer be in use by its
// threads. The alive link is ended last.
void Q7Red_KernelExit() {
  Q7RedContext* ctx = Q7Red_DriverContext();
  if (!ctx) return;
  Q7Red_DeleteServer(ctx->server);
  Q7Red_DeleteClient(ctx->client);
  Q7Red_EndAliveLink(ctx);
}

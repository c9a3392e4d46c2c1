// The redundancy layer's one context object: its settings, and every collaborator outside
// the layer (the application glue, the LAN adapter, the clock, the schedule file, retain
// storage, the memory-block set, the communication server, trace and reports). The driver
// has one context (Q7Red_DriverContext); tests make two and run both roles in one process.
// Sockets, serial ports, threads and the tick are the host layer's, reached by the
// addresses, ports and port texts of the settings.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/os/q7_red_role.h"
#include "host/ce_base.h"
#include "platform/com_port.h"

struct Q7MemSet;
struct Q7Database;
struct Q7CodeImage;
struct Q7CsServer;
struct Q7EvsServer;
struct Q7RedAlive;
struct Q7RedServer;
struct Q7RedClient;

// Rotary switch positions of the two roles.
constexpr uint8_t Q7RED_ROLE_MAIN = 7;
constexpr uint8_t Q7RED_ROLE_BACKUP = 9;

constexpr int Q7RED_TIMEOUTS = 6;

struct Q7RedSettings {
  uint8_t role;                 // Q7RED_ROLE_MAIN or Q7RED_ROLE_BACKUP
  char own_link[16];            // this controller's pair-link address (LAN2)
  char partner_link[16];        // the partner's pair-link address
  char alive_address[16];       // address the alive datagram socket binds ("" = any)
  char shared_lan1[16];         // the pair's shared LAN1 address ("" = none)
  char shared_mask[16];
  uint16_t port;                // redundancy TCP port (9001)
  uint16_t client_port;         // local port of the standby's connection (34569)
  uint16_t alive_port;          // alive datagrams (40750)
  uint16_t gateway_port;        // the partner's workstation port for the gateway (502)
  char alive_serial[40];        // "COM5:38400,N,8,1"
  char code_file[128];          // "\System_Disk\Trelvane\q7.cod"
  uint32_t timeout[Q7RED_TIMEOUTS];  // accessors 1..6 (2000 1000 1000 5000 10000 1000)
  uint32_t start_pause_ms;      // before the first session (1000)
  uint32_t passive_pause_ms;    // after a switch to standby (10000)
  uint32_t watch_ms;            // the partner watched after a session (1000)
};

// The defaults: the pair's standard ports, time-outs and port text; no addresses.
void Q7Red_DefaultSettings(Q7RedSettings* s);

// Collaborators; `env` is handed back to every call. Entries left null do nothing (or
// answer 0).
struct Q7RedHooks {
  void* env;
  // The stored application started cold as at a normal start ("START AS ACTIVE MODE");
  // 0 when it runs.
  int (*cold_start)(void* env);
  // The standby's copy, built in the context's memory-block set, becomes the running
  // application and the cycle starts ("SWITCH TO ACTIVE MODE"); 0 when it runs. On a
  // failure the hook leaves the blocks to the caller.
  int (*take_over)(void* env, Q7Database* db, const Q7CodeImage* image);
  // The running application stopped with saving (a switch to standby).
  void (*stop_app)(void* env);
  // The kernel's lifecycle for the standby's copy before it takes over (the driver's are
  // Q7VM_CheckCompatibility, Q7VM_StartWarm and Q7VM_Stop): whether the copy fits its code
  // (0 when it does), its warm start (0 when it runs) and its stop. Without them the copy
  // is not restarted and the stored application starts instead.
  int (*check_copy)(void* env, const Q7CodeImage* image, Q7Database* db);
  int (*start_copy)(void* env, const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs);
  void (*stop_copy)(void* env, Q7Database* db, const Q7CodeImage* image);
  // Whether an application runs on this controller (its database exists).
  int (*app_loaded)(void* env);
  Q7EvsServer* (*event_server)(void* env);
  // LAN adapter: LAN1's link flag, and the adapter operations of the pair.
  int (*lan1_link)(void* env);
  void (*lan_set_ip)(void* env, int adapter, const char* address, const char* mask,
                     uint32_t dhcp, const char* gateway);
  void (*lan_rebind_lan1)(void* env);
  void (*lan_set_power)(void* env, int adapter, int on);
  void (*lan_make_temp_ip)(void* env, char out[16]);
  // Controller clock, and the main loop's minute-change flag (taken: read and cleared).
  void (*get_time)(void* env, SYSTEMTIME* time);
  int (*set_time)(void* env, const SYSTEMTIME* time);
  int (*take_minute_changed)(void* env);
  // Schedule file: the installed file whole (1 with *size, 0 none), installing one (0 done),
  // and its changed flag (take: read and clear; clear).
  int (*read_schedule)(void* env, uint8_t* buffer, uint32_t cap, uint32_t* size);
  int (*install_schedule)(void* env, const uint8_t* data, uint32_t n);
  int (*take_schedule_changed)(void* env);
  void (*clear_schedule_changed)(void* env);
  void (*mark_schedule_changed)(void* env);
  // Retain storage: a changed page (mark tested and cleared at once: 1 with its bytes), the
  // flag word when it changed, all pages in use marked again, and the standby's writes.
  int (*retain_take_block)(void* env, int k, uint8_t out[400]);
  int (*retain_take_flag)(void* env, uint32_t* word);
  void (*retain_mark_all)(void* env);
  void (*retain_write_block)(void* env, int k, const uint8_t* data);
  void (*retain_write_flag)(void* env, uint32_t word);
  // Line settings of a COM port (1..40): 1 with the codes of its last open.
  int (*line_codes)(void* env, int port, ComLineCodes* out);
  void (*reboot)(void* env);
  // Progress texts ("C> ", "S> "), and reports a plant engineer must see.
  void (*trace)(void* env, const char* text);
  void (*report)(void* env, const char* text);
};

struct Q7RedContext {
  Q7RedSettings settings;
  Q7RedHooks hooks;
  Q7MemSet* mem;                      // where the standby builds its copy
  Q7CsServer* cs;                     // the communication server the gateway serves
  std::atomic<uint16_t>* client_state;  // 0 none, 1 running, 2 stop asked
  std::atomic<uint16_t> own_client_state;
  HANDLE client_thread;
  Q7RedAlive* alive;
  Q7RedServer* server;
  Q7RedClient* client;
  // Whether this side holds the pair's shared LAN1 address, and the take-over flag.
  Q7RedRole role;
  // The role and the mirrored ports as core/os sees them while this is the driver's context.
  Q7RedDriverPair driver_pair;
  // The copy's line settings of COM 1..40, taken from the active side.
  ComLineCodes line[41];
};

// Settings, hooks and state cleared; `client_state` points at the context's own word.
void Q7Red_InitContext(Q7RedContext* ctx, const Q7RedSettings& settings,
                       const Q7RedHooks& hooks, Q7MemSet* mem, Q7CsServer* cs);
// Time-out accessor n (1..6) in ms.
uint32_t Q7Red_Timeout(const Q7RedContext* ctx, int n);
// The layer's traces go through here and are dropped unless a hook takes them.
void Q7Red_Trace(Q7RedContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Q7Red_Report(Q7RedContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The driver's context: null while no role is given. A role is given only by the test-only
// environment variable TRELVANE_TEST_RED_ROLE ("main" or "backup"); the pair's settings come
// from the registry ([Comm\Trelvane\Redundancy]). The driver fills and sets it
// (Q7Red_SelectDriverRole, core/drv_red.h).
Q7RedContext* Q7Red_DriverContext();
// Makes `ctx` the driver's context (null: none) and installs its role flags and mirrored
// ports as the driver's pair of core/os/q7_red_role.h.
void Q7Red_SetDriverContext(Q7RedContext* ctx);

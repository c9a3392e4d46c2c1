// The poll tables of the remote-module engine: one per COM port that the application's I/O
// configuration names, each holding the entries that the remote-module blocks registered
// with their command templates, and the engine's working storage per table. Shared by the
// engine's files (set-up, poll loop, supervision, configuration reading) and the block-side
// entry access (rmod_entry.h); of the blocks, only the counter blocks look in, for a port's
// table (rmod_table_index). The line protocol over them:
// rmod_frame.h; the supervision: rmod_supervise.h; the configuration reading:
// rmod_config_read.h.
#pragma once

#include <cstdint>

#include "platform/com_port.h"

constexpr int RMOD_TABLES = 16;
constexpr int RMOD_MAP_PORTS = 38;  // map slots for COM0..COM37; COM0 never has a table
constexpr int RMOD_ENTRIES = 50;
constexpr int RMOD_COMMANDS = 12;  // commands of one template
constexpr uint32_t RMOD_TEMPLATE_AREA = 5000;
constexpr uint32_t RMOD_TEMPLATE_LIMIT = 4880;  // a template must start below this
constexpr int RMOD_CONFIG_BYTES = 32;           // config_done, then 31 range codes
constexpr int RMOD_TEXT_MAX = 94;               // command characters after the address
constexpr int RMOD_REPLY_MAX = 100;             // reply bytes the engine takes
constexpr uint8_t RMOD_NO_TABLE = 255;
constexpr uint8_t RMOD_NO_ENTRY = 255;
constexpr uint8_t RMOD_CR = 13;

// Table states (see the engine).
enum : uint8_t {
  RMOD_IDLE = 0,
  RMOD_READY = 1,
  RMOD_WAIT_REPLY = 2,
  RMOD_WAIT_STATUS = 12,      // ~AA0 sent
  RMOD_RESET_DUE = 13,        // the module's watchdog tripped: ~AA1 next
  RMOD_WAIT_RESET = 14,       // ~AA1 sent
  RMOD_WAIT_WD_READ = 16,     // ~AA2 sent
  RMOD_WD_SET_DUE = 17,       // the module's watchdog setting differs: ~AA31TT next
  RMOD_WAIT_WD_SET = 18,      // ~AA31TT sent
  RMOD_WAIT_CONFIG = 22,      // configuration query sent
};

struct PollPortMap {
  uint8_t map[RMOD_MAP_PORTS];  // table index of each COM port, RMOD_NO_TABLE for none
  uint8_t count;                // tables in use, in the order of the configuration records
};

struct PollTable {
  uint8_t in_use;
  uint8_t in_use_seen;
  uint8_t port_open;
  uint8_t com_number;
  int32_t baud;
  uint8_t watchdog_on;
  int32_t watchdog_ms;
  uint8_t checksum_on;
  int32_t gap_ms;
  uint32_t last_activity;
  uint32_t status_period;
  uint32_t last_status;
  uint8_t status_index;
  uint32_t watchdog_period;
  uint32_t last_watchdog;
  uint8_t watchdog_index;
  ComPort port;
  char settings[24];
  uint32_t last_alive;
  uint8_t alive_sent;
  uint8_t state;
  uint8_t command_index;
  uint8_t send_flags[RMOD_ENTRIES][RMOD_COMMANDS];
  uint8_t command_count;
  uint8_t current_entry;
  uint32_t sent_at;
  uint8_t templates[RMOD_TEMPLATE_AREA];
  uint32_t read_pos;
  uint8_t entry_count;
  uint8_t entry_enable[RMOD_ENTRIES];
  uint8_t entry_enable_prev[RMOD_ENTRIES];
  uint32_t template_offset[RMOD_ENTRIES + 1];
  int32_t kind[RMOD_ENTRIES];
  char address_hex[RMOD_ENTRIES][2];
  uint8_t entry_ok[RMOD_ENTRIES];
  uint8_t config_step;
  uint8_t config[RMOD_ENTRIES][RMOD_CONFIG_BYTES];  // [0] config_done, [1 + c] channel c
  uint8_t polled[RMOD_ENTRIES];
  uint8_t fail_count[RMOD_ENTRIES];
  uint8_t entry_flags[RMOD_ENTRIES];  // bit 0: in the status and watchdog sweeps
  int32_t reply_timeout_ms;
  // The block instance that registered each entry: a block reaches only its own entry, so
  // a block first called late, or one whose index is left from before a relink, never
  // writes into another block's entry.
  const void* owner[RMOD_ENTRIES];
};

// The engine's working storage of one table.
struct RmodWork {
  uint8_t request[104];
  uint8_t reply[104];
  uint8_t received;      // bytes in reply
  uint8_t request_len;   // bytes of the last request
  bool looked;           // satellite receiver: the first reply's end was looked at
  bool longer;           // ... and it is one character longer than its template says
  uint32_t bytes_sent;   // for the benchmark and the tests: bytes handed to the port
  uint32_t exchanges;    // entry commands answered
  // After a reply that did not come in time (or came wrong), the line must fall quiet before
  // the next request: a reply that comes late would otherwise be taken for the next module's.
  bool settling;
  uint32_t settle_begin, settle_since, settle_quiet;
};

extern PollPortMap g_rmod_map;
extern PollTable g_rmod_tables[RMOD_TABLES];
extern RmodWork g_rmod_work[RMOD_TABLES];

// The table of a COM port (null when the port has none) and its index (-1).
PollTable* rmod_table_of_port(int port);
int rmod_table_index(int port);

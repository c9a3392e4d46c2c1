// The poll tables' storage and their life: the first-cycle reset, the tables set up from the
// port records, the relink, the stop, and the port and address check of the blocks.
#include <cstdio>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "platform/io/io_records.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_tables.h"

PollPortMap g_rmod_map;
PollTable g_rmod_tables[RMOD_TABLES];
RmodWork g_rmod_work[RMOD_TABLES];
RmodCounterMap g_rmod_counter_map;

namespace {

constexpr int32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

int32_t clamp(int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; }

void close_port(PollTable& t) {
  if (t.port_open || com_is_open(&t.port)) com_close(&t.port);
  t.port_open = 0;
}

void clear_entry_state(PollTable& t) {
  for (int d = 0; d < RMOD_ENTRIES; ++d) {
    t.entry_enable_prev[d] = 0;
    t.polled[d] = 0;
    t.entry_ok[d] = 0;
    t.fail_count[d] = 0;
    t.config[d][0] = 0;
    t.owner[d] = nullptr;
  }
  for (uint32_t& offset : t.template_offset) offset = 0;
}

}  // namespace

PollTable* rmod_table_of_port(int port) {
  int i = rmod_table_index(port);
  return i < 0 ? nullptr : &g_rmod_tables[i];
}

int rmod_table_index(int port) {
  if (port < 1 || port >= RMOD_MAP_PORTS) return -1;
  uint8_t i = g_rmod_map.map[port];
  return i < g_rmod_map.count && i < RMOD_TABLES ? i : -1;
}

void rmod_reset_tables() {
  std::memset(g_rmod_map.map, RMOD_NO_TABLE, sizeof g_rmod_map.map);
  g_rmod_map.count = 0;
  for (int i = 0; i < RMOD_TABLES; ++i) {
    PollTable& t = g_rmod_tables[i];
    // A port left open by a run that did not end in order would stay open for good.
    close_port(t);
    t.in_use = 0;
    t.in_use_seen = 0;
    t.state = RMOD_IDLE;
    t.entry_count = 0;
    std::memset(t.entry_enable, 0, sizeof t.entry_enable);
    clear_entry_state(t);
    g_rmod_work[i] = RmodWork{};
  }
  std::memset(&g_rmod_counter_map, 0, sizeof g_rmod_counter_map);
}

int rmod_configure_port(const IoDeviceRecord& r) {
  int32_t port = io_param(r, 0);
  if (port < 1 || port > COM_MAX_PORT || g_rmod_map.map[port] != RMOD_NO_TABLE ||
      g_rmod_map.count >= RMOD_TABLES)
    return 0;
  const uint8_t index = g_rmod_map.count;
  PollTable& t = g_rmod_tables[index];
  t.com_number = uint8_t(port);
  int32_t baud = io_param(r, 1);
  t.baud = 9600;
  for (int32_t b : kBauds)
    if (baud == b) t.baud = b;
  t.watchdog_on = io_param(r, 2) != 0 ? 1 : 0;
  t.watchdog_ms = clamp(io_param(r, 3), 3000, 25500);
  t.checksum_on = io_param(r, 4) != 0 ? 1 : 0;
  t.gap_ms = clamp(io_param(r, 5), 0, 1000);
  std::snprintf(t.settings, sizeof t.settings, "COM%d:%d,N,8,1", int(t.com_number), int(t.baud));
  t.in_use = 1;
  g_rmod_map.map[port] = index;
  g_rmod_map.count = uint8_t(index + 1);
  return 1;
}

int rmod_port_open(int port) {
  const PollTable* t = rmod_table_of_port(port);
  return t && t->port_open ? 1 : 0;
}

void rmod_relink() {
  for (PollTable& t : g_rmod_tables) {
    // A table whose port never opened stays idle: its port is not there to talk to.
    t.state = t.port_open ? RMOD_READY : RMOD_IDLE;
    t.entry_count = 0;
    t.command_index = 0;
    t.current_entry = 0;
    t.read_pos = 0;
    // Fewer entries after the relink: a sweep index left behind the new end must not
    // address an entry that is no longer there.
    t.status_index = 0;
    t.watchdog_index = 0;
    t.config_step = 0;
    clear_entry_state(t);
  }
  std::memset(&g_rmod_counter_map, 0, sizeof g_rmod_counter_map);
}

void rmod_close_tables() {
  for (PollTable& t : g_rmod_tables) {
    if (!t.in_use && !t.port_open) continue;
    close_port(t);
    t.in_use = 0;
    t.in_use_seen = 0;
    t.state = RMOD_IDLE;
  }
  std::memset(&g_rmod_counter_map, 0, sizeof g_rmod_counter_map);
}

int rmod_check_port_address(int port, int address) {
  if (address < 1 || address > 255) return 0;
  const PollTable* t = rmod_table_of_port(port);
  if (!t) return 0;
  if (drv_first_cycle || drv_relink_cycle)
    return t->entry_count < RMOD_ENTRIES &&
                   t->template_offset[t->entry_count] < RMOD_TEMPLATE_LIMIT
               ? 1
               : 0;
  return 1;
}

int rmod_port_counters(int port, uint32_t* bytes_sent, uint32_t* exchanges) {
  int i = rmod_table_index(port);
  if (i < 0) return 0;
  if (bytes_sent) *bytes_sent = g_rmod_work[i].bytes_sent;
  if (exchanges) *exchanges = g_rmod_work[i].exchanges;
  return 1;
}

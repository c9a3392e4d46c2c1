// The remote-module poll engine: the poll tables of the remote serial modules on COM ports
// 1..37, set up from the application's records, filled by the remote-module blocks and
// worked through every cycle: one request outstanding per port, module status and host
// watchdog supervised, the host-alive broadcast, and the modules' configuration read back.
//
// The area's header, for the slot I/O driver and the blocks: the tables' life, the port
// check and the counters are defined in rmod_tables.cpp, the poll in rmod_engine.cpp. The
// blocks' entry access: rmod_entry.h.
#pragma once

#include <cstdint>

struct IoDeviceRecord;

// First cycle of a run: every table and the port map emptied (a port still open is closed).
void rmod_reset_tables();
// A remote-module port record (type code 5); 1 when the port's table is set up.
int rmod_configure_port(const IoDeviceRecord& record);
// 1 while the table of the COM port has its port open.
int rmod_port_open(int port);
// Once per cycle, after the board scans and the slot serial bus.
void rmod_poll_ports();
// At the stop: every port closed, every table out of use.
void rmod_close_tables();
// At a hot restart or on-line change: the entries and indexes reset, the counter map
// emptied; the blocks register again on the relink cycle.
void rmod_relink();

// 1 when the COM port (1..37) has a table and the address is 1..255; on the first and the
// relink cycle also only while the table has room for another entry.
int rmod_check_port_address(int port, int address);

// The counter blocks' instances by table index and module address (emptied by the relink
// and the stop).
struct RmodCounterMap {
  void* instance[16][256];
};
extern RmodCounterMap g_rmod_counter_map;

// What the engine handed to a port and how many entry commands were answered there, for
// the tests and the benchmark; 0 when the port has no table.
int rmod_port_counters(int port, uint32_t* bytes_sent, uint32_t* exchanges);

// The remote-module poll engine: the poll tables of the remote serial modules on COM ports
// 1..37, set up from the application's records, filled by the remote-module blocks and
// worked through every cycle.
#pragma once

#include <cstdint>

struct IoDeviceRecord;

void rmod_reset_tables();
int rmod_configure_port(const IoDeviceRecord& record);  // 1 when the port's table is set up
int rmod_port_open(int port);
void rmod_poll_ports();
void rmod_close_tables();
void rmod_relink();  // at a hot restart or on-line change: counter map and poll tables reset

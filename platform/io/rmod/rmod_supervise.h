// Supervision of the modules on a port: the status sweep, the watchdog sweep, the host-alive
// broadcast the modules' watchdogs wait for, and the replies to these commands. `index`
// names a poll table (g_rmod_tables); the poll loop calls these.
#pragma once

#include <cstdint>

// The host-alive broadcast.
void rmod_send_broadcast(int index, uint32_t now);
// The status and watchdog sweeps: 1 when the sweep took this call.
int rmod_status_step(int index, uint32_t now);
int rmod_watchdog_step(int index, uint32_t now);
// The replies to the engine's own commands, states 12, 14, 16 and 18.
void rmod_supervise_reply(int index, uint32_t now);

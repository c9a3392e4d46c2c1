// The kernel's request entries, called by the main loop's request dispatch with the cycle
// mutex held: a kind-1 workstation request and a Modbus frame held in a slot of the
// communication server.
#pragma once

struct Q7CsServer;
struct Q7Database;

// Serves the kind-1 workstation request held in the slot (1..32) and queues its answer.
void Q7VM_ServeRequest(Q7CsServer* server, Q7Database* database, int slot);
// Serves the Modbus frame (kind 16 serial, 17 TCP) held in the slot; no answer without an
// application.
void Q7VM_ServeModbusFrame(Q7CsServer* server, Q7Database* database, int kind, int slot);

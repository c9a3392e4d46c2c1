// The kernel's request entries and user-library hooks called by the driver's main routine.
// The lifecycle and the cycle are declared in q7_vm_life.h.
#pragma once

#include <cstdint>

struct Q7CsServer;
struct Q7Database;

// Serves the kind-1 workstation request held in the slot (1..32) and queues its answer.
void Q7VM_ServeRequest(Q7CsServer* server, Q7Database* database, int slot);
// Serves the Modbus frame (kind 16 serial, 17 TCP) held in the slot; no answer without an
// application.
void Q7VM_ServeModbusFrame(Q7CsServer* server, Q7Database* database, int kind, int slot);
// Loads the user block libraries; returns the loader's result.
int Q7VM_LoadUserLibs();
void Q7VM_FreeUserLibs();

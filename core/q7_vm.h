// The kernel's request entries, user-library hooks and the installers of the subsystems'
// services and block owners, called by the driver's main routine. The lifecycle and the cycle
// are declared in q7_vm_life.h. They sit above the VM kernel (core/vm), which knows none of
// the subsystems they tie in.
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
// The real services of the database build: the slot I/O driver, Modbus and the external
// variables (Q7DB_SetServices).
void Q7DB_InstallServices();
// The owners of the built-in block classes: the standard library's blocks and Modbus
// (Q7Fb_SetBuiltinOwners); called at driver start, before any build.
void Q7Fb_InstallBuiltins();

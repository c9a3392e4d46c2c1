// STAND-IN for the kernel's request entries: nothing is served yet.
#include "core/vm/q7_vm.h"

#include "platform/usrlib.h"

void Q7VM_ServeRequest(Q7CsServer* server, Q7Database* database, int slot) {
  (void)server;
  (void)database;
  (void)slot;
}

void Q7VM_ServeModbusFrame(Q7CsServer* server, Q7Database* database, int kind, int slot) {
  (void)server;
  (void)database;
  (void)kind;
  (void)slot;
}

int Q7VM_LoadUserLibs() { return usrlib_load_all(); }

void Q7VM_FreeUserLibs() { usrlib_free_all(); }

// STAND-IN for the kernel's request entries: no request handler exists yet, so a
// workstation request is refused with status 1 and a Modbus frame gets no answer.
#include "core/vm/q7_vm.h"

#include "comm/q7_cs.h"
#include "platform/usrlib.h"

void Q7VM_ServeRequest(Q7CsServer* server, Q7Database* database, int slot) {
  (void)database;
  Q7Cs_SendStatus(server, slot, 1);
}

void Q7VM_ServeModbusFrame(Q7CsServer* server, Q7Database* database, int kind, int slot) {
  (void)server;
  (void)database;
  (void)kind;
  (void)slot;
}

int Q7VM_LoadUserLibs() { return usrlib_load_all(); }

void Q7VM_FreeUserLibs() { usrlib_free_all(); }

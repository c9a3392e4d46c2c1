// The user block libraries, loaded at kernel start and freed at its end. The request
// entries are in q7_vm_requests.cpp, the lifecycle in q7_vm_life.cpp and q7_vm_cycle.cpp.
#include "core/q7_vm.h"

#include "platform/usrlib.h"

int Q7VM_LoadUserLibs() { return usrlib_load_all(); }

void Q7VM_FreeUserLibs() { usrlib_free_all(); }

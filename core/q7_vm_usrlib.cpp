// The user block libraries, loaded at kernel start and freed at its end.
#include "core/q7_vm_usrlib.h"

#include "platform/usrlib.h"

int Q7VM_LoadUserLibs() { return usrlib_load_all(); }

void Q7VM_FreeUserLibs() { usrlib_free_all(); }

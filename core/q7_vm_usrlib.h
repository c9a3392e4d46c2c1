// The kernel's hooks for the user block libraries, called by the driver's main routine at
// kernel start and end. Above the VM kernel (core/vm), which knows no library loader.
#pragma once

// Loads the user block libraries; returns the loader's result.
int Q7VM_LoadUserLibs();
void Q7VM_FreeUserLibs();

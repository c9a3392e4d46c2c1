// Dynamic libraries of the controller: a library file below ROOT is loaded from its absolute
// path, never through a search path, and its exports are found by their plain C names.
#pragma once

#include <cstddef>

#include "host/ce_base.h"

typedef void* HMODULE;

// Loads the library at a controller path ("\System_Disk\Trelvane\USER_C.DLL"), resolving
// every symbol at once. Null when the path is refused, names no regular file or the file does
// not load; host_library_failure() then says why.
HMODULE LoadLibrary(const char* controller_path);
// The export named `name` (a plain C name), null when the library has none.
void* GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// Why the calling thread's last LoadLibrary failed.
enum HostLibraryError : int {
  HOST_LIB_OK = 0,
  HOST_LIB_MISSING = 1,  // no file of that name (or no ROOT)
  HOST_LIB_REFUSED = 2,  // the path leaves ROOT, or names a folder or a device
  HOST_LIB_FAILED = 3    // the file is there but does not load (text: the loader's reason)
};
struct HostLibraryFailure {
  int error;
  char text[256];
};
const HostLibraryFailure& host_library_failure();

// Starting a program as a new process, as the controller's CreateProcess does: the program
// is named by its controller path (below ROOT) and started directly, never through a shell.
#pragma once

#include "host/ce_base.h"

struct PROCESS_INFORMATION {
  DWORD dwProcessId;  // 0 when nothing was started
};

// Starts the program at `application` with the words of `command_line` (split at blanks;
// null or "" gives none) as its arguments. It gets the driver's environment, its standard
// input from /dev/null, its output and errors on the driver's, none of the driver's other
// files or sockets, and the default signal handling. The host reaps it when it ends, so
// there is no handle to close. FALSE when the path is refused or names no runnable file.
BOOL CreateProcess(const char* application, const char* command_line,
                   PROCESS_INFORMATION* information);

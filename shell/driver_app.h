// The tray application: checks where it was started from and that it is the only copy on
// this controller, then runs the status dialog for the life of the process.
#pragma once

#include "host/ce_base.h"

class CDriverApp {
 public:
  // Returns FALSE in every case: the process ends when the dialog ends (or at once when the
  // start is refused). exit_code() then says how it ended.
  BOOL InitInstance();
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_ = 0;
};

extern CDriverApp theApp;

// Process exit codes.
constexpr int DRV_EXIT_OK = 0;            // orderly end, or a second copy that woke the first
constexpr int DRV_EXIT_WRONG_FOLDER = 1;  // not started from \System_Disk\Trelvane
constexpr int DRV_EXIT_NO_WINDOW = 2;     // the status window could not be created

// The words after the program name, joined with blanks: the command line the worker thread
// hands to the driver's main routine. Set once by main() before InitInstance.
void shell_set_command_line(int argc, const char* const* argv);
const char* shell_command_line();

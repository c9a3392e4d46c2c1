// The application object: start-folder check, single instance, then the dialog.
#include "shell/driver_app.h"

#include <cctype>
#include <cstring>
#include <string>

#include "host/ce_window.h"
#include "shell/driver_dlg.h"

CDriverApp theApp;

namespace {
std::string s_command_line;
}

void shell_set_command_line(int argc, const char* const* argv) {
  s_command_line.clear();
  for (int i = 1; i < argc; ++i) {
    if (i > 1) s_command_line += ' ';
    s_command_line += argv[i];
  }
}

const char* shell_command_line() { return s_command_line.c_str(); }

BOOL CDriverApp::InitInstance() {
  char module[256] = {};
  GetModuleFileName(nullptr, module, sizeof module);
  for (char* p = module; *p; ++p) *p = char(tolower(static_cast<unsigned char>(*p)));
  if (strcmp(module, "\\system_disk\\trelvane\\trelvane_rx_5000.exe") != 0) {
    MessageBox(nullptr, "Copy Trelvane Folder to \\System_Disk", DRV_WINDOW_CAPTION, MB_OK);
    exit_code_ = DRV_EXIT_WRONG_FOLDER;
    return FALSE;
  }

  // A running copy is woken (its window shown) and this one ends.
  if (HWND running = FindWindow(nullptr, DRV_WINDOW_CAPTION)) {
    PostMessage(running, WM_TRAY_NOTIFY, 0, TRAY_DOUBLE_CLICK);
    PostMessage(running, WM_TRAY_NOTIFY, 0, TRAY_BUTTON_UP);
    exit_code_ = DRV_EXIT_OK;
    return FALSE;
  }

  // Lives to the end of the process: the worker thread may still hold the dialog pointer.
  static CDriverDlg dialog;
  exit_code_ = dialog.DoModal() == 0 ? DRV_EXIT_OK : DRV_EXIT_NO_WINDOW;
  return FALSE;
}

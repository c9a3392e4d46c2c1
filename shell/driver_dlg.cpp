// The status dialog and the worker thread.
#include "shell/driver_dlg.h"

#include <cstdio>
#include <cstring>

#include "core/drv_main.h"
#include "core/drv_status.h"
#include "core/status_lines.h"
#include "host/dialup.h"
#include "host/fleetmem.h"
#include "platform/pac_prim.h"
#include "shell/driver_app.h"

const char* const DRV_WINDOW_CAPTION = "Trelvane-RX-5000";
std::atomic<CDriverDlg*> drv_dialog{nullptr};

namespace {

constexpr int kModel = 2, kMajor = 1, kMinor = 11;
constexpr int kMaxWords = 32;

LRESULT dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, void* context) {
  CDriverDlg* dlg = static_cast<CDriverDlg*>(context);
  switch (message) {
    case WM_COMMAND:
      return dlg->OnCommand(wparam, lparam);
    case WM_TRAY_NOTIFY:
      return dlg->OnTrayNotify(wparam, lparam);
    case WM_MOVE_TO_TRAY:
      return dlg->OnMoveToTray(wparam, lparam);
    case WM_WORKER_ENDED:
      // Only the worker's own notice counts: a message posted by another process must not
      // end the driver.
      if (dlg->worker_ended.load()) {
        // The status file outlives the process: it must not go on showing a running driver.
        SetDlgItemText(window, IDC_ENDED_LINE, "Driver ended");
        dlg->DestroyWindow();
      }
      return 0;
    default:
      return 0;
  }
}

void set_line(int control, const char* text) {
  if (text == nullptr) return;
  CDriverDlg* dlg = drv_dialog.load();
  if (dlg == nullptr) return;
  SetDlgItemText(dlg->m_hWnd, control, text);
}

void show_running() {
  if (CDriverDlg* dlg = drv_dialog.load()) host_window_say_running(dlg->m_hWnd);
}

// The lines the main loop shows, installed in the core when the window opens.
const DrvStatusWindow kStatusWindow = {
    [](const char* text) { set_line(IDC_LINE2, text); },
    [](const char* text) { set_line(IDC_PROJECT_LINE, text); },
    [](const char* text) { set_line(IDC_ELAPSED_LINE, text); },
    [](const char* text) { set_line(IDC_LIB_VERSION, text); },
    [](const char* text) { set_line(IDC_LIB_INFO, text); },
    [](const char* text) { set_line(IDC_LIB2_INFO, text); },
    show_running,
};

}  // namespace

// The core shows its lines through the window from the start; each line waits for the window
// itself (drv_dialog) before it is set.
CDriverDlg::CDriverDlg() { drv_set_status_window(&kStatusWindow); }

CDriverDlg::~CDriverDlg() {
  if (worker_ != nullptr) CloseHandle(worker_);
}

int CDriverDlg::DoModal() {
  m_hWnd = host_window_create(DRV_WINDOW_CAPTION, dialog_proc, this);
  if (m_hWnd == nullptr) return -1;
  OnInitDialog();
  return host_window_run(m_hWnd);
}

BOOL CDriverDlg::OnInitDialog() {
  SetWindowText(m_hWnd, DRV_WINDOW_CAPTION);
  drv_dialog = this;

  char version[16];
  drv_format_version_text(version, sizeof version, kMajor, kMinor);
  char line[DRV_STATUS_LINE_MAX];
  snprintf(line, sizeof line, "RX-5xx3 driver Version %s, Dec.10,2018 build 1", version);
  SetDlgItemText(m_hWnd, IDC_VERSION_LINE, line);
  set_pac_model_version(kModel, kMajor, kMinor);
  for (int control = IDC_LINE2; control <= IDC_LIB2_INFO; ++control)
    SetDlgItemText(m_hWnd, control, "");

  PostMessage(m_hWnd, WM_MOVE_TO_TRAY, 0, 0);
  worker_ = CreateThread(nullptr, 0, drv_worker_thread, this, 0, nullptr);
  return TRUE;
}

BOOL CDriverDlg::OnCommand(WPARAM wparam, LPARAM lparam) {
  switch (int(wparam & 0xFFFF)) {
    case IDOK:
      OnMoveToTray(0, 0);
      return TRUE;
    case IDCANCEL:
      return TRUE;  // Esc and the close box leave the dialog open
    case IDC_END_DRIVER:
      OnEndDriver();
      return TRUE;
    default:
      return FALSE;
  }
}

BOOL CDriverDlg::DestroyWindow() {
  // Cleared first, so that the worker's status lines stop before the window goes.
  drv_dialog = nullptr;
  return ::DestroyWindow(m_hWnd);
}

void CDriverDlg::TrayIcon(bool add) {
  NOTIFYICONDATA data{};
  data.cbSize = 152;
  data.hWnd = m_hWnd;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = WM_TRAY_NOTIFY;
  data.hIcon = IDI_TRAY_ICON;
  snprintf(data.szTip, sizeof data.szTip, "%s", "Double-click to maxmize!");
  Shell_NotifyIcon(add ? NIM_ADD : NIM_DELETE, &data);
}

LRESULT CDriverDlg::OnMoveToTray(WPARAM, LPARAM) {
  TrayIcon(true);
  ShowWindow(m_hWnd, SW_HIDE);
  return 0;
}

LRESULT CDriverDlg::OnTrayNotify(WPARAM, LPARAM lparam) {
  if (lparam == TRAY_DOUBLE_CLICK) {
    ShowWindow(m_hWnd, SW_SHOW);
    SetForegroundWindow(m_hWnd);
    double_clicked_ = true;
  } else if (lparam == TRAY_BUTTON_UP && double_clicked_) {
    TrayIcon(false);
    double_clicked_ = false;
  }
  return 0;
}

void CDriverDlg::OnEndDriver() {
  if (MessageBox(m_hWnd, "Are you sure to terminate Trelvane driver",
                 "Confirm Trelvane Driver Termination", MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
    return;
  drv_disable_watchdog();
  UserShare_Set_Short(FLEET_REG_HMI_RUN1, FLEET_QUIT_CODE_1);
  UserShare_Set_Short(FLEET_REG_HMI_RUN2, FLEET_QUIT_CODE_2);
  Sleep(200);
  // The application is not stopped and no "\q7.hot" is written: the process ends with the
  // dialog.
  SetDlgItemText(m_hWnd, IDC_ENDED_LINE, "Driver ended (End Driver)");
  DestroyWindow();
}

int drv_split_words(char* text, char** words, int max_words) {
  int count = 0;
  char* p = text;
  while (*p && count < max_words) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    words[count++] = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (*p) *p++ = '\0';
  }
  return count;
}

DWORD drv_worker_thread(void* dialog) {
  CDriverDlg* dlg = static_cast<CDriverDlg*>(dialog);
  char module[129] = {};
  GetModuleFileName(nullptr, module, sizeof module);
  // Room for the module path, the separator and the longest command line main() keeps.
  static char text[4096];
  snprintf(text, sizeof text, "%s \t%s", module, shell_command_line());
  char* words[kMaxWords + 1] = {};
  int count = drv_split_words(text, words, kMaxWords);
  drv_main(count, words);
  if (dlg != nullptr) {
    dlg->worker_ended = true;
    PostMessage(dlg->m_hWnd, WM_WORKER_ENDED, 0, 0);
  }
  return 0;
}

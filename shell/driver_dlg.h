// The status dialog: a few status lines, an icon in the notification area, the worker
// thread that runs the driver, and the one operator action "End Driver".
#pragma once

#include <atomic>

#include "host/ce_window.h"

// Dialog template, icons, controls, commands and messages of the status window.
constexpr int IDD_DRIVER_DIALOG = 102;
constexpr int IDI_DRIVER_ICON = 128;
constexpr int IDI_TRAY_ICON = 129;
constexpr int IDC_VERSION_LINE = 1001;
constexpr int IDC_LINE2 = 1002;
constexpr int IDC_PROJECT_LINE = 1003;
constexpr int IDC_ELAPSED_LINE = 1004;
constexpr int IDC_LIB_VERSION = 1005;
constexpr int IDC_LIB_INFO = 1006;
constexpr int IDC_LIB2_INFO = 1007;
constexpr int IDC_ENDED_LINE = 1008;     // the last line, once the driver has ended
constexpr int IDC_END_DRIVER = 1000;
constexpr UINT WM_TRAY_NOTIFY = 1148;      // notification-area callback
constexpr UINT WM_MOVE_TO_TRAY = 1532;     // private: put the window into the tray
constexpr UINT WM_WORKER_ENDED = 1533;     // private: the driver's main routine returned
constexpr LPARAM TRAY_DOUBLE_CLICK = 515;
constexpr LPARAM TRAY_BUTTON_UP = 514;

extern const char* const DRV_WINDOW_CAPTION;  // "Trelvane-RX-5000"

class CDriverDlg {
 public:
  CDriverDlg();
  ~CDriverDlg();

  // Creates the window and runs its message loop until the window is destroyed. 0 when the
  // loop ran; -1 when the window could not be created (another copy owns the caption).
  int DoModal();

  void DoDataExchange() {}
  BOOL OnInitDialog();
  // WM_COMMAND: IDOK hides to the tray, IDCANCEL is swallowed, 1000 is "End Driver".
  BOOL OnCommand(WPARAM wparam, LPARAM lparam);
  BOOL DestroyWindow();
  LRESULT OnTrayNotify(WPARAM wparam, LPARAM lparam);  // message 1148
  LRESULT OnMoveToTray(WPARAM wparam, LPARAM lparam);  // message 1532
  void OnEndDriver();                                  // command 1000

  HWND m_hWnd = nullptr;
  int m_hIcon = IDI_DRIVER_ICON;
  // Set by the worker thread when the driver's main routine has returned.
  std::atomic<bool> worker_ended{false};

 private:
  void TrayIcon(bool add);
  bool double_clicked_ = false;
  HANDLE worker_ = nullptr;
};

// Set by OnInitDialog, cleared by DestroyWindow; the status-line setters use it.
extern std::atomic<CDriverDlg*> drv_dialog;

// The worker thread: builds the word list from the module path and the command line and
// runs the driver's main routine; returns 0.
DWORD drv_worker_thread(void* dialog);

// Splits "module \tcommand line" into at most 32 words at blanks and tabs. The words point
// into text, which is changed in place. Returns the word count.
int drv_split_words(char* text, char** words, int max_words);

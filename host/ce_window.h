// The window, message box and notification-area calls of the tray application, on a
// terminal. A window has a caption and numbered static-text controls. While it lives, its
// lines are drawn as a small status panel when standard output is a terminal, and
// otherwise written to "\System_Disk\Trelvane\status.txt" (replaced whole as they change).
// Typing "e" and Enter on the terminal sends the window the command 1000 ("End Driver").
// A second process on the same ROOT finds the window by its caption and posts messages to
// it (a lock file marks the running copy; a FIFO below ROOT carries the messages).
#pragma once

#include <cstdint>

#include "host/ce_base.h"

typedef void* HWND;
typedef uint32_t UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_USER = 0x0400;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr UINT MB_OK = 0x00;
constexpr UINT MB_YESNO = 0x04;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;
constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 1;
constexpr UINT NIF_ICON = 2;
constexpr UINT NIF_TIP = 4;
constexpr int HOST_WINDOW_CONTROLS = 16;  // control ids 1000..1015
constexpr int HOST_CONTROL_FIRST = 1000;

// Called on the thread that runs host_window_run for every message and command
// (WM_COMMAND: wparam = command id). Returns the message's result.
typedef LRESULT (*HostWindowProc)(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                  void* context);

// Creates the process's window and claims its caption below ROOT. Null when a window of
// that caption already runs on this ROOT (or on failure).
HWND host_window_create(const char* caption, HostWindowProc proc, void* context);
// Runs the message loop until DestroyWindow; returns 0.
int host_window_run(HWND window);

BOOL SetWindowText(HWND window, const char* caption);
// Any thread; ignored for an id outside the controls or a window already destroyed.
BOOL SetDlgItemText(HWND window, int control, const char* text);
UINT GetDlgItemText(HWND window, int control, char* buffer, int size);
BOOL ShowWindow(HWND window, int command);
BOOL SetForegroundWindow(HWND window);
// Ends the message loop; the caption is free again once the loop returns.
BOOL DestroyWindow(HWND window);
// A window of this caption in this process or another on the same ROOT; null when none.
// class_name is ignored.
HWND FindWindow(const char* class_name, const char* caption);
// Queues a message for the window's loop (also across processes); FALSE when it cannot.
BOOL PostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Prints the text to stderr. MB_YESNO asks on the terminal when one is attached (y/yes is
// IDYES, anything else IDNO) and answers IDNO without one; other types give IDOK.
int MessageBox(HWND window, const char* text, const char* caption, UINT type);
// Test hook: the answer the next Yes/No boxes give (0 returns to asking the terminal).
void host_set_message_box_answer(int answer);

struct NOTIFYICONDATA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  int hIcon;  // icon resource number
  char szTip[64];
};
// Records the icon: added by NIM_ADD, removed by NIM_DELETE.
BOOL Shell_NotifyIcon(DWORD message, NOTIFYICONDATA* data);

// For tests and the status panel.
bool host_window_visible(HWND window);
bool host_tray_icon_shown();
// Writes the panel now (terminal or status file).
void host_window_flush(HWND window);
// When standard output is not a terminal, the next write of the status file is followed by
// one line on standard output, "<caption> running, status in <status file>", so that whoever
// started the program in the background sees that it is up and where to look. Once per
// window; nothing on a terminal, where the panel itself shows it.
void host_window_say_running(HWND window);

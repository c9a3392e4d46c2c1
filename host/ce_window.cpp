// STAND-IN (being filled in): a window that only keeps its texts.
#include "host/ce_window.h"

#include <cstdio>
#include <cstring>

namespace {
struct Window { char caption[64]; char lines[HOST_WINDOW_CONTROLS][256]; bool visible; bool destroyed; };
Window g_window;
bool g_icon = false;
int g_answer = 0;
Window* win(HWND w) { return w == &g_window ? &g_window : nullptr; }
}  // namespace

HWND host_window_create(const char* caption, HostWindowProc, void*) { memset(&g_window, 0, sizeof g_window); snprintf(g_window.caption, sizeof g_window.caption, "%s", caption ? caption : ""); return &g_window; }
int host_window_run(HWND) { return 0; }
BOOL SetWindowText(HWND w, const char* c) { if (!win(w) || !c) return FALSE; snprintf(g_window.caption, sizeof g_window.caption, "%s", c); return TRUE; }
BOOL SetDlgItemText(HWND w, int id, const char* t) { int k = id - HOST_CONTROL_FIRST; if (!win(w) || !t || k < 0 || k >= HOST_WINDOW_CONTROLS) return FALSE; snprintf(g_window.lines[k], 256, "%s", t); return TRUE; }
UINT GetDlgItemText(HWND w, int id, char* b, int size) { int k = id - HOST_CONTROL_FIRST; if (!win(w) || !b || size <= 0 || k < 0 || k >= HOST_WINDOW_CONTROLS) return 0; snprintf(b, size_t(size), "%s", g_window.lines[k]); return UINT(strlen(b)); }
BOOL ShowWindow(HWND w, int cmd) { if (!win(w)) return FALSE; g_window.visible = cmd != SW_HIDE; return TRUE; }
BOOL SetForegroundWindow(HWND w) { return win(w) ? TRUE : FALSE; }
BOOL DestroyWindow(HWND w) { if (!win(w)) return FALSE; g_window.destroyed = true; return TRUE; }
HWND FindWindow(const char*, const char*) { return nullptr; }
BOOL PostMessage(HWND, UINT, WPARAM, LPARAM) { return FALSE; }
int MessageBox(HWND, const char* text, const char* caption, UINT type) { fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : ""); if ((type & 0xF) == MB_YESNO) return g_answer ? g_answer : IDNO; return IDOK; }
void host_set_message_box_answer(int answer) { g_answer = answer; }
BOOL Shell_NotifyIcon(DWORD m, NOTIFYICONDATA*) { if (m == NIM_ADD) g_icon = true; if (m == NIM_DELETE) g_icon = false; return TRUE; }
bool host_window_visible(HWND w) { return win(w) && g_window.visible; }
bool host_tray_icon_shown() { return g_icon; }
void host_window_flush(HWND) {}

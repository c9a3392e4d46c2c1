// Setters of the status window's lines, callable from any thread. Each does nothing for a
// null text or while no status window is installed. The main loop calls them; the window
// above it (shell/driver_dlg.cpp) installs its setters when it opens.
#pragma once

// What the status window shows; every member may be null.
struct DrvStatusWindow {
  void (*line2)(const char* text);        // what did not start (a server socket)
  void (*line3)(const char* text);        // project line
  void (*line4)(const char* text);        // elapsed-time line
  void (*lib_version)(const char* text);  // user block library version
  void (*lib_info)(const char* text);     // user block library information
  void (*lib2_info)(const char* text);    // second user block library information
  void (*running)();                      // says once that the driver runs
};

// Installs the window's setters (null: none); the table must outlive its use.
void drv_set_status_window(const DrvStatusWindow* window);

void drv_show_status_line2(const char* text);
void drv_show_status_line3(const char* text);
void drv_show_status_line4(const char* text);
void drv_show_lib_version(const char* text);
void drv_show_lib_info(const char* text);
void drv_show_lib2_info(const char* text);
// The main loop has shown its first status lines: the window says once that the driver runs
// (on standard output, when that is not a terminal).
void drv_show_running();

// Setters of the status window's lines, callable from any thread. Each does nothing for a
// null text or while no status window exists. The main loop calls them; the window above it
// (shell/driver_dlg.cpp) defines them.
#pragma once

void drv_show_status_line2(const char* text);  // what did not start (a server socket)
void drv_show_status_line3(const char* text);  // project line
void drv_show_status_line4(const char* text);  // elapsed-time line
void drv_show_lib_version(const char* text);   // user block library version
void drv_show_lib_info(const char* text);      // user block library information
void drv_show_lib2_info(const char* text);     // second user block library information
// The main loop has shown its first status lines: the window says once that the driver runs
// (on standard output, when that is not a terminal).
void drv_show_running();

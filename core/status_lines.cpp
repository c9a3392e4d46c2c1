// The status window's lines, reached through the setters the window installs.
#include "core/status_lines.h"

#include <atomic>

namespace {

// Keeps the caller's pointer, not a copy of the table.
std::atomic<const DrvStatusWindow*> g_window{nullptr};

void show(void (*DrvStatusWindow::*setter)(const char*), const char* text) {
  // Loaded once into a local, so the null tests and the call use the same table even if another
  // thread installs another one in between. The acquire pairs with the release in
  // drv_set_status_window, which makes the table's members visible here.
  const DrvStatusWindow* window = g_window.load(std::memory_order_acquire);
  if (text != nullptr && window != nullptr && window->*setter != nullptr) (window->*setter)(text);
}

}  // namespace

void drv_set_status_window(const DrvStatusWindow* window) {
  g_window.store(window, std::memory_order_release);
}

void drv_show_status_line2(const char* text) { show(&DrvStatusWindow::line2, text); }
void drv_show_status_line3(const char* text) { show(&DrvStatusWindow::line3, text); }
void drv_show_status_line4(const char* text) { show(&DrvStatusWindow::line4, text); }
void drv_show_lib_version(const char* text) { show(&DrvStatusWindow::lib_version, text); }
void drv_show_lib_info(const char* text) { show(&DrvStatusWindow::lib_info, text); }
void drv_show_lib2_info(const char* text) { show(&DrvStatusWindow::lib2_info, text); }

// Cannot go through show(), because running takes no text.
void drv_show_running() {
  const DrvStatusWindow* window = g_window.load(std::memory_order_acquire);
  if (window != nullptr && window->running != nullptr) window->running();
}

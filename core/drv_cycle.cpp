// STAND-IN for the kernel glue: no application can be loaded yet, so every request is
// refused as it would be by a driver that holds no code ("1"), and a stop finds nothing.
#include "core/drv_cycle.h"

int drv_download(int kind, const Q7DownloadParams* parameters) {
  (void)kind;
  (void)parameters;
  return 1;
}

int drv_start_app(const Q7StartRequest* request) {
  (void)request;
  return 1;
}

int drv_hot_start_app(const Q7StartRequest* request) {
  (void)request;
  return 1;
}

int drv_stop_app(int flag) {
  (void)flag;
  return 1;  // no application loaded
}

int drv_online_change(const Q7StartRequest* request) {
  (void)request;
  return 1;
}

/*
 * Formats a printf-style message once into a 256-byte buffer, cutting longer text, then sends it
 * to stderr and drv_report_error.
 */
#include "platform/report.h"

#include <cstdio>

#include "core/os/drv_sys.h"

void platform_vreport(const char* format, va_list args) {
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  fprintf(stderr, "trelvane: %s\n", text);
  drv_report_error("%s", text);
}

void platform_report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform_vreport(format, args);
  va_end(args);
}

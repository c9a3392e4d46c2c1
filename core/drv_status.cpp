// Status-line texts of the main loop.
#include "core/drv_status.h"

#include <cstdio>

// Formats status texts into the caller's buffer, cut to n bytes with the terminator and without
// any shared state; 93784 seconds, for example, gives "Elapsed time : 1. 2: 3: 4".
void drv_format_elapsed_line(char* out, size_t n, uint32_t run_seconds) {
  uint32_t s = run_seconds;
  snprintf(out, n, "Elapsed time : %u.%2u:%2u:%2u", unsigned(s / 86400), unsigned(s / 3600 % 24),
           unsigned(s / 60 % 60), unsigned(s % 60));
}

void drv_format_project_line(char* out, size_t n, const DrvProjectInfo* info,
                             const char* extra_port) {
  // A null and an empty port text are treated alike.
  const char* port = (extra_port != nullptr && *extra_port) ? extra_port : "None";
  if (info != nullptr)
    snprintf(out, n, "Project: %.16s, Ver=%u, CRC=%x, Extra_port: %s",
             info->name ? info->name : "", unsigned(info->version), unsigned(info->code_id), port);
  else
    snprintf(out, n, "Project: No application, Extra_port: %s", port);
}

void drv_format_version_text(char* out, size_t n, int major, int minor) {
  // "%2d" would pad a single digit with a blank, so minors up to 9 take the branch with a literal
  // zero.
  if (minor > 9)
    snprintf(out, n, "%d.%2d", major, minor);
  else
    snprintf(out, n, "%d.0%d", major, minor);
}

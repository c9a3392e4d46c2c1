// A problem of the controller platform for the plant engineer: on standard error and in the
// event server's error queue.
#pragma once

#include <cstdarg>

void platform_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void platform_vreport(const char* format, va_list args);

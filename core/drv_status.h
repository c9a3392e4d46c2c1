// Texts of the status window's lines that the main loop refreshes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DRV_STATUS_LINE_MAX = 256;

// "Elapsed time : d.hh:mm:ss", hours, minutes and seconds padded with blanks to two places.
void drv_format_elapsed_line(char* out, size_t n, uint32_t run_seconds);

// What the project line shows of a loaded application.
struct DrvProjectInfo {
  const char* name;  // application name (at most 16 characters are shown)
  uint32_t version;
  uint32_t code_id;
};

// The project line: with an application (info non-null) its name, version and code
// identifier, without one "No application"; the extra port text or "None".
void drv_format_project_line(char* out, size_t n, const DrvProjectInfo* info,
                             const char* extra_port);

// The version text of the driver: "1.11" for minor 11, "1.05" for minor 5.
void drv_format_version_text(char* out, size_t n, int major, int minor);

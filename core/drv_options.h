// The driver's start-up settings: command-line options, "extra_ports.txt" and the rotary
// switch. Kept apart from the main routine so each rule can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t DRV_DEFAULT_TCP_PORT = 502;
constexpr size_t DRV_EXTRA_PORT_MAX = 255;  // characters of a serial settings text

struct DrvOptions {
  uint16_t tcp_port = DRV_DEFAULT_TCP_PORT;
  bool start = true;  // cold-start the stored application
  bool hot = false;   // hot-start it from "\q7.hot"
  bool has_extra_port = false;
  char extra_port[DRV_EXTRA_PORT_MAX + 1] = {};  // e.g. "COM2,9600,N,8,1"
};

enum DrvOptionsResult { DRV_OPTIONS_RUN = 0, DRV_OPTIONS_HELP = 1 };

// The options in short, printed for "?" and "/?".
const char* drv_usage_text();

// Reads the words from the second on; "?" or "/?" gives DRV_OPTIONS_HELP (the driver then
// ends at once). Words it cannot use are reported on standard error and leave the defaults.
DrvOptionsResult drv_parse_options(int argc, const char* const* argv, DrvOptions* options);

enum DrvExtraPortResult {
  DRV_EXTRA_PORT_NONE = 0,  // empty, or the line does not begin with "COM"
  DRV_EXTRA_PORT_SET = 1,   // the first line names an extra serial port
  DRV_EXTRA_PORT_TOO_LONG = 2
};

// Applies the first line of "extra_ports.txt" (the file's first bytes, n of them) to the
// options: a line beginning "COM" (any case) names the extra port and overrides "/com".
// A first line longer than 254 characters is refused and changes nothing.
DrvExtraPortResult drv_apply_extra_ports_text(const char* data, size_t n, DrvOptions* options);

// Reads "\System_Disk\Trelvane\extra_ports.txt" when it exists and applies it.
void drv_read_extra_ports(DrvOptions* options);

// The rotary switch position as the driver keeps it: 7 and 9 (the redundant roles) read 0.
int32_t drv_normalize_rotary(int32_t position);

// Copies the desktop shortcuts from the installation folder; failures are silent.
void drv_copy_shortcuts();

// The event server's four queue keys from the registry: values "Key1".."Key4" (REG_DWORD)
// of "Comm\Trelvane\EventServer". A key that is not set keeps the value in `keys`.
void drv_read_event_keys(uint32_t keys[4]);

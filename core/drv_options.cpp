// Command-line options, "extra_ports.txt", the rotary switch and the desktop shortcuts.
#include "core/drv_options.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/os/q7_file.h"
#include "host/registry.h"

namespace {

// A text shorter than the prefix differs at its terminating NUL, so it does not match and nothing
// is read past its end.
bool starts_with_nocase(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Decimal 0..65535 with nothing else in the text; false for anything else.
bool parse_port(const char* text, uint16_t* port) {
  // An empty number is refused and not read as 0, since port 0 means no TCP listener.
  if (*text == '\0') return false;
  uint32_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + uint32_t(*p - '0');
    // Checking after each digit keeps value at 65535 or less before the next multiplication, so 32
    // bits cannot overflow however long the text is. "65536" fails on its last digit: 6553 * 10 +
    // 6.
    if (value > 65535) return false;
  }
  *port = uint16_t(value);
  return true;
}

}  // namespace

const char* drv_usage_text() {
  return "Usage: trelvane_rx_5000 [option ...]  (started from ROOT/System_Disk/Trelvane)\n"
         "  ? or /?      print these options and end\n"
         "  /port=N      TCP port of the communication server, 0..65535 (default 502;\n"
         "               0: no TCP listener)\n"
         "  /hot         hot-start the application from \\q7.hot, the state saved at the\n"
         "               last orderly stop (default: cold start of q7.cod)\n"
         "  /wait        start no application; the workstation can download and start one\n"
         "  /comN:...    extra serial port of the workstation link, e.g. /COM2:9600,N,8,1\n"
         "A later word overrides an earlier one; other words are ignored. End the driver with\n"
         "Ctrl+C or SIGTERM (orderly: the application is stopped and its state saved), or with\n"
         "e and Enter on the terminal (End Driver: nothing is saved).\n";
}

// Words are applied in order on top of what options already holds, so the caller sets the defaults
// first. A help word returns at once, with the words before it already applied.
DrvOptionsResult drv_parse_options(int argc, const char* const* argv, DrvOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word == nullptr) continue;
    if (strcmp(word, "?") == 0 || strcmp(word, "/?") == 0) return DRV_OPTIONS_HELP;
    if (starts_with_nocase(word, "/port=")) {
      if (!parse_port(word + 6, &options->tcp_port))
        fprintf(stderr, "Option \"%s\" refused: the TCP port must be a number 0..65535; "
                        "keeping port %u\n", word, unsigned(options->tcp_port));
    } else if (strcasecmp(word, "/hot") == 0) {
      // drv_main tests start before hot, so start must be cleared or the cold start would win.
      options->start = false;
      options->hot = true;
    } else if (strcmp(word, "/wait") == 0) {
      options->start = false;  // leaves the hot flag: "/hot /wait" still hot-starts
    } else if (starts_with_nocase(word, "/com")) {
      // The leading slash is dropped: "/COM2:9600,N,8,1" is stored as the 15 characters
      // "COM2:9600,N,8,1". The length is checked before the copy, which also takes the NUL, so
      // extra_port needs DRV_EXTRA_PORT_MAX + 1 bytes.
      size_t n = strlen(word + 1);
      if (n > DRV_EXTRA_PORT_MAX) {
        fprintf(stderr, "Option \"%.16s...\" refused: a serial settings text has at most %zu "
                        "characters\n", word, DRV_EXTRA_PORT_MAX);
        continue;
      }
      memcpy(options->extra_port, word + 1, n + 1);
      options->has_extra_port = true;
    }
  }
  return DRV_OPTIONS_RUN;
}

// The data needs no terminating NUL, as n bounds every read. Options change only when the result
// is DRV_EXTRA_PORT_SET.
DrvExtraPortResult drv_apply_extra_ports_text(const char* data, size_t n, DrvOptions* options) {
  // The line ends at CR, LF, NUL or the end of the data; at most 254 characters fit.
  constexpr size_t kMaxLine = 254;
  size_t len = 0;
  while (len < n && data[len] != '\r' && data[len] != '\n' && data[len] != '\0') ++len;
  // Length is tested before the content, so an overlong line is reported even if it does not begin
  // with COM.
  if (len > kMaxLine) return DRV_EXTRA_PORT_TOO_LONG;
  // The length test comes first so that the comparison stays inside the line; empty data ends here
  // as DRV_EXTRA_PORT_NONE.
  if (len < 3 || strncasecmp(data, "COM", 3) != 0) return DRV_EXTRA_PORT_NONE;
  // This replaces a port given on the command line, because drv_main reads the file after parsing
  // its arguments.
  memcpy(options->extra_port, data, len);
  options->extra_port[len] = '\0';
  options->has_extra_port = true;
  return DRV_EXTRA_PORT_SET;
}

// drv_main calls this before it asks for a redundancy role, so a role chosen there still replaces
// the normalized position.
int32_t drv_normalize_rotary(int32_t position) {
  return (position == 7 || position == 9) ? 0 : position;
}

void drv_read_extra_ports(DrvOptions* options) {
  Q7Os_File* file = Q7Os_FileOpen("\\system_Disk\\Trelvane\\extra_ports.txt", 0);
  // The file is optional: without it, a serial port from the command line stays in force.
  if (file == nullptr) return;
  // 256 bytes are enough to tell a first line of 254 characters from a longer one.
  char data[256];
  size_t n = 0;
  while (n < sizeof data && Q7Os_FileRead(file, &data[n], 1)) ++n;
  Q7Os_FileClose(file);
  if (drv_apply_extra_ports_text(data, n, options) == DRV_EXTRA_PORT_TOO_LONG)
    fprintf(stderr, "extra_ports.txt: the first line is longer than 254 characters and is "
                    "ignored\n");
}

// Each shortcut goes to the first desktop folder that accepts it. A missing source is skipped and
// a shortcut that no folder accepts is dropped silently, so start-up goes on either way.
void drv_copy_shortcuts() {
  static const char* const kNames[] = {"Trelvane_RX_5000.lnk", "schedule_in_PAC.lnk"};
  static const char* const kDesktops[] = {"\\Windows\\Desktop\\", "\\Windows\\桌面\\",
                                          "\\Windows\\袤醱\\"};
  for (const char* name : kNames) {
    char source[128];
    snprintf(source, sizeof source, "\\System_Disk\\Trelvane\\%s", name);
    if (!Q7Os_FileExists(source)) continue;
    for (const char* desktop : kDesktops) {
      char destination[128];
      snprintf(destination, sizeof destination, "%s%s", desktop, name);
      // The break leaves only the folder loop; the next shortcut tries the folders from the first
      // one again.
      if (Q7Os_FileCopy(source, destination)) break;
    }
  }
}

// Each key is replaced on its own, and one that is missing or malformed keeps the caller's value.
// drv_kernel_init therefore fills the array from the default configuration first.
void drv_read_event_keys(uint32_t keys[4]) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\Trelvane\\EventServer", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  static const char* const kNames[4] = {"Key1", "Key2", "Key3", "Key4"};
  for (int i = 0; i < 4; ++i) {
    const char* name = kNames[i];
    uint8_t data[4];
    // The query overwrites size with the length it found, so it is set anew for each key.
    DWORD size = sizeof data;
    DWORD type = 0;
    // Type and size are both checked, as a 4-byte value of another type would otherwise be taken
    // for a number. Skipping with continue instead of returning keeps the path to RegCloseKey.
    if (RegQueryValueEx(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != 4)
      continue;
    uint32_t value;
    // Copying the bytes avoids reading a byte array through a uint32_t pointer, which alignment
    // and aliasing rules forbid.
    memcpy(&value, data, 4);
    keys[i] = value;
  }
  RegCloseKey(key);
}

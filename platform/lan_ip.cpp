// The check of dotted IPv4 texts, in a file of its own: blocks use it without the heartbeat's
// ties to the driver's main routine.
#include <cstring>

#include "platform/lan_ip.h"

int lan_is_valid_ip(const char* text) {
  if (text == nullptr) return 0;
  size_t n = strlen(text);
  if (n < 7 || n > 15) return 0;
  int dots = 0;
  unsigned number = 0;
  for (size_t i = 0; i <= n; ++i) {
    char c = text[i];
    if (c == '.' || c == '\0') {
      if (number > 255) return 0;
      if (c == '.') ++dots;
      number = 0;
    } else if (c >= '0' && c <= '9') {
      number = number * 10 + unsigned(c - '0');
      if (number > 255) return 0;
    } else {
      return 0;
    }
  }
  return dots == 3;
}

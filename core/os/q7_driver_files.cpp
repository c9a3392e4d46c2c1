// The check of application paths against the driver's own files.
#include "core/os/q7_driver_files.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "host/ce_files.h"

namespace {

// One of the driver's files as a path relative to ROOT, as the mapping would give it up to
// the case of its components (compared without case): '/' between them, none in front.
std::string relative_of(const char* own) {
  std::string p;
  for (const char* c = own; *c; ++c)
    if (*c != '\\' || !p.empty()) p += *c == '\\' ? '/' : *c;
  return p;
}

// Case-insensitive match of `text` against `pattern`, whose '*' and '?' never take a '/'.
bool matches(const char* p, const char* t) {
  for (; *p; ++p, ++t) {
    if (*p == '*') {
      for (;; ++t) {
        if (matches(p + 1, t)) return true;
        if (*t == '\0' || *t == '/') return false;
      }
    }
    if (*p == '/' || *t == '/' || *t == '\0') {
      if (*p != *t) return false;
    } else if (*p != '?' && tolower((unsigned char)*p) != tolower((unsigned char)*t)) {
      return false;
    }
  }
  return *t == '\0';
}

// The suffix of a temporary or damaged copy beside a file ("<file>.tmp...", "<file>.damaged").
bool copy_suffix(const char* rest) {
  return strncasecmp(rest, ".tmp", 4) == 0 || strcasecmp(rest, ".damaged") == 0;
}

// `path` is the file of `mine`, or a temporary or damaged copy beside it.
bool names_own_file(const std::string& mine, const char* path) {
  if (matches(mine.c_str(), path)) return true;
  const char* last = std::strrchr(path, '/');
  for (const char* dot = last ? last : path; (dot = std::strchr(dot + 1, '.'));)
    if (copy_suffix(dot) && matches(mine.c_str(), std::string(path, size_t(dot - path)).c_str()))
      return true;
  return false;
}

// `path` is the atomic writer's temporary file beside a file of `written`.
bool names_writers_temporary(const std::string& written, const char* path) {
  const char* last = std::strrchr(path, '/');
  last = last ? last + 1 : path;
  const size_t n = host_temporary_target(last);
  return n > 0 && matches(written.c_str(), std::string(path, size_t(last - path) + n).c_str());
}

}  // namespace

uint8_t Q7Os_AppMayUse(const char* name, Q7OsReach reach) {
  char mapped[HOST_PATH_MAX];
  if (!name || host_map_path(name, mapped, sizeof mapped) != 0) return 0;
  // Below ROOT (which the mapping always puts in front): "" for ROOT itself.
  const size_t root = std::strlen(host_root());
  const char* path = mapped + root + (mapped[root] == '/' ? 1 : 0);
  const size_t n = std::strlen(path);
  for (const char* own : kQ7DriverFiles) {
    const std::string mine = relative_of(own);
    if (names_own_file(mine, path)) return 0;
    // A folder above it (only the last component of an entry has wildcards): moving or
    // removing the folder takes the file along.
    if (reach == Q7OS_REACH_TREE &&
        (n == 0 || (n < mine.size() && strncasecmp(path, mine.c_str(), n) == 0 && mine[n] == '/')))
      return 0;
  }
  for (const char* written : kQ7DriverWrittenFiles)
    if (names_writers_temporary(relative_of(written), path)) return 0;
  return 1;
}

uint8_t Q7Os_AppMayUseWithoutLink(const char* name, Q7OsReach reach) {
  return name && name[0] && Q7Os_AppMayUse(name, reach) && !host_path_has_link(name) ? 1 : 0;
}

int Q7Os_RemoveStaleTemporaries() {
  int removed = 0;
  for (const char* own : kQ7DriverFiles) removed += host_remove_stale_temporaries(own);
  for (const char* written : kQ7DriverWrittenFiles) removed += host_remove_stale_temporaries(written);
  return removed;
}

/*
 * Loads libraries from below ROOT with dlopen, checking the mapped path step by step so each early
 * exit records its own reason. That record is per thread; only LoadLibrary writes it, so failed
 * look-ups or unloads leave it unchanged.
 */
#include "host/ce_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/ce_files.h"

namespace {

thread_local HostLibraryFailure t_failure{};

void fail(int error, const char* text) {
  t_failure.error = error;
  // Longer text is cut to 255 characters and stays terminated.
  snprintf(t_failure.text, sizeof t_failure.text, "%s", text ? text : "");
}

}  // namespace

HMODULE LoadLibrary(const char* controller_path) {
  char path[HOST_PATH_MAX];
  if (!controller_path || host_map_path(controller_path, path, sizeof path) != 0) {
    // With ROOT unset no path can be mapped, so that counts as missing, not refused.
    fail(host_root()[0] ? HOST_LIB_REFUSED : HOST_LIB_MISSING, "the path is refused");
    return nullptr;
  }
  // A name without a '/' would send the loader through its search path.
  if (path[0] != '/') {
    fail(HOST_LIB_REFUSED, "the path is not absolute");
    return nullptr;
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    fail(errno == ENOENT || errno == ENOTDIR ? HOST_LIB_MISSING : HOST_LIB_FAILED,
         strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    fail(HOST_LIB_REFUSED, "not a regular file");
    return nullptr;
  }
  // Clears any error left by an earlier dlsym or dlclose.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    fail(HOST_LIB_FAILED, why ? why : "the file does not load");
    return nullptr;
  }
  fail(HOST_LIB_OK, "");
  return module;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name || !name[0]) return nullptr;
  return dlsym(module, name);
}

BOOL FreeLibrary(HMODULE module) { return module && dlclose(module) == 0 ? TRUE : FALSE; }

// The reference is to the calling thread's record, which its next LoadLibrary overwrites.
const HostLibraryFailure& host_library_failure() { return t_failure; }

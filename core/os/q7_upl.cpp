// The upload file of the file-transfer service.
#include "core/os/q7_upl.h"

#include <cstring>

namespace {
// Every operation works on one fixed file: the caller's name is only compared with kUplName, and
// the path opened is always kUplPath.
constexpr const char* kUplName = "q7.upl";
constexpr const char* kUplPath = "\\System_Disk\\Trelvane\\q7.upl";
}  // namespace

Q7Os_File* Q7Os_UplCreate(const char* name) {
  if (!name || strchr(name, '\\') || strchr(name, '/') || strcmp(name, kUplName) != 0)
    return nullptr;
  return Q7Os_FileOpen(kUplPath, 1);
}

Q7Os_File* Q7Os_UplOpen(const char* name, uint32_t* size) {
  if (!name || strnlen(name, 256) > 255 || strcmp(name, kUplName) != 0) return nullptr;
  if (!Q7Os_FileExists(kUplPath)) return nullptr;
  // Taken before the open; *size is written only if the open succeeds, and size may be null.
  uint32_t n = Q7Os_FileSize(kUplPath);
  Q7Os_File* file = Q7Os_FileOpen(kUplPath, 0);
  if (file && size) *size = n;
  return file;
}

uint8_t Q7Os_UplWrite(Q7Os_File* file, uint32_t n, const void* data) {
  return Q7Os_FileWrite(file, data, n & 0xFFFFu);
}

uint16_t Q7Os_UplRead(Q7Os_File* file, uint32_t n, void* buffer) {
  // Keeps the count within the 16-bit result: 0x10005 asks for 5 bytes, 0x10000 for none and
  // returns 0.
  uint32_t want = n & 0xFFFFu;
  if (!file || !buffer || want == 0) return 0;
  return uint16_t(Q7Os_FileReadSome(file, buffer, want));
}

uint8_t Q7Os_UplClose(Q7Os_File* file) { return Q7Os_FileClose(file); }

uint8_t Q7Os_UplApply() { return 0; }

void* Q7Os_DirOpen(const char*) { return nullptr; }

// The name buffer stays unwritten.
uint8_t Q7Os_DirNext(void*, char*) { return 0; }

void* Q7Os_DirClose(void* dir) { return dir; }

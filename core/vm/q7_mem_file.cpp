// STAND-IN file calls of application storage (see q7_mem_file.h).
#include "core/vm/q7_mem_file.h"

#include <cstdio>
#include <string>

namespace {

std::string g_root = ".";

std::string hostPath(const char* path) {
  std::string p = path ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p = "/" + p;
  return g_root + p;
}

}  // namespace

struct Q7MemFile {
  std::FILE* f;
};

void Q7MemFile_SetRoot(const char* root) { g_root = root && *root ? root : "."; }

Q7MemFile* Q7MemFile_OpenRead(const char* path) {
  std::FILE* f = std::fopen(hostPath(path).c_str(), "rb");
  return f ? new Q7MemFile{f} : nullptr;
}

Q7MemFile* Q7MemFile_Create(const char* path) {
  std::FILE* f = std::fopen(hostPath(path).c_str(), "wb");
  return f ? new Q7MemFile{f} : nullptr;
}

int64_t Q7MemFile_Size(Q7MemFile* f) {
  if (!f) return -1;
  long here = std::ftell(f->f);
  if (here < 0 || std::fseek(f->f, 0, SEEK_END) != 0) return -1;
  long end = std::ftell(f->f);
  if (std::fseek(f->f, here, SEEK_SET) != 0) return -1;
  return end;
}

uint32_t Q7MemFile_Read(Q7MemFile* f, void* buffer, uint32_t n) {
  return f ? uint32_t(std::fread(buffer, 1, n, f->f)) : 0;
}

int Q7MemFile_Write(Q7MemFile* f, const void* data, uint32_t n) {
  return f && std::fwrite(data, 1, n, f->f) == n ? 1 : 0;
}

int Q7MemFile_Close(Q7MemFile* f) {
  if (!f) return 0;
  bool ok = std::fflush(f->f) == 0 && !std::ferror(f->f);
  ok = std::fclose(f->f) == 0 && ok;
  delete f;
  return ok ? 1 : 0;
}

int Q7MemFile_Delete(const char* path) { return std::remove(hostPath(path).c_str()) == 0; }

int Q7MemFile_Exists(const char* path) {
  std::FILE* f = std::fopen(hostPath(path).c_str(), "rb");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

int Q7MemFile_Rename(const char* from, const char* to) {
  return std::rename(hostPath(from).c_str(), hostPath(to).c_str()) == 0;
}

uint32_t Q7MemFile_GetAttributes(const char* path) {
  return Q7MemFile_Exists(path) ? Q7MEMFILE_ARCHIVE : Q7MEMFILE_NONE;
}

int Q7MemFile_SetAttributes(const char* path, uint32_t attributes) { return 1; }

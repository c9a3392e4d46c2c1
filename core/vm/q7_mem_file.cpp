// File calls of application storage over the host layer.
#include "core/vm/q7_mem_file.h"

#include <cstdio>

#include "host/ce_files.h"

struct Q7MemFile {
  std::FILE* f;
  bool writing;
};

Q7MemFile* Q7MemFile_OpenRead(const char* path) {
  std::FILE* f = host_fopen(path, "rb");
  return f ? new Q7MemFile{f, false} : nullptr;
}

Q7MemFile* Q7MemFile_Create(const char* path) {
  std::FILE* f = host_fopen(path, "wb");
  return f ? new Q7MemFile{f, true} : nullptr;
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
  // Through the host's write call, which is where a full disk shows (and tests make one).
  return f && host_fwrite(data, 1, n, f->f) == n ? 1 : 0;
}

int Q7MemFile_Close(Q7MemFile* f) {
  if (!f) return 0;
  // A written file is renamed over a stored one next: it must be on the disk first.
  bool ok = f->writing ? host_fsync(f->f) == 0 : std::fflush(f->f) == 0 && !std::ferror(f->f);
  ok = std::fclose(f->f) == 0 && ok;
  delete f;
  return ok ? 1 : 0;
}

int Q7MemFile_Delete(const char* path) { return DeleteFile(path) ? 1 : 0; }

int Q7MemFile_Exists(const char* path) {
  return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int Q7MemFile_Rename(const char* from, const char* to) {
  // The platform's move refuses an existing target; removing it first would leave no file
  // at all after a power cut, so the two host paths are renamed over in one step.
  char a[HOST_PATH_MAX], b[HOST_PATH_MAX];
  if (host_map_path(from, a, sizeof a) != 0 || host_map_path(to, b, sizeof b) != 0) return 0;
  if (std::rename(a, b) != 0) return 0;
  host_fsync_folder_of(b);
  return 1;
}

uint32_t Q7MemFile_GetAttributes(const char* path) {
  DWORD a = GetFileAttributes(path);
  return a == INVALID_FILE_ATTRIBUTES ? Q7MEMFILE_NONE : a;
}

int Q7MemFile_SetAttributes(const char* path, uint32_t attributes) {
  return SetFileAttributes(path, attributes) ? 1 : 0;
}

// File wrappers over the controller's file system (host/ce_files).
#include "core/os/q7_file.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "host/ce_files.h"

struct Q7Os_File {
  FILE* stream;
};

namespace {

Q7Os_File* wrap(FILE* stream) {
  if (!stream) return nullptr;
  auto* file = new (std::nothrow) Q7Os_File{stream};
  if (!file) host_fclose(stream);
  return file;
}

}  // namespace

Q7Os_File* Q7Os_FileOpen(const char* name, uint32_t write_flag) {
  return wrap(host_fopen(name, (write_flag & 0xFF) ? "wb" : "rb"));
}

Q7Os_File* Q7Os_FileOpenAppend(const char* name) {
  FILE* stream = host_fopen(name, "ab");
  // "wb" only creates: a file that exists but will not open for appending is never emptied.
  if (!stream && !Q7Os_FileExists(name)) stream = host_fopen(name, "wb");
  return wrap(stream);
}

uint8_t Q7Os_FileClose(Q7Os_File* file) {
  if (!file) return 0;
  const int closed = host_fclose(file->stream);
  delete file;
  return closed == 0 ? 1 : 0;
}

uint8_t Q7Os_FileEof(Q7Os_File* file) {
  if (!file) return 1;
  return uint8_t(feof(file->stream) ? 1 : 0);
}

// A block of 0 bytes is never whole: 0, as the platform's block read and write answer,
// which the standard library's file functions rely on.
uint8_t Q7Os_FileRead(Q7Os_File* file, void* buffer, uint32_t n) {
  if (!file || !buffer || n == 0) return 0;
  return fread(buffer, n, 1, file->stream) == 1 ? 1 : 0;
}

uint8_t Q7Os_FileWrite(Q7Os_File* file, const void* data, uint32_t n) {
  if (!file || !data || n == 0) return 0;
  return host_fwrite(data, n, 1, file->stream) == 1 ? 1 : 0;
}

uint32_t Q7Os_FileReadSome(Q7Os_File* file, void* buffer, uint32_t n) {
  if (!file || !buffer) return 0;
  return uint32_t(fread(buffer, 1, n, file->stream));
}

uint8_t Q7Os_FileReadLine(Q7Os_File* file, char* buffer, uint32_t n) {
  if (!file || !buffer) return 0;
  uint32_t limit = n & 0xFFu;
  uint32_t c = 0;
  while (c < limit && c < 255 && !feof(file->stream)) {
    int ch = fgetc(file->stream);
    if (ch == EOF) break;
    if (ch == '\n') break;
    if (ch == '\r') continue;
    buffer[c++] = char(ch);
  }
  buffer[c] = 0;
  return uint8_t(c);
}

uint8_t Q7Os_FileWriteLine(Q7Os_File* file, const char* text) {
  if (!file || !text) return 0;
  size_t n = strlen(text);
  // An empty text is one empty block: nothing is written and the call fails.
  if (n == 0 || host_fwrite(text, n, 1, file->stream) != 1) return 0;
  return host_fwrite("\r\n", 2, 1, file->stream) == 1 ? 1 : 0;
}

uint8_t Q7Os_FileExists(const char* name) {
  WIN32_FIND_DATA data;
  HANDLE find = FindFirstFile(name, &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  FindClose(find);
  return 1;
}

uint32_t Q7Os_FileSize(const char* name) {
  uint64_t size = 0;
  return host_file_size(name, &size) ? uint32_t(size) : 0;
}

uint8_t Q7Os_FileCopy(const char* source, const char* destination) {
  return CopyFile(source, destination, FALSE) ? 1 : 0;
}

uint8_t Q7Os_FileDelete(const char* name) { return DeleteFile(name) ? 1 : 0; }

uint8_t Q7Os_FileRename(const char* old_name, const char* new_name) {
  return MoveFile(old_name, new_name) ? 1 : 0;
}

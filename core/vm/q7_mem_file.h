// The file calls of application storage, in one place, over the host layer's controller
// file system (paths below ROOT, case ignored).
#pragma once

#include <cstdint>

struct Q7MemFile;

constexpr uint32_t Q7MEMFILE_ARCHIVE = 0x20;
constexpr uint32_t Q7MEMFILE_NONE = 0xFFFFFFFFu;  // attributes of a file that does not exist

// Opens an existing file for reading, or creates (truncates) one for writing; null on failure.
Q7MemFile* Q7MemFile_OpenRead(const char* path);
Q7MemFile* Q7MemFile_Create(const char* path);
// Size of an open file; -1 when it cannot be told.
int64_t Q7MemFile_Size(Q7MemFile* f);
// Bytes read (0 at the end or on error).
uint32_t Q7MemFile_Read(Q7MemFile* f, void* buffer, uint32_t n);
// 1 when all n bytes were written.
int Q7MemFile_Write(Q7MemFile* f, const void* data, uint32_t n);
// 1 when everything written reached the file.
int Q7MemFile_Close(Q7MemFile* f);
int Q7MemFile_Delete(const char* path);                 // 1 done
int Q7MemFile_Exists(const char* path);                 // 1 exists
// Moves `from` over `to` in one step (an existing `to` is replaced, never first removed),
// and syncs the folder so that the swap is on the disk.
int Q7MemFile_Rename(const char* from, const char* to); // 1 done
uint32_t Q7MemFile_GetAttributes(const char* path);
int Q7MemFile_SetAttributes(const char* path, uint32_t attributes);

// The kernel's file wrappers: byte-oriented files named by controller paths
// ("\System_Disk\Trelvane\q7.cod"). Every wrapper returns 0 for a missing handle unless
// said otherwise.
#pragma once

#include <cstdint>

// A file stream; null means no file.
struct Q7Os_File;

// "wb" when the low byte of the flag is non-zero, else "rb"; the handle or null.
Q7Os_File* Q7Os_FileOpen(const char* name, uint32_t write_flag);
// "ab"; when that fails and no file of that name exists, "wb" (an existing file is never
// emptied).
Q7Os_File* Q7Os_FileOpenAppend(const char* name);
// 1 when the bytes still buffered reached the file and it closed; 0 for null or when the close
// failed (a full disk shows here first). The handle is gone either way.
uint8_t Q7Os_FileClose(Q7Os_File* file);
// 1 when there is no file; else the end-of-file indicator's low 8 bits.
uint8_t Q7Os_FileEof(Q7Os_File* file);
// One block of n bytes; 1 when the whole block was read / written (0 for n = 0).
uint8_t Q7Os_FileRead(Q7Os_File* file, void* buffer, uint32_t n);
uint8_t Q7Os_FileWrite(Q7Os_File* file, const void* data, uint32_t n);
// Up to n bytes; returns the count read (less at the end of the file or on an error).
uint32_t Q7Os_FileReadSome(Q7Os_File* file, void* buffer, uint32_t n);
// One text line without its CR and LF; n taken as 8 bits, the buffer holds n + 1 bytes.
// Returns the characters stored (a NUL follows them).
uint8_t Q7Os_FileReadLine(Q7Os_File* file, char* buffer, uint32_t n);
// The text, then CR LF; 1 when both were written (0 for an empty text, nothing written).
uint8_t Q7Os_FileWriteLine(Q7Os_File* file, const char* text);
uint8_t Q7Os_FileExists(const char* name);   // file or folder
uint32_t Q7Os_FileSize(const char* name);    // low 32 bits, 0 when missing
uint8_t Q7Os_FileCopy(const char* source, const char* destination);  // overwrites
uint8_t Q7Os_FileDelete(const char* name);
uint8_t Q7Os_FileRename(const char* old_name, const char* new_name);

// The upload file of the file-transfer service: "\System_Disk\Trelvane\q7.upl", known to
// the service by the bare name "q7.upl".
#pragma once

#include <cstdint>

#include "core/os/q7_file.h"

// Null unless the name is exactly "q7.upl"; else the file opened "wb".
Q7Os_File* Q7Os_UplCreate(const char* name);
// Null unless the name is exactly "q7.upl" and the file exists; *size its low 32 bits.
Q7Os_File* Q7Os_UplOpen(const char* name, uint32_t* size);
uint8_t Q7Os_UplWrite(Q7Os_File* file, uint32_t n, const void* data);  // 1 when written
uint16_t Q7Os_UplRead(Q7Os_File* file, uint32_t n, void* buffer);      // bytes read
uint8_t Q7Os_UplClose(Q7Os_File* file);  // 1 when closed whole (Q7Os_FileClose)
// Nothing to apply on this controller: 0 (failure).
uint8_t Q7Os_UplApply();
// No directory listing on this controller.
void* Q7Os_DirOpen(const char* pattern);     // null
uint8_t Q7Os_DirNext(void* dir, char* name);  // 0: no entry
void* Q7Os_DirClose(void* dir);               // returns its argument

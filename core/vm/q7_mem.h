// Application storage: the code, data and change blocks and their files.
//
// The code block holds "q7.cod", the data block the database (saved to and loaded from
// "\q7.hot"), the change block "q7.upd" during an on-line change. Downloads stream pieces
// into a temporary file beside "q7.cod" / "q7.upd"; the file takes that name only when the
// download is closed complete, so an interrupted download never replaces a good image.
// "\q7.hot" is written the same way (temporary file, every write checked, then renamed).
// Every entry point returns 0 on success and 1 on refusal or failure unless said otherwise.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

enum : uint16_t {
  Q7MEM_CODE = 1,
  Q7MEM_DATA = 2,
  Q7MEM_CHANGE = 3,
  Q7MEM_ALLOCATED = 0x0001,
  Q7MEM_LOCKED = 0x0002
};

struct Q7MemBlock {
  uint16_t type;              // 1 code, 2 data, 3 change
  uint16_t flags;             // Q7MEM_ALLOCATED | Q7MEM_LOCKED
  int16_t lock_count;
  int16_t save_after_change;  // 1: the code came from an on-line change, write it back
  uint32_t size;
  uint8_t* current;           // the data while locked, null otherwise
  uint8_t* data;              // owned allocation (8-aligned, zero-filled)
  Q7CodeImage image;          // view of the data for code and change blocks
};

struct Q7MemSet {
  uint32_t owner;
  Q7MemBlock code;
  Q7MemBlock data;
  Q7MemBlock change;
};

// The steps of a download, numbered as the request kinds that carry them
// (Q7CS_KIND_DL_*, comm/q7_cs.h, are these).
enum Q7MemDownloadStep : int { Q7MEM_DL_OPEN = 2, Q7MEM_DL_WRITE = 3, Q7MEM_DL_CLOSE = 4 };

// What the workstation sends with a download piece (filled from the request by the
// communication server).
struct Q7DownloadParams {
  uint8_t target;       // 1 code file, 3 change file (Q7CS_DL_TARGET_*, comm/q7_cs.h)
  uint32_t length;      // bytes of this piece
  const char* name;
  const uint8_t* data;  // the piece
};

// A start, stop or change request: from the command line ("q7", option 1 = 0) or from a
// workstation frame of kinds 5..8 (filled by the communication server).
struct Q7StartRequest {
  uint8_t option0;   // not read by the kernel
  uint8_t option1;   // non-zero: build the application but leave it paused (cold start only)
  const char* name;  // application name, NUL-terminated
};

// Controller paths of the block files.
extern const char* const Q7MEM_CODE_FILE;    // "\System_Disk\Trelvane\q7.cod"
extern const char* const Q7MEM_HOT_FILE;     // "\q7.hot"
extern const char* const Q7MEM_CHANGE_FILE;  // "\System_Disk\Trelvane\q7.upd"
extern const char* const Q7MEM_UPLOAD_FILE;  // "\System_Disk\Trelvane\q7.upl"

// ---- block level ---------------------------------------------------------------------------
int Q7Mem_AllocBlock(Q7MemBlock* block, uint32_t n);
int Q7Mem_LoadBlock(Q7MemBlock* block);
int Q7Mem_FreeBlock(Q7MemBlock* block);
int Q7Mem_LockBlock(Q7MemBlock* block);
int Q7Mem_UnlockBlock(Q7MemBlock* block);
int Q7Mem_SaveBlock(Q7MemBlock* block);
int Q7Mem_OpenDownload(Q7MemBlock* block);
int Q7Mem_WriteDownload(Q7MemBlock* block, const Q7DownloadParams* params);
// The downloaded image must pass the code-image check (Q7Code_Check) before it replaces the
// stored file; a damaged one is removed and its check's error (1..4) returned.
int Q7Mem_CloseDownload(Q7MemBlock* block);

// ---- set level -----------------------------------------------------------------------------
void Q7Mem_InitSet(Q7MemSet* set, uint32_t owner);
void Q7Mem_FreeCodeAndData(Q7MemSet* set);
int Q7Mem_LoadCode(Q7MemSet* set);
int Q7Mem_FreeCode(Q7MemSet* set);
const Q7CodeImage* Q7Mem_LockCode(Q7MemSet* set);  // null when refused
int Q7Mem_UnlockCode(Q7MemSet* set);
int Q7Mem_LoadChange(Q7MemSet* set);
int Q7Mem_FreeChange(Q7MemSet* set);
const Q7CodeImage* Q7Mem_LockChange(Q7MemSet* set);
int Q7Mem_UnlockChange(Q7MemSet* set);
int Q7Mem_AllocData(Q7MemSet* set, uint32_t n);
int Q7Mem_FreeData(Q7MemSet* set);
Q7Database* Q7Mem_LockData(Q7MemSet* set);
int Q7Mem_UnlockData(Q7MemSet* set);
// Loads "\q7.hot" and checks it against its own descriptors (Q7DB_CheckHotImage) before
// anything is linked; a file that fails stays unloaded (the block empty) and answers 1, or
// 29 when only its kernel block lacks the mark (the warm start's own error for that).
int Q7Mem_LoadData(Q7MemSet* set);
int Q7Mem_SaveData(Q7MemSet* set);
int Q7Mem_CommitChange(Q7MemSet* set);
int Q7Mem_SaveCodeIfChanged(Q7MemSet* set);
int Q7Mem_DownloadCode(Q7MemSet* set, int kind, const Q7DownloadParams* params);
int Q7Mem_DownloadChange(Q7MemSet* set, int kind, const Q7DownloadParams* params);
void Q7Mem_ResetFileAttributes();
// At start, before any file of the set is opened: removes the temporary file ("<file>.tmp")
// an interrupted save or download left beside "q7.cod", "\q7.hot" and "q7.upd".
void Q7Mem_RemoveStaleTemporaries();

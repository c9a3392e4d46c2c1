// The handle table (database table 19): every file, socket, buffer and memory block the
// application opens, so that the stop closes them all and a warm start or on-line change can
// refuse while any is open.
//
// The database keeps no native pointer: an entry's value is a 32-bit token that this file
// maps to the native object. Tokens of each kind come from their own value range, so a file
// token can never be taken for a socket token and a value an application invents or keeps
// after closing resolves to nothing. The file and socket tokens are the identifiers the
// application sees (a DINT; 0 = no file, -1 = no socket).
#pragma once

#include <cstdint>

struct Q7Database;
struct Q7Os_File;

// One entry, 12 bytes.
struct Q7HandleEntry {
  uint32_t value;   // token
  uint32_t size;    // bytes of a buffer or memory block
  uint16_t in_use;  // 0 free; 1 file, socket, buffer; a memory block's id 1..127
  uint16_t kind;    // Q7HandleKind
};
static_assert(sizeof(Q7HandleEntry) == 12);

enum Q7HandleKind : uint16_t {
  Q7HDL_BUFFER = 1,
  Q7HDL_FILE = 2,
  Q7HDL_BLOCK = 3,
  Q7HDL_SOCKET = 4
};

// Token ranges (top four bits): nothing else in the driver hands out values there.
enum : uint32_t {
  Q7HDL_TOKEN_FILE = 0x10000000u,
  Q7HDL_TOKEN_SOCKET = 0x20000000u,
  Q7HDL_TOKEN_BUFFER = 0x30000000u,
  Q7HDL_TOKEN_BLOCK = 0x40000000u,
  Q7HDL_NO_SOCKET = 0xFFFFFFFFu  // -1
};

// ---- look-ups (null when none) -------------------------------------------------------------
Q7HandleEntry* Q7Hdl_GetEntry(Q7Database* db, uint32_t k);  // k < 128
Q7HandleEntry* Q7Hdl_FindFree(Q7Database* db);
// First in-use entry whose value equals `value`, of any kind (callers check the kind).
Q7HandleEntry* Q7Hdl_FindFile(Q7Database* db, uint32_t value);
int Q7Hdl_AnyInUse(Q7Database* db);
Q7HandleEntry* Q7Hdl_FindBlock(Q7Database* db, uint32_t id);
Q7HandleEntry* Q7Hdl_FindSocket(Q7Database* db, uint32_t socket);

// Stop: frees buffers and blocks, closes files, closes sockets abortively, clears every
// entry.
void Q7Hdl_ReleaseAll(Q7Database* db);

// ---- files and sockets (the opening functions take a free entry first, then open) -----------
// Registers an open native file in `entry` (kind 2); answers its token, or 0 (nothing
// registered) when the token table is full or the arguments are null.
uint32_t Q7Hdl_PutFile(Q7Database* db, Q7HandleEntry* entry, Q7Os_File* file);
// The native file of a token held by a kind-2 entry, or null.
Q7Os_File* Q7Hdl_GetFile(Q7Database* db, uint32_t token);
// Closes the file of a kind-2 entry and clears it: 1; 0 when the token is no open file; -1
// when the entry was cleared but the close failed (bytes still buffered may be lost).
int Q7Hdl_CloseFile(Q7Database* db, uint32_t token);

// The same for sockets (kind 4); the native socket is a socket number, -1 none.
uint32_t Q7Hdl_PutSocket(Q7Database* db, Q7HandleEntry* entry, int32_t socket);  // or -1
int32_t Q7Hdl_GetSocket(Q7Database* db, uint32_t token);                       // or -1
int Q7Hdl_CloseSocket(Q7Database* db, uint32_t token);                         // abortive

// ---- buffers (kind 1) ----------------------------------------------------------------------
// Allocates a zeroed buffer of `size` bytes in a free entry; its token, or 0.
uint32_t Q7Hdl_AllocBuffer(Q7Database* db, uint32_t size);
uint8_t* Q7Hdl_GetBuffer(Q7Database* db, uint32_t token, uint32_t* size);
int Q7Hdl_FreeBuffer(Q7Database* db, uint32_t token);

// ---- memory blocks (kind 3, named by id 1..127) ------------------------------------------
// 1 created; 2 id outside 1..127, id already used or no free entry; 3 count not above 0;
// 4 out of memory (element size taken as 16 bits). The storage is not cleared.
int Q7Hdl_AllocBlock(Q7Database* db, int64_t id, int64_t count, uint32_t element_size);
// Element i of block id: 1 copied; 0 when i < 0 or the block is shorter than
// element size x (i + 1).
int Q7Hdl_ReadBlock(Q7Database* db, int64_t id, int64_t i, uint32_t element_size, void* dst);
// 1 done, 2 no such block, 3 out of range (negative i included).
int Q7Hdl_WriteBlock(Q7Database* db, int64_t id, int64_t i, uint32_t element_size,
                     const void* src);
// Native storage of a block (null when none) and its size in bytes.
uint8_t* Q7Hdl_BlockData(Q7Database* db, int64_t id, uint32_t* size);

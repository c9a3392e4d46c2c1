// The application heap: an optional memory area whose size the code image asks for.
//
// A fixed heap (size > 0) lies in the tail of the kernel block, travels with the database
// through "\q7.hot" and is re-attached after a reload. Its layout in an area of n bytes
// (n rounded down to a multiple of 4, at least 33), all words little-endian:
//   0        "Q7SH"
//   4        n
//   8        the area's own 32-bit address when laid out or last relocated
//   12       data area, blocks placed upwards
//   n-24-8k  handle records growing downwards: size word (bit 30 free, bit 31 fixed: never
//            moved by compaction, bits 0-29 size), block address
//   n-24     descriptor: data start address, used bytes, capacity (n - 36), flags (bit 31
//            clear), handle count, free-block count
// The 32-bit addresses inside a fixed heap are database offsets (the database keeps no
// native pointer), so the caller names the area's address when it lays out or relocates.
//
// A dynamic heap (size < 0) is a descriptor allocated apart with chunks of block pointers;
// it cannot survive a hot start. The kernel block's heap word holds the fixed descriptor's
// database offset, or a token for a dynamic heap (bit 31 set), or 0 for none.
#pragma once

#include <cstdint>

struct Q7CodeImage;
struct Q7Database;
struct Q7Heap;  // a fixed descriptor inside its area, or a dynamic descriptor

enum : uint32_t {
  Q7HEAP_DYNAMIC = 0x80000000u,  // descriptor flag
  Q7HEAP_BLOCK_FREE = 0x40000000u,
  Q7HEAP_BLOCK_FIXED = 0x80000000u,
  Q7HEAP_SIZE_MASK = 0x3FFFFFFFu,
  Q7HEAP_MIN_AREA = 33,
  Q7HEAP_OVERHEAD = 36,  // magic, size, address, descriptor
  Q7HEAP_DEFAULT_CHUNK = 64
};

// Cold start (restart 0) or warm start (restart 1): creates, relocates or omits the heap as
// directory word 18 asks and stores its descriptor in the kernel block. A warm start
// re-attaches the fixed heap with the size its layout stored (the asked size rounded down to
// a multiple of 4). 0, or 71 when the heap cannot be set up (a dynamic heap at a restart, a
// fixed one that does not re-attach or does not fit the kernel block).
int Q7Heap_Setup(const Q7CodeImage* image, Q7Database* db, int restart);
// The heap named by the kernel block, or null.
Q7Heap* Q7Heap_Get(Q7Database* db);
// Stop: resets and frees the heap and clears the kernel block's heap word.
void Q7Heap_Release(Q7Database* db);

// Lays out a fixed heap in `area` (n bytes; `address` = the area's 32-bit address). Null
// when n rounded down to a multiple of 4 is below 33.
Q7Heap* Q7Heap_CreateFixed(uint8_t* area, uint32_t n, uint32_t flags, uint32_t address);
// Allocates a dynamic descriptor (pointers per chunk, at least 3). Null when memory is short.
Q7Heap* Q7Heap_CreateDynamic(uint32_t pointers_per_chunk);
// Re-attaches a fixed heap now found at `area` / `address`: every block address moves by
// (address - stored address). Null when the magic or the stored size does not match n.
Q7Heap* Q7Heap_Relocate(uint8_t* area, uint32_t n, uint32_t address);
void Q7Heap_Reset(Q7Heap* heap);
void Q7Heap_Free(Q7Heap* heap);  // Reset, then frees a dynamic descriptor
// Fixed: capacity - (used + 8 x handle count + 8) when positive, else 0; dynamic: -1.
int32_t Q7Heap_GetFreeSize(const Q7Heap* heap);
// Up to n (at least 1) compaction steps on a fixed heap; the number of steps that did
// something. Nothing on a dynamic heap.
int Q7Heap_Compact(Q7Heap* heap, int n);
int Q7Heap_IsDynamic(const Q7Heap* heap);

// Block placement (one handle record per block). Records are numbered from 0 (the one
// nearest the descriptor). Alloc answers the record number or -1 when it does not fit.
int Q7Heap_AllocBlock(Q7Heap* heap, uint32_t size, int fixed);
void Q7Heap_FreeBlock(Q7Heap* heap, int record);
// Native address of a block, null for a free or missing record.
uint8_t* Q7Heap_BlockData(Q7Heap* heap, int record);

// Inspection of a fixed heap (tests, workstation views).
struct Q7HeapInfo {
  uint32_t data_start, used, capacity, flags, handle_count, free_count;
};
int Q7Heap_GetInfo(const Q7Heap* heap, Q7HeapInfo* out);  // 0 for a dynamic heap
// Size word and address of handle record k; 0 when k is not below the handle count.
int Q7Heap_GetRecord(const Q7Heap* heap, uint32_t k, uint32_t* size_word, uint32_t* address);

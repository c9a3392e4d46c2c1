// The application heap: fixed (inside the kernel block) or dynamic (chunks apart).
#include "core/vm/q7_heap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"

// The descriptor's six 32-bit words (both kinds): the flags word tells them apart.
struct Q7Heap {
  uint32_t w[6];
};

namespace {

enum { kStart = 0, kUsed = 1, kCapacity = 2, kFlags = 3, kCount = 4, kFree = 5 };
enum { kPerChunk = 1 };  // dynamic descriptor: word 1 pointers per chunk

constexpr char kMagic[4] = {'Q', '7', 'S', 'H'};

uint32_t Ld(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void St(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// ---- fixed heap: the descriptor lies in the area, read through little-endian bytes ----------

uint8_t* Desc(Q7Heap* h) { return reinterpret_cast<uint8_t*>(h); }
const uint8_t* Desc(const Q7Heap* h) { return reinterpret_cast<const uint8_t*>(h); }
uint32_t Get(const Q7Heap* h, int k) { return Ld(Desc(h) + 4 * k); }
void Put(Q7Heap* h, int k, uint32_t v) { St(Desc(h) + 4 * k, v); }

bool Dynamic(const Q7Heap* h) { return (Get(h, kFlags) & Q7HEAP_DYNAMIC) != 0; }

// The area starts capacity + 12 bytes before the descriptor.
uint8_t* Area(Q7Heap* h) { return Desc(h) - Get(h, kCapacity) - 12; }

uint8_t* Record(Q7Heap* h, uint32_t k) { return Desc(h) - 8 * (k + 1); }
const uint8_t* Record(const Q7Heap* h, uint32_t k) { return Desc(h) - 8 * (k + 1); }

bool Empty(const uint8_t* r) { return Ld(r) == 0 && Ld(r + 4) == 0; }
void Clear(uint8_t* r) {
  St(r, 0);
  St(r + 4, 0);
}

// Native address of a heap address, or null when it is not inside the data area.
uint8_t* Native(Q7Heap* h, uint32_t address, uint32_t size) {
  uint64_t off = uint64_t(uint32_t(address - Get(h, kStart)));
  if (off + size > Get(h, kCapacity)) return nullptr;
  return Area(h) + 12 + off;
}

// Index of the record whose block starts at `address`, or -1.
int64_t FindAt(Q7Heap* h, uint32_t address) {
  for (uint32_t k = 0, n = Get(h, kCount); k < n; ++k) {
    const uint8_t* r = Record(h, k);
    if (!Empty(r) && Ld(r + 4) == address) return k;
  }
  return -1;
}

// One compaction step: true when it changed something.
bool CompactStep(Q7Heap* h) {
  if (Get(h, kFree) == 0) return false;
  const uint32_t count = Get(h, kCount);
  const uint32_t used_end = Get(h, kStart) + Get(h, kUsed);
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t* f = Record(h, k);
    const uint32_t fw = Ld(f);
    if (!(fw & Q7HEAP_BLOCK_FREE) || Empty(f)) continue;
    const uint32_t fsize = fw & Q7HEAP_SIZE_MASK, faddr = Ld(f + 4);
    if (faddr + fsize == used_end) {  // the free block is the last one: give it back
      Put(h, kUsed, Get(h, kUsed) - fsize);
      Clear(f);
      Put(h, kFree, Get(h, kFree) - 1);
      return true;
    }
    int64_t next = FindAt(h, faddr + fsize);
    if (next < 0 || uint32_t(next) == k) continue;
    uint8_t* r = Record(h, uint32_t(next));
    const uint32_t rw = Ld(r), rsize = rw & Q7HEAP_SIZE_MASK;
    if (rw & Q7HEAP_BLOCK_FREE) {  // two free neighbours become one
      St(f, (fw & ~Q7HEAP_SIZE_MASK) | ((fsize + rsize) & Q7HEAP_SIZE_MASK));
      Clear(r);
      Put(h, kFree, Get(h, kFree) - 1);
      return true;
    }
    if (rw & Q7HEAP_BLOCK_FIXED) continue;
    // Move the block down into the free space; the free space moves up behind it.
    uint8_t* from = Native(h, faddr + fsize, rsize);
    uint8_t* to = Native(h, faddr, rsize);
    if (!from || !to) continue;
    std::memmove(to, from, rsize);
    St(r + 4, faddr);
    St(f + 4, faddr + rsize);
    return true;
  }
  return false;
}

void DropTrailing(Q7Heap* h) {
  uint32_t n = Get(h, kCount);
  while (n > 0 && Empty(Record(h, n - 1))) --n;
  Put(h, kCount, n);
}

// A fixed heap read back from a file must be consistent before anything walks it.
bool Consistent(const uint8_t* area, uint32_t n) {
  const Q7Heap* h = reinterpret_cast<const Q7Heap*>(area + n - 24);
  const uint64_t cap = Get(h, kCapacity), used = Get(h, kUsed), count = Get(h, kCount);
  if (cap != n - Q7HEAP_OVERHEAD || (Get(h, kFlags) & Q7HEAP_DYNAMIC)) return false;
  if (used + 8 * count > cap || Get(h, kFree) > count) return false;
  const uint32_t start = Get(h, kStart);
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* r = Record(h, k);
    if (Empty(r)) continue;
    uint64_t off = uint32_t(Ld(r + 4) - start), size = Ld(r) & Q7HEAP_SIZE_MASK;
    if (off + size > used) return false;
  }
  return true;
}

// ---- dynamic heap ------------------------------------------------------------------------------

struct DynamicHeap {
  Q7Heap desc;       // chunk list word 0 (unused: the list is below), per chunk, 0, flags
  void** chunks;     // first chunk: per_chunk block pointers, then the next chunk
};

DynamicHeap* AsDynamic(Q7Heap* h) { return reinterpret_cast<DynamicHeap*>(h); }

void** NextChunk(void** chunk, uint32_t per) { return reinterpret_cast<void**>(chunk[per]); }

// Tokens for dynamic heaps in the kernel block: bit 31 set, a generation and the slot, so a
// token read back from an old "\q7.hot" never names a heap of this run.
std::mutex g_dyn_mutex;
constexpr uint32_t kDynSlots = 64;
struct DynSlot {
  Q7Heap* heap;
  uint32_t gen;
};
DynSlot g_dyn[kDynSlots];
uint32_t g_dyn_gen = 0;

uint32_t RegisterDynamic(Q7Heap* h) {
  std::lock_guard<std::mutex> lock(g_dyn_mutex);
  for (uint32_t i = 0; i < kDynSlots; ++i)
    if (!g_dyn[i].heap) {
      g_dyn_gen = (g_dyn_gen + 1) & 0xFFFFFF;
      if (g_dyn_gen == 0) g_dyn_gen = 1;
      g_dyn[i] = DynSlot{h, g_dyn_gen};
      return Q7HEAP_DYNAMIC | g_dyn_gen << 6 | i;
    }
  return 0;
}

Q7Heap* LookupDynamic(uint32_t token) {
  std::lock_guard<std::mutex> lock(g_dyn_mutex);
  const DynSlot& s = g_dyn[token & (kDynSlots - 1)];
  return s.heap && s.gen == ((token & ~Q7HEAP_DYNAMIC) >> 6) ? s.heap : nullptr;
}

void ForgetDynamic(Q7Heap* h) {
  std::lock_guard<std::mutex> lock(g_dyn_mutex);
  for (DynSlot& slot : g_dyn)
    if (slot.heap == h) slot = DynSlot{nullptr, 0};
}

}  // namespace

// ---- fixed heap --------------------------------------------------------------------------------

Q7Heap* Q7Heap_CreateFixed(uint8_t* area, uint32_t n, uint32_t flags, uint32_t address) {
  n &= ~3u;
  if (!area || n < Q7HEAP_MIN_AREA) return nullptr;
  std::memcpy(area, kMagic, 4);
  St(area + 4, n);
  St(area + 8, address);
  Q7Heap* h = reinterpret_cast<Q7Heap*>(area + n - 24);
  Put(h, kStart, address + 12);
  Put(h, kUsed, 0);
  Put(h, kCapacity, n - Q7HEAP_OVERHEAD);
  Put(h, kFlags, flags & ~Q7HEAP_DYNAMIC);
  Put(h, kCount, 0);
  Put(h, kFree, 0);
  return h;
}

Q7Heap* Q7Heap_Relocate(uint8_t* area, uint32_t n, uint32_t address) {
  // The stored size is the laid-out one (rounded down to a multiple of 4) and must equal n as
  // asked: a size that is not a multiple of 4 does not re-attach.
  if (!area || n < Q7HEAP_MIN_AREA || (n & 3u) != 0 || std::memcmp(area, kMagic, 4) != 0 ||
      Ld(area + 4) != n)
    return nullptr;
  if (!Consistent(area, n)) return nullptr;
  Q7Heap* h = reinterpret_cast<Q7Heap*>(area + n - 24);
  const uint32_t delta = address - Ld(area + 8);
  Put(h, kStart, address + 12);
  St(area + 8, address);
  for (uint32_t k = 0, c = Get(h, kCount); k < c; ++k) {
    uint8_t* r = Record(h, k);
    if (Ld(r + 4) != 0) St(r + 4, Ld(r + 4) + delta);
  }
  return h;
}

// ---- both kinds --------------------------------------------------------------------------------

Q7Heap* Q7Heap_CreateDynamic(uint32_t pointers_per_chunk) {
  auto* d = static_cast<DynamicHeap*>(std::calloc(1, sizeof(DynamicHeap)));
  if (!d) return nullptr;
  d->desc.w[kPerChunk] = pointers_per_chunk < 3 ? 3 : pointers_per_chunk;
  d->desc.w[kFlags] = Q7HEAP_DYNAMIC;
  return &d->desc;
}

int Q7Heap_IsDynamic(const Q7Heap* heap) { return heap && Dynamic(heap) ? 1 : 0; }

void Q7Heap_Reset(Q7Heap* heap) {
  if (!heap) return;
  if (Dynamic(heap)) {
    DynamicHeap* d = AsDynamic(heap);
    const uint32_t per = heap->w[kPerChunk];
    for (void** c = d->chunks; c;) {
      void** next = NextChunk(c, per);
      for (uint32_t i = 0; i < per; ++i) std::free(c[i]);
      std::free(c);
      c = next;
    }
    d->chunks = nullptr;
    return;
  }
  Put(heap, kUsed, 0);
  Put(heap, kCount, 0);
  Put(heap, kFree, 0);
}

void Q7Heap_Free(Q7Heap* heap) {
  if (!heap) return;
  Q7Heap_Reset(heap);
  if (Dynamic(heap)) {
    ForgetDynamic(heap);
    std::free(AsDynamic(heap));
  }
}

int32_t Q7Heap_GetFreeSize(const Q7Heap* heap) {
  if (!heap) return 0;
  if (Dynamic(heap)) return -1;
  int64_t free = int64_t(Get(heap, kCapacity)) -
                 (int64_t(Get(heap, kUsed)) + 8 * int64_t(Get(heap, kCount)) + 8);
  return free > 0 ? int32_t(free) : 0;
}

int Q7Heap_Compact(Q7Heap* heap, int n) {
  if (!heap || Dynamic(heap)) return 0;
  if (n < 1) n = 1;
  int done = 0;
  for (int i = 0; i < n; ++i) {
    if (!CompactStep(heap)) break;
    ++done;
  }
  DropTrailing(heap);
  return done;
}

int Q7Heap_AllocBlock(Q7Heap* heap, uint32_t size, int fixed) {
  if (!heap || size == 0 || size > Q7HEAP_SIZE_MASK) return -1;
  if (Dynamic(heap)) {
    DynamicHeap* d = AsDynamic(heap);
    const uint32_t per = heap->w[kPerChunk];
    void** last = nullptr;
    int index = 0;
    for (void** c = d->chunks; c; last = c, c = NextChunk(c, per))
      for (uint32_t i = 0; i < per; ++i, ++index)
        if (!c[i]) {
          if (!(c[i] = std::malloc(size))) return -1;
          return index;
        }
    void** chunk = static_cast<void**>(std::calloc(per + 1, sizeof(void*)));
    if (!chunk) return -1;
    if (!(chunk[0] = std::malloc(size))) {
      std::free(chunk);
      return -1;
    }
    if (last) last[per] = chunk;
    else d->chunks = chunk;
    return index;
  }
  size = (size + 3) & ~3u;  // keeps every block 4-aligned within the area
  uint32_t count = Get(heap, kCount), k = 0;
  while (k < count && !Empty(Record(heap, k))) ++k;
  const uint64_t records = k < count ? count : uint64_t(count) + 1;
  if (uint64_t(Get(heap, kUsed)) + size + 8 * records > Get(heap, kCapacity)) return -1;
  uint8_t* r = Record(heap, k);
  St(r, size | (fixed ? uint32_t(Q7HEAP_BLOCK_FIXED) : 0u));
  St(r + 4, Get(heap, kStart) + Get(heap, kUsed));
  Put(heap, kUsed, Get(heap, kUsed) + size);
  Put(heap, kCount, uint32_t(records));
  return int(k);
}

void Q7Heap_FreeBlock(Q7Heap* heap, int record) {
  if (!heap || record < 0) return;
  if (Dynamic(heap)) {
    const uint32_t per = heap->w[kPerChunk];
    uint32_t index = uint32_t(record);
    for (void** c = AsDynamic(heap)->chunks; c; c = NextChunk(c, per)) {
      if (index < per) {
        std::free(c[index]);
        c[index] = nullptr;
        return;
      }
      index -= per;
    }
    return;
  }
  if (uint32_t(record) >= Get(heap, kCount)) return;
  uint8_t* r = Record(heap, uint32_t(record));
  if (Empty(r) || (Ld(r) & Q7HEAP_BLOCK_FREE)) return;
  St(r, Ld(r) | Q7HEAP_BLOCK_FREE);
  Put(heap, kFree, Get(heap, kFree) + 1);
}

uint8_t* Q7Heap_BlockData(Q7Heap* heap, int record) {
  if (!heap || record < 0) return nullptr;
  if (Dynamic(heap)) {
    const uint32_t per = heap->w[kPerChunk];
    uint32_t index = uint32_t(record);
    for (void** c = AsDynamic(heap)->chunks; c; c = NextChunk(c, per)) {
      if (index < per) return static_cast<uint8_t*>(c[index]);
      index -= per;
    }
    return nullptr;
  }
  if (uint32_t(record) >= Get(heap, kCount)) return nullptr;
  const uint8_t* r = Record(heap, uint32_t(record));
  if (Empty(r) || (Ld(r) & Q7HEAP_BLOCK_FREE)) return nullptr;
  return Native(heap, Ld(r + 4), Ld(r) & Q7HEAP_SIZE_MASK);
}

int Q7Heap_GetInfo(const Q7Heap* heap, Q7HeapInfo* out) {
  if (!heap || !out || Dynamic(heap)) return 0;
  *out = Q7HeapInfo{Get(heap, kStart), Get(heap, kUsed), Get(heap, kCapacity),
                    Get(heap, kFlags), Get(heap, kCount), Get(heap, kFree)};
  return 1;
}

int Q7Heap_GetRecord(const Q7Heap* heap, uint32_t k, uint32_t* size_word, uint32_t* address) {
  if (!heap || Dynamic(heap) || k >= Get(heap, kCount)) return 0;
  const uint8_t* r = Record(heap, k);
  if (size_word) *size_word = Ld(r);
  if (address) *address = Ld(r + 4);
  return 1;
}

// ---- the application's heap in its database ----------------------------------------------------

namespace {

uint8_t* FixedArea(Q7Database* db, uint32_t h) {
  uint8_t* kb = Q7DB_TableData(db, Q7TB_KERNEL);
  if (!kb || uint64_t(Q7DB_TableBytes(db, Q7TB_KERNEL)) < uint64_t(Q7DB_KERNEL_SIZE) + h)
    return nullptr;
  return kb + Q7DB_KERNEL_SIZE;
}

}  // namespace

int Q7Heap_Setup(const Q7CodeImage* image, Q7Database* db, int restart) {
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  if (!kb) return Q7E_HEAP;
  const int32_t h = Q7Code_GetHeapSize(image);
  if (h == 0) {
    kb->heap = 0;
    return 0;
  }
  if (h < 0) {
    if (restart) return Q7E_HEAP;  // a dynamic heap does not survive a hot start
    Q7Heap* heap = Q7Heap_CreateDynamic(Q7HEAP_DEFAULT_CHUNK);
    uint32_t token = heap ? RegisterDynamic(heap) : 0;
    if (!token) {
      Q7Heap_Free(heap);
      return Q7E_HEAP;
    }
    kb->heap = token;
    return 0;
  }
  uint8_t* area = FixedArea(db, uint32_t(h));
  if (!area) return Q7E_HEAP;
  const uint32_t address = Q7DB_ToOffset(db, area);
  // The layout stored h rounded down to a multiple of 4: a restart looks for that size.
  Q7Heap* heap = restart ? Q7Heap_Relocate(area, uint32_t(h) & ~3u, address)
                         : Q7Heap_CreateFixed(area, uint32_t(h), 0, address);
  if (!heap) return Q7E_HEAP;
  kb->heap = Q7DB_ToOffset(db, heap);
  return 0;
}

Q7Heap* Q7Heap_Get(Q7Database* db) {
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  if (!kb || kb->heap == 0) return nullptr;
  if (kb->heap & Q7HEAP_DYNAMIC) return LookupDynamic(kb->heap);
  uint8_t* d = Q7DB_FromOffset(db, kb->heap, 24);
  if (!d) return nullptr;
  Q7Heap* h = reinterpret_cast<Q7Heap*>(d);
  // The descriptor must sit at the end of a laid-out area inside the kernel block.
  uint8_t* kbytes = Q7DB_TableData(db, Q7TB_KERNEL);
  const uint64_t cap = Get(h, kCapacity);
  if (Dynamic(h) || !kbytes || d < kbytes ||
      uint64_t(d - kbytes) < Q7DB_KERNEL_SIZE + cap + 12 ||
      uint64_t(d - kbytes) + 24 > Q7DB_TableBytes(db, Q7TB_KERNEL))
    return nullptr;
  if (std::memcmp(Area(h), kMagic, 4) != 0) return nullptr;
  return h;
}

void Q7Heap_Release(Q7Database* db) {
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  if (!kb) return;
  Q7Heap_Free(Q7Heap_Get(db));
  kb->heap = 0;
}

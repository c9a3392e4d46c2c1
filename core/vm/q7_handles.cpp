// The handle table and the process-wide map from its tokens to native objects.
#include "core/vm/q7_handles.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/os/q7_file.h"
#include "core/os/q7_socket.h"
#include "core/vm/q7_database.h"

namespace {

// ---- token map ---------------------------------------------------------------------------------
// A token is range | generation << 10 | slot. The generation changes every time a slot is
// reused, so a token kept after its close never names the next object in that slot.

constexpr uint32_t kSlots = 1024;
// Ten bits address the 1024 slots, so this must change together with kSlots. A file in slot 5 with
// generation 3 gets 0x10000000 | 3 << 10 | 5 = 0x10000C05.
constexpr uint32_t kSlotBits = 10;
// Sixteen generation bits above the ten slot bits end at bit 25, clear of the range in the top
// four bits.
constexpr uint32_t kGenMask = 0xFFFF;

// One slot of the token map. Which of file, socket and memory is meaningful follows from the range
// the slot belongs to. The generation outlives a release, since the next use of the slot counts on
// from it.
struct Native {
  uint16_t gen = 0;
  bool used = false;
  Q7Os_File* file = nullptr;
  int32_t socket = -1;
  uint8_t* memory = nullptr;  // buffers and memory blocks
};

// The slots of one token kind together with the top bits that mark its tokens.
struct Range {
  uint32_t base;
  Native slots[kSlots];
};

// Guards the slots of the four ranges. NewToken and ReleaseNative take it themselves, while Lookup
// and NativeOf expect the caller to hold it. It is not recursive, so calling either of the first
// two with it held would deadlock.
std::mutex g_mutex;
Range g_files{Q7HDL_TOKEN_FILE, {}};
Range g_sockets{Q7HDL_TOKEN_SOCKET, {}};
Range g_buffers{Q7HDL_TOKEN_BUFFER, {}};
Range g_blocks{Q7HDL_TOKEN_BLOCK, {}};

// An unknown kind, as a damaged entry may hold, gives null, which Lookup treats as not found.
Range* RangeOf(uint16_t kind) {
  switch (kind) {
    case Q7HDL_FILE: return &g_files;
    case Q7HDL_SOCKET: return &g_sockets;
    case Q7HDL_BUFFER: return &g_buffers;
    case Q7HDL_BLOCK: return &g_blocks;
    default: return nullptr;
  }
}

// Takes a slot for `n` and answers its token; 0 when every slot is taken.
uint32_t NewToken(Range* r, const Native& n) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (uint32_t i = 0; i < kSlots; ++i) {
    Native& s = r->slots[i];
    if (s.used) continue;
    // The generation wraps from 65535 to 1 and skips 0, so no token handed out carries generation
    // 0.
    uint16_t gen = uint16_t(((s.gen + 1) & kGenMask) ? s.gen + 1 : 1);
    // The copy overwrites the whole slot, including its generation, which is why the new one is
    // worked out before and stored after.
    s = n;
    s.gen = gen;
    s.used = true;
    return r->base | uint32_t(gen) << kSlotBits | i;
  }
  return 0;
}

// The live object of a token of that range, or null.
Native* Lookup(Range* r, uint32_t token) {
  if (!r || (token & 0xF0000000u) != r->base) return nullptr;
  // The mask keeps the index below 1024 whatever the token holds.
  Native& s = r->slots[token & (kSlots - 1)];
  if (!s.used || s.gen != ((token >> kSlotBits) & kGenMask)) return nullptr;
  return &s;
}

// Closes or frees the native object behind an entry and forgets its token.
// False only when a file's close failed.
bool ReleaseNative(const Q7HandleEntry* e) {
  // The native object is copied out and its slot freed under the lock, then closed after the lock
  // is released. Look-ups fail from that moment on, and a slow close does not hold up other users
  // of the map.
  Native n;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Native* s = Lookup(RangeOf(e->kind), e->value);
    // A token with nothing behind it counts as released, so the caller can go on and clear its
    // entry.
    if (!s) return true;
    n = *s;
    s->used = false;
    s->file = nullptr;
    s->socket = -1;
    s->memory = nullptr;
  }
  switch (e->kind) {
    // Only files report failure, because closing one may still have to write buffered data.
    case Q7HDL_FILE: return Q7Os_FileClose(n.file) != 0;
    case Q7HDL_SOCKET: if (n.socket != -1) Q7Os_SocketClose(n.socket); break;
    default: std::free(n.memory); break;
  }
  return true;
}

void ClearEntry(Q7HandleEntry* e) { *e = Q7HandleEntry{0, 0, 0, 0}; }

// The look-ups loop up to this count, so a missing table or one with another element size behaves
// like an empty table.
uint32_t Count(Q7Database* db) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_HANDLES);
  if (!t || t->element_size != sizeof(Q7HandleEntry) || !Q7DB_TableData(db, Q7TB_HANDLES))
    return 0;
  return t->capacity;
}

// Entry pointers come from the caller. One outside the table would hold a token that the scans,
// and so Q7Hdl_ReleaseAll, never find.
bool InTable(Q7Database* db, const Q7HandleEntry* e) {
  const uint32_t n = Count(db);
  const auto* first = reinterpret_cast<const Q7HandleEntry*>(Q7DB_TableData(db, Q7TB_HANDLES));
  return e && n && e >= first && e < first + n;
}

// The in-use test matters for value 0, which cleared entries also hold.
Q7HandleEntry* FindKind(Q7Database* db, uint16_t kind, uint32_t value) {
  for (uint32_t k = 0, n = Count(db); k < n; ++k) {
    Q7HandleEntry* e = Q7Hdl_GetEntry(db, k);
    if (e->in_use && e->kind == kind && e->value == value) return e;
  }
  return nullptr;
}

// Registers a native object in a free entry of the table.
uint32_t Put(Q7Database* db, Q7HandleEntry* e, uint16_t kind, const Native& n, uint32_t size,
             uint16_t in_use) {
  // The entry is tested before a token is taken, so a refusal uses up no slot. On a 0 result the
  // native object still belongs to the caller.
  if (!InTable(db, e) || e->in_use) return 0;
  uint32_t token = NewToken(RangeOf(kind), n);
  if (!token) return 0;
  *e = Q7HandleEntry{token, size, in_use, kind};
  return token;
}

// Two things must agree: an entry in this database holds the token under that kind, and the
// token's slot is still live. The caller holds g_mutex.
Native* NativeOf(Q7Database* db, uint16_t kind, uint32_t token) {
  if (!FindKind(db, kind, token)) return nullptr;
  return Lookup(RangeOf(kind), token);
}

// The id is stored in the entry's in_use field, where 0 means free, so 0 cannot be a block id.
bool ValidId(int64_t id) { return id >= 1 && id <= 127; }

}  // namespace

// ---- look-ups ------------------------------------------------------------------------------------

Q7HandleEntry* Q7Hdl_GetEntry(Q7Database* db, uint32_t k) {
  if (k >= Count(db)) return nullptr;
  return reinterpret_cast<Q7HandleEntry*>(Q7DB_GetElement(db, Q7TB_HANDLES, k));
}

Q7HandleEntry* Q7Hdl_FindFree(Q7Database* db) {
  for (uint32_t k = 0, n = Count(db); k < n; ++k) {
    Q7HandleEntry* e = Q7Hdl_GetEntry(db, k);
    if (e->in_use == 0) return e;
  }
  return nullptr;
}

Q7HandleEntry* Q7Hdl_FindFile(Q7Database* db, uint32_t value) {
  for (uint32_t k = 0, n = Count(db); k < n; ++k) {
    Q7HandleEntry* e = Q7Hdl_GetEntry(db, k);
    if (e->in_use && e->value == value) return e;
  }
  return nullptr;
}

int Q7Hdl_AnyInUse(Q7Database* db) {
  for (uint32_t k = 0, n = Count(db); k < n; ++k)
    if (Q7Hdl_GetEntry(db, k)->in_use) return 1;
  return 0;
}

Q7HandleEntry* Q7Hdl_FindBlock(Q7Database* db, uint32_t id) {
  for (uint32_t k = 0, n = Count(db); k < n; ++k) {
    Q7HandleEntry* e = Q7Hdl_GetEntry(db, k);
    // The kind is needed because in_use is 1 for files, sockets and buffers too, which would
    // otherwise pass for block 1.
    if (e->kind == Q7HDL_BLOCK && e->in_use != 0 && e->in_use == id) return e;
  }
  return nullptr;
}

Q7HandleEntry* Q7Hdl_FindSocket(Q7Database* db, uint32_t socket) {
  return FindKind(db, Q7HDL_SOCKET, socket);
}

void Q7Hdl_ReleaseAll(Q7Database* db) {
  for (uint32_t k = 0, n = Count(db); k < n; ++k) {
    Q7HandleEntry* e = Q7Hdl_GetEntry(db, k);
    if (!e->in_use) continue;
    // A socket entry holding -1 has no socket behind it; any other stale or foreign token
    // resolves to nothing and is simply cleared.
    if (!(e->kind == Q7HDL_SOCKET && e->value == Q7HDL_NO_SOCKET)) ReleaseNative(e);
    // The entry is cleared even when closing its file failed, so the table always ends up empty.
    ClearEntry(e);
  }
}

// ---- files and sockets ---------------------------------------------------------------------------

uint32_t Q7Hdl_PutFile(Q7Database* db, Q7HandleEntry* entry, Q7Os_File* file) {
  if (!file) return 0;
  Native n;
  n.file = file;
  return Put(db, entry, Q7HDL_FILE, n, 0, 1);
}

Q7Os_File* Q7Hdl_GetFile(Q7Database* db, uint32_t token) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Native* n = NativeOf(db, Q7HDL_FILE, token);
  return n ? n->file : nullptr;
}

int Q7Hdl_CloseFile(Q7Database* db, uint32_t token) {
  // Token 0 is the application's "no file" and is turned away before the search.
  Q7HandleEntry* e = token ? FindKind(db, Q7HDL_FILE, token) : nullptr;
  if (!e) return 0;
  // The release reads the entry's kind and token, so it must come before the clearing.
  const bool closed = ReleaseNative(e);
  ClearEntry(e);
  return closed ? 1 : -1;
}

uint32_t Q7Hdl_PutSocket(Q7Database* db, Q7HandleEntry* entry, int32_t socket) {
  // No socket is not registered: the -1 passes straight through and takes neither an entry nor a
  // slot.
  if (socket == -1) return Q7HDL_NO_SOCKET;
  Native n;
  n.socket = socket;
  uint32_t token = Put(db, entry, Q7HDL_SOCKET, n, 0, 1);
  return token ? token : Q7HDL_NO_SOCKET;
}

int32_t Q7Hdl_GetSocket(Q7Database* db, uint32_t token) {
  // The lock is taken here because NativeOf does not take it.
  std::lock_guard<std::mutex> lock(g_mutex);
  Native* n = token == Q7HDL_NO_SOCKET ? nullptr : NativeOf(db, Q7HDL_SOCKET, token);
  return n ? n->socket : -1;
}

int Q7Hdl_CloseSocket(Q7Database* db, uint32_t token) {
  Q7HandleEntry* e = token == Q7HDL_NO_SOCKET ? nullptr : FindKind(db, Q7HDL_SOCKET, token);
  if (!e) return 0;
  ReleaseNative(e);
  ClearEntry(e);
  return 1;
}

// ---- buffers -------------------------------------------------------------------------------------

uint32_t Q7Hdl_AllocBuffer(Q7Database* db, uint32_t size) {
  // Looking for an entry first means a full table costs no allocation.
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  if (!e || size == 0) return 0;
  Native n;
  n.memory = static_cast<uint8_t*>(std::calloc(size, 1));
  if (!n.memory) return 0;
  uint32_t token = Put(db, e, Q7HDL_BUFFER, n, size, 1);
  // The memory was not registered, so nothing else would free it.
  if (!token) std::free(n.memory);
  return token;
}

uint8_t* Q7Hdl_GetBuffer(Q7Database* db, uint32_t token, uint32_t* size) {
  Q7HandleEntry* e = FindKind(db, Q7HDL_BUFFER, token);
  std::lock_guard<std::mutex> lock(g_mutex);
  Native* n = e ? Lookup(&g_buffers, token) : nullptr;
  // The size is written in either case, so a caller sees 0 together with a null pointer.
  if (size) *size = n ? e->size : 0;
  return n ? n->memory : nullptr;
}

int Q7Hdl_FreeBuffer(Q7Database* db, uint32_t token) {
  Q7HandleEntry* e = FindKind(db, Q7HDL_BUFFER, token);
  if (!e) return 0;
  ReleaseNative(e);
  ClearEntry(e);
  return 1;
}

// ---- memory blocks -------------------------------------------------------------------------------

int Q7Hdl_AllocBlock(Q7Database* db, int64_t id, int64_t count, uint32_t element_size) {
  // The order of the tests decides the answer: a bad or used id gives 2 even when the count is
  // also bad, and a bad count gives 3 even when the table is full.
  if (!ValidId(id) || Q7Hdl_FindBlock(db, uint32_t(id))) return 2;
  if (count <= 0) return 3;
  Q7HandleEntry* e = Q7Hdl_FindFree(db);
  if (!e) return 2;
  // Only the low 16 bits of the element size count, here as in the reads and writes: 0x10004 is
  // taken as 4, so 1000 elements need 4000 bytes.
  const uint64_t bytes = uint64_t(count) * (element_size & 0xFFFF);
  if (bytes > 0xFFFFFFFFull) return 4;  // the entry's size field is 32 bits
  Native n;
  // An element size of 0 asks for one byte, because malloc(0) may return null and would look like
  // lack of memory.
  n.memory = static_cast<uint8_t*>(std::malloc(bytes ? size_t(bytes) : 1));
  if (!n.memory) return 4;
  // The id goes in as the in_use value, which is how Q7Hdl_FindBlock finds the block again.
  if (!Put(db, e, Q7HDL_BLOCK, n, uint32_t(bytes), uint16_t(id))) {
    std::free(n.memory);
    return 4;
  }
  return 1;
}

uint8_t* Q7Hdl_BlockData(Q7Database* db, int64_t id, uint32_t* size) {
  Q7HandleEntry* e = ValidId(id) ? Q7Hdl_FindBlock(db, uint32_t(id)) : nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The id only leads to the entry; the memory is reached through the token stored there.
  Native* n = e ? Lookup(&g_blocks, e->value) : nullptr;
  if (size) *size = n ? e->size : 0;
  return n ? n->memory : nullptr;
}

namespace {

// Element i of a block: its bytes, or null when outside (sizes in 64 bits).
uint8_t* Element(Q7Database* db, int64_t id, int64_t i, uint32_t element_size, bool* found) {
  uint32_t size = 0;
  uint8_t* data = Q7Hdl_BlockData(db, id, &size);
  *found = data != nullptr;
  const uint64_t es = element_size & 0xFFFF;
  // Capping the index at 32 bits keeps the product below, with a 16-bit element size, well inside
  // 64 bits.
  if (!data || i < 0 || i > 0xFFFFFFFFll) return nullptr;
  // The end of the element must lie within the block: with 40 bytes and 4-byte elements, index 9
  // ends at 40 and passes, index 10 would end at 44 and is refused.
  if (es * (uint64_t(i) + 1) > size) return nullptr;
  return data + es * uint64_t(i);
}

}  // namespace

int Q7Hdl_ReadBlock(Q7Database* db, int64_t id, int64_t i, uint32_t element_size, void* dst) {
  bool found;
  uint8_t* p = Element(db, id, i, element_size, &found);
  // A missing block and an index out of range give the same 0 here, and `dst` is left untouched.
  if (!p || !dst) return 0;
  std::memcpy(dst, p, element_size & 0xFFFF);
  return 1;
}

int Q7Hdl_WriteBlock(Q7Database* db, int64_t id, int64_t i, uint32_t element_size,
                     const void* src) {
  bool found;
  uint8_t* p = Element(db, id, i, element_size, &found);
  // `found` separates a missing block from a bad index, since the element pointer is null for
  // both.
  if (!found) return 2;
  if (!p || !src) return 3;
  std::memcpy(p, src, element_size & 0xFFFF);
  return 1;
}

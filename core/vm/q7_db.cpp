// VM database: sizing, linking, pointers, variable accessors, error queue, missing names.
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// A stored byte_size takes precedence over element_size x capacity. That is how tables without
// uniform elements state their size.
uint64_t tableSize64(const Q7DbTable& t) {
  return t.byte_size ? uint64_t(t.byte_size) : uint64_t(t.element_size) * t.capacity;
}
// Rounds up to the next multiple of 8: 13 becomes 20, and masking gives 16; 16 stays 16.
uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// The sum runs in 64 bits because 40 tables can together pass 4 GB. A 32-bit total would wrap and
// look small to the callers that test it.
uint64_t computeSize64(const Q7DbTable* d) {
  uint64_t total = Q7DB_HEADER_SIZE;
  for (int i = 0; i < Q7TB_COUNT; ++i) total += round8(tableSize64(d[i]));
  return total;
}

// Copies bytewise because the address may be unaligned, as in a hot image buffer.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- image tokens ----------------------------------------------------------------------
// Slot in the low 8 bits, a generation above. Generations start from a per-process value,
// so a token left in a "\q7.hot" by an earlier run does not name an image of this one.
constexpr uint32_t kSlots = 256;
// Slot 0 is never handed out, so a valid token has a nonzero low byte and token 0 can mean "no
// image".
std::atomic<const Q7CodeImage*> g_images[kSlots];
std::atomic<uint32_t> g_gens[kSlots];
std::mutex g_imageLock;
// Next slot to evict when all are taken; runs 1 to 255 and is changed only under g_imageLock.
uint32_t g_nextVictim = 1;
std::once_flag g_genInit;

// Generations are kept to 24 bits because tokenOf shifts them left by 8; a higher bit would be
// lost and the comparison in Q7DB_GetImage could not see it.
void initGenerations() {
  uint32_t seed = uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
  seed = (seed ^ (seed >> 13)) & 0x7FFFFF;
  for (uint32_t i = 0; i < kSlots; ++i) g_gens[i] = (seed + i * 7919u) & 0xFFFFFF;
}

// Generation 0x12 in slot 3 gives token 0x1203. Raising the generation to 0x13 makes that token
// stale without touching the databases that hold it.
uint32_t tokenOf(uint32_t slot) { return (g_gens[slot].load() << 8) | slot; }

}  // namespace

// ---- type codes ------------------------------------------------------------------------------

int Q7DB_TypeTable(int type) {
  switch (type) {
    case Q7T_BOOL: case Q7T_SINT: case Q7T_USINT: return Q7TB_VAR8;
    case Q7T_INT: case Q7T_UINT: return Q7TB_VAR16;
    case Q7T_DINT: case Q7T_REAL: case Q7T_UDINT: return Q7TB_VAR32;
    case Q7T_LINT: case Q7T_LREAL: case Q7T_ULINT: return Q7TB_VAR64;
    case Q7T_TIME: return Q7TB_TIME;
    case Q7T_STRING: return Q7TB_STRINGS;
    default: return -1;
  }
}

// STRING and unknown codes both give 0, so a caller that accepts STRING must work out its size
// from the capacity byte, as rawPtr and Q7DB_GetVarPtrAndLock do.
uint32_t Q7DB_TypeSize(int type) {
  switch (Q7DB_TypeTable(type)) {
    case Q7TB_VAR8: return 1;
    case Q7TB_VAR16: return 2;
    case Q7TB_VAR32: case Q7TB_TIME: return 4;
    case Q7TB_VAR64: return 8;
    default: return 0;
  }
}

// One lock byte serves the same index in every variable table, with one bit per table. BOOL 7 and
// USINT 7 therefore share a bit, while DINT 7 has another bit in the same byte.
uint8_t Q7DB_TypeLockBit(int type) {
  switch (Q7DB_TypeTable(type)) {
    case Q7TB_VAR8: return 0x01;
    case Q7TB_VAR16: return 0x02;
    case Q7TB_VAR32: return 0x04;
    case Q7TB_VAR64: return 0x08;
    case Q7TB_TIME: return 0x10;
    case Q7TB_STRINGS: return 0x20;
    default: return 0;
  }
}

// ---- sizing and linking ----------------------------------------------------------------------

uint32_t Q7DB_ComputeSize(const Q7DbTable d[Q7TB_COUNT]) {
  uint64_t total = computeSize64(d);
  return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total);
}

std::atomic<uint32_t> g_q7db_generation{1};

namespace {
// Relaxed order is enough for a change counter, but it publishes nothing else: seeing a new value
// does not order the database writes around it.
void next_generation() { g_q7db_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Needs final sizes in the descriptors and a total already known to fit 32 bits, since offsets are
// narrowed here without a test. With the fixed sizes, status lies at 640, the error queue at 640 +
// 248 = 888, the immediate table at 1016 and the kernel block at 2040.
void Q7DB_LinkTables(Q7Database* db) {
  next_generation();
  uint64_t off = Q7DB_HEADER_SIZE;
  for (int i = 0; i < Q7TB_COUNT; ++i) {
    uint64_t n = tableSize64(db->tables[i]);
    // An empty table gets offset 0, which Q7DB_TableData answers with null, and does not move the
    // following tables.
    db->tables[i].buffer = n ? uint32_t(off) : 0;
    off += round8(n);
  }
}

// Works from the sizes alone and ignores the stored buffer offsets, because Q7DB_LinkTables
// recomputes them. The tests build on each other, so their order matters.
int Q7DB_CheckHotImage(const uint8_t* bytes, uint64_t size) {
  if (!bytes || size < Q7DB_HEADER_SIZE || size > Q7DB_MAX_SIZE) return 1;
  Q7DbTable d[Q7TB_COUNT];
  std::memcpy(d, bytes, sizeof d);
  // Once the total equals the real size, an offset summed from these table sizes stays inside the
  // bytes. The kernel mark read at the end relies on this.
  if (computeSize64(d) != size) return 1;
  // Tables whose records the kernel reads with a fixed layout must have that layout.
  struct Fixed { int id; uint16_t elem; uint32_t min_cap; uint32_t max_cap; };
  // Equal minimum and maximum pin a count; 0 to 0xFFFF accepts any count the application needs.
  // Kernel block, I/O area and trace are tested by byte size further down.
  static constexpr Fixed kFixed[] = {
      {Q7TB_STATUS, Q7DB_STATUS_SIZE, 1, 1},
      {Q7TB_ERRORS, 8, Q7DB_ERRORQ_ENTRIES, Q7DB_ERRORQ_ENTRIES},
      {Q7TB_IMMEDIATE, 1, Q7DB_IMMEDIATE_SIZE, Q7DB_IMMEDIATE_SIZE},
      {Q7TB_PROGRAMS, Q7DB_PROGRAM_SIZE, 0, 0xFFFF},
      {Q7TB_LOCKS, 1, 0, 0xFFFF},
      {Q7TB_VAR8, 1, 0, 0xFFFF},
      {Q7TB_VAR16, 2, 0, 0xFFFF},
      {Q7TB_VAR32, 4, 0, 0xFFFF},
      {Q7TB_VAR64, 8, 0, 0xFFFF},
      {Q7TB_TIME, 4, 0, 0xFFFF},
      {Q7TB_TIMERS, Q7DB_TIMER_SIZE, 0, 0xFFFF},
      {Q7TB_FBCLASSES, Q7DB_CLASS_SIZE, 0, 0xFFFF},
      {Q7TB_FBINSTANCES, Q7DB_INSTANCE_SIZE, 0, 0xFFFF},
      {Q7TB_CFUNCS, Q7DB_CFUNC_SIZE, 0, 0xFFFF},
      {Q7TB_STRINGS, 4, 0, 0xFFFF},
      {Q7TB_HANDLES, Q7DB_HANDLE_SIZE, Q7DB_HANDLE_COUNT, Q7DB_HANDLE_COUNT},
      {Q7TB_STEPS, Q7DB_STEP_SIZE, 0, 0xFFFF},
      {Q7TB_TRANS, Q7DB_TRANS_SIZE, 0, 0xFFFF},
      {Q7TB_MISSING, Q7DB_MISSING_SIZE, Q7DB_MISSING_COUNT, Q7DB_MISSING_COUNT},
      {Q7TB_TASKS, Q7DB_TASK_SIZE, Q7DB_TASK_COUNT, Q7DB_TASK_COUNT},
      {Q7TB_CALLSTACK, Q7DB_CALLFRAME_SIZE, 0, 0xFFFF},
      {Q7TB_PUBLIC, Q7DB_PUBLIC_SIZE, Q7DB_PUBLIC_COUNT, Q7DB_PUBLIC_COUNT},
      {Q7TB_EXTLINKS, Q7DB_EXTLINK_SIZE, 0, 0xFFFF},
      {Q7TB_EXTVARS, Q7DB_EXTVAR_SIZE, 0, 0xFFFF},
  };
  for (const Fixed& f : kFixed) {
    const Q7DbTable& t = d[f.id];
    if (t.element_size != f.elem || t.capacity < f.min_cap || t.capacity > f.max_cap) return 1;
    // Q7DB_GetElement bounds an index by capacity only, so a byte_size that disagreed with the
    // product would let elements reach into the next table.
    if (t.byte_size != 0 && uint64_t(t.byte_size) != uint64_t(t.element_size) * t.capacity)
      return 1;
  }
  // Tables with capacity 0 are passed over, as their size can come from byte_size alone and the
  // counts then have no limit to compare with.
  for (const Q7DbTable& t : d)
    if (t.capacity != 0 && (t.used > t.capacity || t.first_uninit > t.capacity)) return 1;
  // The lock table covers every variable table.
  for (int id = Q7TB_VAR8; id <= Q7TB_TIME; ++id)
    if (d[id].capacity > d[Q7TB_LOCKS].capacity) return 1;
  // Tested apart from the loop because the STRING table's id, 17, lies outside the run 6 to 10. An
  // index without a lock byte would otherwise pass.
  if (d[Q7TB_STRINGS].capacity > d[Q7TB_LOCKS].capacity) return 1;
  // A minimum rather than an exact size, since a fixed heap may follow the 112 bytes.
  if (tableSize64(d[Q7TB_KERNEL]) < Q7DB_KERNEL_SIZE) return 1;
  if (tableSize64(d[Q7TB_IOAREA]) != Q7DB_HookIoAreaSize()) return 1;
  if (tableSize64(d[Q7TB_TRACE]) != Q7DB_TRACE_SIZE) return 1;
  // The kernel block lies where linking will put it.
  uint64_t off = Q7DB_HEADER_SIZE;
  // The three tables before it have fixed sizes by now, so this comes to 640 + 248 + 128 + 1024 =
  // 2040.
  for (int i = 0; i < Q7TB_KERNEL; ++i) off += round8(tableSize64(d[i]));
  if (rd32(bytes + off) != Q7KB_MAGIC) return Q7E_NO_KERNEL_BLOCK;
  return 0;
}

// ---- pointers ------------------------------------------------------------------------------

uint32_t Q7DB_GetSize(const Q7Database* db) { return db ? Q7DB_ComputeSize(db->tables) : 0; }

Q7DbTable* Q7DB_GetTable(Q7Database* db, int id) {
  return db && id >= 0 && id < Q7TB_COUNT ? &db->tables[id] : nullptr;
}

uint32_t Q7DB_TableBytes(const Q7Database* db, int id) {
  if (!db || id < 0 || id >= Q7TB_COUNT) return 0;
  uint64_t n = tableSize64(db->tables[id]);
  return n > 0xFFFFFFFFu ? 0 : uint32_t(n);
}

// Trusts the stored offset, so the database must have been linked, and a reloaded one checked
// before that.
uint8_t* Q7DB_TableData(Q7Database* db, int id) {
  if (!db || id < 0 || id >= Q7TB_COUNT) return nullptr;
  const Q7DbTable& t = db->tables[id];
  if (t.buffer == 0 || tableSize64(t) == 0) return nullptr;
  return reinterpret_cast<uint8_t*>(db) + t.buffer;
}

// The limit is the capacity and not the used count, so elements beyond `used` can be reached too.
// A table without an element size has no indexable records and gives null.
uint8_t* Q7DB_GetElement(Q7Database* db, int id, uint32_t index) {
  uint8_t* base = Q7DB_TableData(db, id);
  if (!base) return nullptr;
  const Q7DbTable& t = db->tables[id];
  if (index >= t.capacity || t.element_size == 0) return nullptr;
  return base + size_t(index) * t.element_size;
}

// The 64-bit sum keeps a large offset from wrapping: 0xFFFFFFFF with need 1 gives 0x100000000,
// which is refused, where 32 bits would give 0.
uint8_t* Q7DB_FromOffset(Q7Database* db, uint32_t offset, uint32_t need) {
  if (!db || offset == 0) return nullptr;
  uint64_t size = computeSize64(db->tables);
  if (uint64_t(offset) + need > size) return nullptr;
  return reinterpret_cast<uint8_t*>(db) + offset;
}

// Compares addresses as integers, because p may belong to some other allocation. The base itself
// also gives 0, the value for "none", so the header cannot be named by an offset.
uint32_t Q7DB_ToOffset(const Q7Database* db, const void* p) {
  if (!db || !p) return 0;
  auto base = reinterpret_cast<uintptr_t>(db), at = reinterpret_cast<uintptr_t>(p);
  if (at < base || at - base >= computeSize64(db->tables)) return 0;
  return uint32_t(at - base);
}

// The size is tested first, so a non-null answer holds the complete record.
Q7AppStatus* Q7DB_GetStatus(Q7Database* db) {
  if (!db || Q7DB_TableBytes(db, Q7TB_STATUS) < sizeof(Q7AppStatus)) return nullptr;
  return reinterpret_cast<Q7AppStatus*>(Q7DB_TableData(db, Q7TB_STATUS));
}

Q7KernelBlock* Q7DB_GetKernel(Q7Database* db) {
  if (!db || Q7DB_TableBytes(db, Q7TB_KERNEL) < sizeof(Q7KernelBlock)) return nullptr;
  return reinterpret_cast<Q7KernelBlock*>(Q7DB_TableData(db, Q7TB_KERNEL));
}

Q7ProgramRecord* Q7DB_GetProgram(Q7Database* db, uint32_t n) {
  if (n == 0) return nullptr;
  return reinterpret_cast<Q7ProgramRecord*>(Q7DB_GetElement(db, Q7TB_PROGRAMS, n));
}

// ---- image tokens --------------------------------------------------------------------------

uint32_t Q7DB_AttachImage(Q7Database* db, const Q7CodeImage* image) {
  // Generations must be seeded before the first token is made or compared; seeding later would
  // undo raised generations. Each function that uses them therefore makes this call.
  std::call_once(g_genInit, initGenerations);
  next_generation();
  uint32_t token = 0;
  if (image) {
    std::lock_guard<std::mutex> lock(g_imageLock);
    uint32_t slot = 0;
    // An image attached again, or to a second database, keeps its slot and token. The match is by
    // address of the view, not by content.
    for (uint32_t i = 1; i < kSlots && !slot; ++i)
      if (g_images[i].load() == image) slot = i;
    // A slot freed by Q7DB_ReleaseImage had its generation raised there, so tokens from its former
    // use do not match the new image.
    for (uint32_t i = 1; i < kSlots && !slot; ++i)
      if (g_images[i].load() == nullptr) slot = i;
    if (!slot) {
      // Every slot is taken: the oldest registration gives way, and its tokens go stale.
      slot = g_nextVictim;
      // From 254 it goes to 255, and from 255 back to 1, skipping the reserved slot 0.
      g_nextVictim = g_nextVictim + 1 < kSlots ? g_nextVictim + 1 : 1;
      // Raised before the new view is stored, so that a lookup with an old token fails instead of
      // finding someone else's image.
      g_gens[slot] = (g_gens[slot].load() + 1) & 0xFFFFFF;
    }
    g_images[slot] = image;
    token = tokenOf(slot);
  }
  // A null image stores token 0 and so detaches the database. Without a kernel block the token is
  // returned but kept nowhere.
  if (Q7KernelBlock* kb = Q7DB_GetKernel(db)) kb->code_image = token;
  return token;
}

// Takes no lock: it reads the slot's atomics only. The cast is needed because Q7DB_GetKernel takes
// a non-const pointer; nothing is written.
const Q7CodeImage* Q7DB_GetImage(const Q7Database* cdb) {
  Q7Database* db = const_cast<Q7Database*>(cdb);
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  if (!kb || kb->code_image == 0) return nullptr;
  std::call_once(g_genInit, initGenerations);
  uint32_t slot = kb->code_image & 0xFF;
  if (slot == 0 || tokenOf(slot) != kb->code_image) return nullptr;
  return g_images[slot].load();
}

// Call it before the view is freed. Databases keep their old token, but from then on it resolves
// to null.
void Q7DB_ReleaseImage(const Q7CodeImage* image) {
  if (!image) return;
  next_generation();
  std::call_once(g_genInit, initGenerations);
  std::lock_guard<std::mutex> lock(g_imageLock);
  for (uint32_t i = 1; i < kSlots; ++i)
    if (g_images[i].load() == image) {
      g_images[i] = nullptr;
      g_gens[i] = (g_gens[i].load() + 1) & 0xFFFFFF;
    }
}

const uint8_t* Q7DB_CodeAt(const Q7Database* db, uint32_t offset, uint32_t need) {
  return Q7Code_Bytes(Q7DB_GetImage(db), offset, need);
}

// ---- variables -----------------------------------------------------------------------------

uint8_t* Q7DB_GetStringRecord(Q7Database* db, uint32_t index) {
  if (index == 0) return nullptr;
  uint8_t* slot = Q7DB_GetElement(db, Q7TB_STRINGS, index);
  uint8_t* buf = Q7DB_TableData(db, Q7TB_STRBUF);
  if (!slot || !buf) return nullptr;
  // The slot holds an offset from the database base, not from the start of the string buffer, so
  // it is compared with both ends of that table.
  uint64_t off = rd32(slot);
  uint64_t start = db->tables[Q7TB_STRBUF].buffer;
  uint64_t end = start + Q7DB_TableBytes(db, Q7TB_STRBUF);
  // Three bytes must fit before the capacity byte may be read; only then can the full length be
  // tested. A capacity of 80 needs 83 bytes.
  if (off < start || off + 3 > end) return nullptr;
  uint8_t* rec = reinterpret_cast<uint8_t*>(db) + off;
  if (off + rec[0] + 3 > end) return nullptr;
  return rec;
}

namespace {

// Typed-table address of (type, index), never through the raw area.
void* typedPtr(Q7Database* db, int type, uint32_t index) {
  int t = Q7DB_TypeTable(type);
  if (t < 0 || index == 0) return nullptr;
  if (t == Q7TB_STRINGS) return Q7DB_GetStringRecord(db, index);
  return Q7DB_GetElement(db, t, index);
}

// With a raw area, element `index` of the 32-bit table holds a byte offset into that area,
// whatever the variable's type. The index is thus bounded by the 32-bit table even for a BOOL. The
// result may be unaligned.
void* rawPtr(Q7Database* db, int type, uint32_t index) {
  uint8_t* var = index ? Q7DB_GetElement(db, Q7TB_VAR32, index) : nullptr;
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  if (!var || !raw) return nullptr;
  uint64_t off = rd32(var), size = Q7DB_TableBytes(db, Q7TB_RAW);
  uint64_t need = Q7DB_TypeSize(type);
  // A STRING's size comes from its own first byte, so the smallest record has to fit before that
  // byte is read.
  if (type == Q7T_STRING) {
    if (off + 3 > size) return nullptr;
    need = uint64_t(raw[off]) + 3;
  }
  // A DINT at offset 100 needs a raw area of at least 104 bytes.
  if (need == 0 || off + need > size) return nullptr;
  return raw + off;
}

}  // namespace

// The raw area decides for the whole database: if it exists, a failed raw lookup gives null and
// does not fall back to the typed table.
void* Q7DB_GetVarPtr(Q7Database* db, int type, uint32_t index) {
  if (!db || Q7DB_TypeTable(type) < 0) return nullptr;
  if (Q7DB_TableBytes(db, Q7TB_RAW) != 0) return rawPtr(db, type, index);
  return typedPtr(db, type, index);
}
// These wrappers name one type of the wanted width; signed, unsigned and floating types of that
// width share table and size, so the address is the same for them.
void* Q7DB_GetVarPtr8(Q7Database* db, uint32_t index) { return Q7DB_GetVarPtr(db, Q7T_USINT, index); }
void* Q7DB_GetVarPtr16(Q7Database* db, uint32_t index) { return Q7DB_GetVarPtr(db, Q7T_UINT, index); }
void* Q7DB_GetVarPtr32(Q7Database* db, uint32_t index) { return Q7DB_GetVarPtr(db, Q7T_UDINT, index); }
void* Q7DB_GetVarPtrTime(Q7Database* db, uint32_t index) { return Q7DB_GetVarPtr(db, Q7T_TIME, index); }
void* Q7DB_GetVarPtr64(Q7Database* db, uint32_t index) { return Q7DB_GetVarPtr(db, Q7T_ULINT, index); }

// In a database with a raw area, a DINT address from here is the word that rawPtr reads as an
// offset, whereas Q7DB_GetVarPtr gives the value's place in the raw area. When the variable is not
// found, lock and size are set to 0.
void* Q7DB_GetVarPtrAndLock(Q7Database* db, int type, uint32_t index, int* lock,
                            uint32_t* size) {
  void* p = db ? typedPtr(db, type, index) : nullptr;
  if (lock) {
    uint8_t* l = p ? Q7DB_GetElement(db, Q7TB_LOCKS, index) : nullptr;
    *lock = l && (*l & Q7DB_TypeLockBit(type)) ? 1 : 0;
  }
  if (size) {
    if (!p) *size = 0;
    else if (type == Q7T_STRING) *size = uint32_t(static_cast<uint8_t*>(p)[0]) + 3;
    else *size = Q7DB_TypeSize(type);
  }
  return p;
}

// ---- error queue ---------------------------------------------------------------------------

void Q7DB_PushError(Q7Database* db, uint16_t code, uint16_t argument, uint32_t value) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  auto* q = reinterpret_cast<Q7ErrorEntry*>(Q7DB_TableData(db, Q7TB_ERRORS));
  if (!st || !q || Q7DB_TableBytes(db, Q7TB_ERRORS) < Q7DB_ERRORQ_ENTRIES * 8) return;
  if (st->error_count >= Q7DB_ERRORQ_ENTRIES) return;  // full: the new error is dropped
  // error_count is both the fill level and the next free entry. Push and pop take no lock, so
  // callers must keep them from overlapping.
  q[st->error_count] = Q7ErrorEntry{code, argument, value};
  ++st->error_count;
  // The flag mirrors a non-empty queue; Q7DB_PopError clears it with the last entry.
  st->flags |= Q7ST_ERROR;
}

// Takes the oldest entry. The outputs are cleared first, so they read 0 when the answer is 0.
int Q7DB_PopError(Q7Database* db, uint16_t* code, uint16_t* argument, uint32_t* value) {
  if (code) *code = 0;
  if (argument) *argument = 0;
  if (value) *value = 0;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  auto* q = reinterpret_cast<Q7ErrorEntry*>(Q7DB_TableData(db, Q7TB_ERRORS));
  if (!st || !q || Q7DB_TableBytes(db, Q7TB_ERRORS) < Q7DB_ERRORQ_ENTRIES * 8) return 0;
  if (st->error_count == 0) return 0;
  // A count above 16, which a reloaded database could carry, is cut to 16 so that the move below
  // stays inside the table.
  uint16_t n = st->error_count > Q7DB_ERRORQ_ENTRIES ? uint16_t(Q7DB_ERRORQ_ENTRIES) : st->error_count;
  if (code) *code = q[0].code;
  if (argument) *argument = q[0].argument;
  if (value) *value = q[0].value;
  // With three entries, 1 and 2 move to 0 and 1, entry 2 is cleared and the count becomes 2. With
  // one entry nothing moves.
  std::memmove(q, q + 1, size_t(n - 1) * sizeof(Q7ErrorEntry));
  q[n - 1] = Q7ErrorEntry{};
  st->error_count = uint16_t(n - 1);
  if (st->error_count == 0) st->flags &= uint16_t(~Q7ST_ERROR);
  return 1;
}

int Q7DB_PopSystemError(uint16_t* code) {
  // The driver's system error queue: nothing in the system fills it.
  if (code) *code = 0;
  return 0;
}

// ---- missing names, pause, task lists ------------------------------------------------------

void Q7DB_AddMissingName(Q7Database* db, const char* name) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || !name) return;
  // missing_count is the next free index, so the element lookup doubles as the test for a full
  // table.
  uint8_t* e = Q7DB_GetElement(db, Q7TB_MISSING, st->missing_count);
  if (!e) return;  // full: further names are dropped
  char* out = reinterpret_cast<char*>(e);
  std::memset(out, 0, Q7DB_MISSING_SIZE);
  size_t n = strnlen(name, 64);
  // Up to 15 characters leave the last byte of the cleared entry as the terminating NUL.
  if (n <= 15) {
    std::memcpy(out, name, n);
  } else {
    // Thirteen characters, two dots and the NUL fill the 16 bytes: "TemperatureSensor1" is stored
    // as "TemperatureSe..".
    std::memcpy(out, name, 13);
    out[13] = '.';
    out[14] = '.';
  }
  ++st->missing_count;
}

const char* Q7DB_GetMissingName(Q7Database* db, int i) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st || i < 0 || i >= st->missing_count) return nullptr;
  // The lookup also limits i to the table's 16 entries if the stored count is larger.
  uint8_t* e = Q7DB_GetElement(db, Q7TB_MISSING, uint32_t(i));
  if (!e) return nullptr;
  e[Q7DB_MISSING_SIZE - 1] = 0;  // a tampered "\q7.hot" cannot make it run on
  return reinterpret_cast<const char*>(e);
}

// Changes the running bit alone; the stopped and step bits keep their state.
void Q7VM_SetPaused(Q7Database* db, int pause) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  if (pause) st->flags &= uint16_t(~Q7ST_RUNNING);
  else st->flags |= Q7ST_RUNNING;
}

// Answers 0 when found and 1 otherwise. Test the answer and not `number`, because 0 there is also
// the cyclic list's entry.
int Q7VM_FindTaskList(Q7Database* db, const char* name, int* number) {
  if (number) *number = 0;
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_TASKS);
  const Q7CodeImage* im = Q7DB_GetImage(db);
  if (!t || !im || !name) return 1;
  // Entry 0 is the cyclic list and is never looked up by name.
  for (uint32_t i = 1; i < t->used && i < t->capacity; ++i) {
    auto* e = reinterpret_cast<Q7TaskEntry*>(Q7DB_GetElement(db, Q7TB_TASKS, i));
    if (!e || e->name == 0 || e->name >= im->size) continue;
    const char* s = reinterpret_cast<const char*>(im->bytes + e->name);
    size_t room = im->size - e->name;
    size_t len = strnlen(s, room);
    // Without a NUL before the image ends, strnlen gives `room` and strcmp is not run. In an image
    // of 1000 bytes, a name at 990 must end within 10 bytes.
    if (len < room && std::strcmp(s, name) == 0) {
      if (number) *number = int(i);
      return 0;
    }
  }
  return 1;
}

Q7Database* Q7DB_GetBase(Q7Database* db) { return db; }

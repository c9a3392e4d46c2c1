// Routines behind the lock, running-TIME and raw-segment instructions, and the raw-segment
// instructions themselves.
#include "core/vm/q7_interp_impl.h"
#include "core/vm/q7_interp_vars.h"
#include "core/vm/q7_str.h"

// ---- locks ---------------------------------------------------------------------------------

namespace {
void q7_count_lock(Q7AppStatus* st) {
  st->lock_count++;
  st->flags |= Q7ST_LOCKED;
}
void q7_count_unlock(Q7AppStatus* st) {
  if (st->lock_count == 0) return;
  if (--st->lock_count == 0) st->flags = uint16_t(st->flags & ~Q7ST_LOCKED);
}
}  // namespace

void Q7VM_LockVar(Q7Database* db, uint16_t index, uint8_t bit) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  if (index != 0) {
    uint8_t* l = Q7DB_GetElement(db, Q7TB_LOCKS, index);
    if (!l || (*l & bit)) return;
    *l = uint8_t(*l | bit);
  }
  q7_count_lock(st);
}

void Q7VM_UnlockVar(Q7Database* db, uint16_t index, uint8_t bit) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  if (index != 0) {
    uint8_t* l = Q7DB_GetElement(db, Q7TB_LOCKS, index);
    if (!l || !(*l & bit)) return;
    *l = uint8_t(*l & ~bit);
  }
  q7_count_unlock(st);
}

void Q7VM_UnlockAll(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return;
  if (uint8_t* l = Q7DB_TableData(db, Q7TB_LOCKS)) {
    const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_LOCKS);
    uint32_t n = t->capacity < Q7DB_TableBytes(db, Q7TB_LOCKS) ? t->capacity
                                                               : Q7DB_TableBytes(db, Q7TB_LOCKS);
    std::memset(l, 0, n);
  }
  st->lock_count = 0;
  st->flags = uint16_t(st->flags & ~Q7ST_LOCKED);
}

// ---- running TIME values -------------------------------------------------------------------

namespace {
// The timer table, with its element count bounded by the bytes it has.
Q7ActiveTimer* q7_timers(Q7Database* db, Q7DbTable** desc, uint32_t* capacity) {
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_TIMERS);
  uint8_t* p = Q7DB_TableData(db, Q7TB_TIMERS);
  if (!t || !p) return nullptr;
  uint32_t n = t->capacity;
  uint32_t fit = Q7DB_TableBytes(db, Q7TB_TIMERS) / sizeof(Q7ActiveTimer);
  *capacity = n < fit ? n : fit;
  if (t->used > *capacity) t->used = uint16_t(*capacity);
  *desc = t;
  return reinterpret_cast<Q7ActiveTimer*>(p);
}
}  // namespace

void Q7VM_TimerStart(Q7Database* db, uint32_t* value) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7DbTable* t;
  uint32_t cap;
  Q7ActiveTimer* list = q7_timers(db, &t, &cap);
  if (!st || !list || !value) return;
  uint32_t off = Q7DB_ToOffset(db, value);
  if (off == 0 || !Q7DB_FromOffset(db, off, 4)) return;
  for (uint32_t i = 0; i < t->used; ++i)
    if (list[i].value == off) return;
  if (cap == 0 || t->used >= cap - 1) return;  // full: the value stays still
  list[t->used] = {off, st->cycle_tick};
  t->used++;
}

void Q7VM_TimerStop(Q7Database* db, uint32_t* value) {
  Q7DbTable* t;
  uint32_t cap;
  Q7ActiveTimer* list = q7_timers(db, &t, &cap);
  if (!list || !value) return;
  uint32_t off = Q7DB_ToOffset(db, value);
  for (uint32_t i = 0; i < t->used; ++i) {
    if (list[i].value != off) continue;
    for (uint32_t j = i + 1; j < t->used; ++j) list[j - 1] = list[j];
    t->used--;
    list[t->used] = {0, 0};
    return;
  }
}

void Q7VM_AdvanceTimers(Q7Database* db) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7DbTable* t;
  uint32_t cap;
  Q7ActiveTimer* list = q7_timers(db, &t, &cap);
  // No TIME value running: nothing to size or walk.
  if (!st || !list || t->used == 0) return;
  uint32_t tick = st->cycle_tick;
  // The block's size once per cycle, not once per running value.
  uint64_t size = Q7DB_GetSize(db);
  for (uint32_t i = 0; i < t->used; ++i) {
    Q7ActiveTimer& e = list[i];
    if (e.value == 0 || uint64_t(e.value) + 4 > size || e.stamp == tick) continue;
    uint8_t* p = reinterpret_cast<uint8_t*>(db) + e.value;
    uint32_t v = q7ld<uint32_t>(p);
    uint32_t step = tick - e.stamp;  // unsigned first, then reduced to a day
    v = uint32_t((uint64_t(v) + step % 86400000u) % 86400000u);
    q7st<uint32_t>(p, v);
    e.stamp = tick;
  }
}

// ---- raw segment ---------------------------------------------------------------------------

namespace {
struct Q7RawView {
  uint8_t* seg;
  uint32_t size;
};
Q7RawView q7_raw(Q7Database* db) {
  uint8_t* p = Q7DB_TableData(db, Q7TB_RAW);
  return {p, p ? Q7DB_TableBytes(db, Q7TB_RAW) : 0};
}
// Raw byte offset held by DINT variable v, checked to leave `need` bytes; -1 when not.
int64_t q7_raw_offset(Q7Database* db, const Q7RawView& raw, uint16_t v, uint64_t need) {
  void* p = Q7DB_GetVarPtrAndLock(db, Q7T_DINT, v, nullptr, nullptr);
  if (!p || !raw.seg) return -1;
  int32_t off = q7ld<int32_t>(static_cast<uint8_t*>(p));
  if (off < 0 || uint64_t(off) + need > raw.size) return -1;
  return off;
}
// Width of a raw access by type code (0: the instruction does nothing, but for STRING).
uint32_t q7_raw_width(uint16_t type) {
  switch (type) {
    case Q7T_BOOL: return 1;  // every 8-bit variable
    case Q7T_DINT: return 4;  // every 32-bit variable
    case Q7T_TIME: return 4;
    case Q7T_INT: return 2;   // every 16-bit variable
    case Q7T_LINT: return 8;  // every 64-bit variable
    default: return 0;
  }
}
// The type whose table holds the access's variable: its own for the widths above, else
// STRING.
int q7_raw_table_type(uint16_t type) {
  return q7_raw_width(type) != 0 ? int(type) : int(Q7T_STRING);
}
// The Q7String record at a raw offset, checked to lie wholly in the segment.
Q7String* q7_raw_string(const Q7RawView& raw, int64_t off) {
  if (off < 0 || uint64_t(off) + 3 > raw.size) return nullptr;
  if (uint64_t(off) + 3 + raw.seg[off] > raw.size) return nullptr;
  Q7String* s = reinterpret_cast<Q7String*>(raw.seg + off);
  return s->length <= s->capacity ? s : nullptr;
}
}  // namespace

int Q7VM_RawLoad(Q7Database* db, uint16_t type, uint16_t index, uint16_t offsetVar) {
  Q7RawView raw = q7_raw(db);
  uint32_t w = q7_raw_width(type);
  if (w == 0 && type != Q7T_STRING) return 0;
  int lock = 0;
  void* d = Q7DB_GetVarPtrAndLock(db, q7_raw_table_type(type), index, &lock, nullptr);
  if (!d) return 1;
  if (type == Q7T_STRING) {
    Q7String* s = q7_raw_string(raw, q7_raw_offset(db, raw, offsetVar, 3));
    if (!s) return 1;
    if (!lock) Q7Str_SetCounted(db, index, &s->length);
    return 0;
  }
  int64_t off = q7_raw_offset(db, raw, offsetVar, w);
  if (off < 0) return 1;
  if (!lock) std::memcpy(d, raw.seg + off, w);
  return 0;
}

int Q7VM_RawStore(Q7Database* db, uint16_t type, uint16_t index, uint16_t offsetVar) {
  Q7RawView raw = q7_raw(db);
  uint32_t w = q7_raw_width(type);
  if (w == 0 && type != Q7T_STRING) return 0;
  void* a = Q7DB_GetVarPtrAndLock(db, q7_raw_table_type(type), index, nullptr, nullptr);
  if (!a) return 1;
  if (type == Q7T_STRING) {
    Q7String* s = q7_raw_string(raw, q7_raw_offset(db, raw, offsetVar, 3));
    if (!s) return 1;
    Q7Str_CopyBuffer(s, static_cast<const Q7String*>(a));
    return 0;
  }
  int64_t off = q7_raw_offset(db, raw, offsetVar, w);
  if (off < 0) return 1;
  std::memcpy(raw.seg + off, a, w);
  return 0;
}

int Q7VM_RawCopy(Q7Database* db, uint16_t dstVar, uint16_t srcVar, uint16_t countVar) {
  Q7RawView raw = q7_raw(db);
  void* c = Q7DB_GetVarPtrAndLock(db, Q7T_DINT, countVar, nullptr, nullptr);
  if (!c) return 1;
  int32_t n = q7ld<int32_t>(static_cast<uint8_t*>(c));
  if (n <= 0) return n == 0 ? 0 : 1;
  int64_t to = q7_raw_offset(db, raw, dstVar, uint32_t(n));
  int64_t from = q7_raw_offset(db, raw, srcVar, uint32_t(n));
  if (to < 0 || from < 0) return 1;
  std::memmove(raw.seg + to, raw.seg + from, uint32_t(n));
  return 0;
}

// ---- raw-segment instructions --------------------------------------------------------------

Q7_OP(q7op_raw_load) {
  if (Q7VM_RawLoad(vm.db, q7w(pc), q7w(pc + 1), q7w(pc + 2))) return q7vm_bad(vm, pc);
  return pc + 3;
}

Q7_OP(q7op_raw_store) {
  if (Q7VM_RawStore(vm.db, q7w(pc), q7w(pc + 1), q7w(pc + 2))) return q7vm_bad(vm, pc);
  return pc + 3;
}

Q7_OP(q7op_raw_address) {
  vm.raw = int32_t(q7w32(pc));
  return pc + 2;
}

Q7_OP(q7op_raw_copy) {
  if (Q7VM_RawCopy(vm.db, q7w(pc), q7w(pc + 1), q7w(pc + 2))) return q7vm_bad(vm, pc);
  return pc + 3;
}

// Addresses handed to application code are database offsets (the driver is 64-bit); the C
// functions and blocks that take such values turn them back with Q7DB_FromOffset.
Q7_OP(q7op_raw_pointer) {
  uint16_t d = q7w(pc), v = q7w(pc + 1);
  if (d >= vm.n32 || v >= vm.n32) return q7vm_bad(vm, pc);
  uint32_t base = vm.rawSeg ? Q7DB_ToOffset(vm.db, vm.rawSeg) : 0;
  q7st<uint32_t>(vm.v32 + 4u * d, base + q7ld<uint32_t>(vm.v32 + 4u * v));
  return pc + 2;
}

Q7_OP(q7op_address_of) {
  uint16_t d = q7w(pc), t = q7w(pc + 1), base = q7w(pc + 2), v = q7w(pc + 3);
  if (d >= vm.n32 || v >= vm.n32) return q7vm_bad(vm, pc);
  int64_t e = int64_t(base) + q7ld<int32_t>(vm.v32 + 4u * v);
  void* p = (e >= 0 && e <= 0xFFFF)
                ? Q7DB_GetVarPtrAndLock(vm.db, t, uint32_t(e), nullptr, nullptr)
                : nullptr;
  q7st<uint32_t>(vm.v32 + 4u * d, p ? Q7DB_ToOffset(vm.db, p) : 0);
  return pc + 4;
}

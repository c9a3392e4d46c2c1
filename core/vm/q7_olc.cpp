// On-line-change checks: the new image against the running database, table by table.
#include "core/vm/q7_olc.h"

#include <cstring>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "core/vm/q7_str.h"

namespace {

constexpr int kVarTable[Q7CG_COUNT] = {Q7TB_VAR8, Q7TB_VAR16, Q7TB_VAR32,
                                       Q7TB_VAR64, Q7TB_TIME, Q7TB_STRINGS};

// Capacity of STRING `index` (1-based) in the image's string-capacity list; 0 when the list
// ends before it or lies outside the image.
uint8_t imageStringCapacity(const Q7CodeImage* im, uint32_t index) {
  uint32_t initial = Q7Code_HeaderWord(im, Q7CH_INITIAL);
  uint32_t list = 0;
  if (initial == 0 || index == 0 || !Q7Code_Read32(im, uint64_t(initial) + 24, &list) ||
      list == 0)
    return 0;
  for (uint32_t i = 1; i <= index; ++i) {
    uint8_t cap = 0;
    if (!Q7Code_Read8(im, uint64_t(list) + (i - 1), &cap) || cap == 0) return 0;
    if (i == index) return cap;
  }
  return 0;
}

// Byte position in table 18 behind the strings 1 .. first - 1 (the existing ones), read from
// their pointers; false when one of them does not lie inside the buffer.
bool endOfExistingStrings(Q7Database* db, uint32_t first, uint64_t* end) {
  uint64_t base = db->tables[Q7TB_STRBUF].buffer;
  *end = 0;
  for (uint32_t i = 1; i < first; ++i) {
    uint8_t* rec = Q7DB_GetStringRecord(db, i);
    if (!rec) return false;
    uint64_t stop = uint64_t(Q7DB_ToOffset(db, rec)) - base + Q7Str_RecordSize(rec[0]);
    if (stop > *end) *end = stop;
  }
  return true;
}

// The two comparisons every variable table goes through; 0 or the error.
int checkVarTable(const Q7CodeImage* im, Q7Database* db, int g, Q7CodeCounts* c) {
  const Q7DbTable& t = db->tables[kVarTable[g]];
  uint16_t capacity_error = uint16_t(Q7OLC_VAR8_CAPACITY + g);
  if (!Q7Code_GetCounts(im, Q7CodeGroup(g), c) || c->capacity != t.capacity)
    return capacity_error;
  // Kept or used indexes beyond the highest one would move the table past its end.
  if (c->used > c->capacity || c->first_uninit > c->capacity) return capacity_error;
  if (c->first_uninit < t.first_uninit) return Q7OLC_VAR8_KEPT + g;
  return 0;
}

// STRING extras: the buffer has room for the new strings behind the existing ones (62) and
// every existing string keeps its capacity (63).
int checkStrings(const Q7CodeImage* im, Q7Database* db, const Q7CodeCounts& c) {
  const Q7DbTable& t = db->tables[Q7TB_STRINGS];
  uint64_t bytes = Q7DB_TableBytes(db, Q7TB_STRBUF);
  if (bytes < Q7Code_GetStringBufMin(im)) return Q7OLC_STRBUF_SIZE;
  for (uint32_t i = 1; i < t.first_uninit; ++i) {
    uint8_t* rec = Q7DB_GetStringRecord(db, i);
    if (!rec || rec[0] != imageStringCapacity(im, i)) return Q7OLC_STRING_LENGTH;
  }
  // The apply step places strings old F .. U - 1 behind the existing ones: they must fit.
  uint64_t end = 0;
  if (!endOfExistingStrings(db, t.first_uninit, &end)) return Q7OLC_STRING_LENGTH;
  for (uint32_t i = t.first_uninit; i < c.used; ++i) {
    uint8_t cap = imageStringCapacity(im, i);
    if (cap == 0) break;  // the list ends: no record for this index
    end += Q7Str_RecordSize(cap);
  }
  return end > bytes ? Q7OLC_STRBUF_SIZE : 0;
}

// Apply step of a fixed-size table: clears F .. K, F = K + 1, used = U + 1.
void applyVarTable(Q7Database* db, int g, const Q7CodeCounts& c) {
  Q7DbTable& t = db->tables[kVarTable[g]];
  for (uint32_t i = t.first_uninit; i < c.first_uninit; ++i)
    if (uint8_t* p = Q7DB_GetElement(db, kVarTable[g], i)) std::memset(p, 0, t.element_size);
  t.first_uninit = uint16_t(c.first_uninit);
  t.used = uint16_t(c.used);
}

// Apply step of the STRING table: every string from the old F to U gets the next place in
// the buffer, empty, with the image's capacity. 0 or 62 when one does not fit.
int applyStrings(const Q7CodeImage* im, Q7Database* db, const Q7CodeCounts& c) {
  Q7DbTable& t = db->tables[Q7TB_STRINGS];
  uint8_t* buf = Q7DB_TableData(db, Q7TB_STRBUF);
  uint64_t bytes = Q7DB_TableBytes(db, Q7TB_STRBUF);
  uint64_t pos = 0;
  if (!endOfExistingStrings(db, t.first_uninit, &pos)) return Q7OLC_STRING_LENGTH;
  uint32_t old_first = t.first_uninit;
  t.first_uninit = uint16_t(c.first_uninit);
  t.used = uint16_t(c.used);
  for (uint32_t i = old_first; i < c.used; ++i) {
    uint8_t cap = imageStringCapacity(im, i);
    uint8_t* slot = Q7DB_GetElement(db, Q7TB_STRINGS, i);
    if (cap == 0 || !slot) break;
    if (!buf || pos + Q7Str_RecordSize(cap) > bytes) return Q7OLC_STRBUF_SIZE;
    Q7Str_InitRecord(reinterpret_cast<Q7String*>(buf + pos), cap);
    uint32_t off = uint32_t(db->tables[Q7TB_STRBUF].buffer + pos);
    std::memcpy(slot, &off, sizeof off);
    pos += Q7Str_RecordSize(cap);
  }
  return 0;
}

int checkInstances(const Q7CodeImage* im, Q7Database* db) {
  const Q7DbTable& t = db->tables[Q7TB_FBINSTANCES];
  if (Q7Code_GetInstanceCapacity(im) != t.capacity) return Q7OLC_INSTANCE_CAPACITY;
  if (uint32_t(Q7Code_GetInstanceKept(im)) + 1 < t.used) return Q7OLC_INSTANCE_KEPT;
  uint64_t have = Q7DB_TableBytes(db, Q7TB_INSTDATA);
  if (have < Q7Code_GetInstanceMinData(im) || have < Q7DB_HookLayoutSizes(im).instance_data)
    return Q7OLC_INSTDATA_SIZE;
  uint32_t count = Q7Fb_InstanceCount(db);
  for (uint32_t i = 1; i <= count; ++i) {
    uint16_t builtin = 0, number = 0;
    uint32_t parameter = 0;
    const Q7FbInstance* e = Q7Fb_GetInstance(db, i);
    if (!e || !Q7Code_GetInstance(im, i, &builtin, &number, &parameter) ||
        parameter != e->parameter)
      return Q7OLC_INSTANCE_PARAM;
  }
  return 0;
}

int checkPrograms(const Q7CodeImage* im, Q7Database* db) {
  const Q7DbTable& t = db->tables[Q7TB_PROGRAMS];
  uint32_t records = Q7Code_GetProgramRecordCount(im);
  for (uint32_t i = 1; i < t.capacity && i <= records; ++i) {
    const Q7ProgramRecord* p = Q7DB_GetProgram(db, i);
    Q7CodeProgram rec{};
    if (!p || i >= t.used || (p->kind != 1 && p->kind != 2)) continue;
    if (!Q7Code_GetProgram(im, i, &rec) || rec.kind != p->kind) return Q7OLC_PROGRAM_KIND;
  }
  uint32_t entries = t.capacity ? t.capacity - 1u : 0u;
  return records > entries ? Q7OLC_PROGRAM_COUNT : 0;
}

}  // namespace

int Q7VM_CheckTables(const Q7CodeImage* image, Q7Database* db, int apply, uint16_t* code) {
  int rc = 0;
  if (!image || !db) rc = Q7E_GENERIC;
  for (int g = 0; rc == 0 && g < Q7CG_COUNT; ++g) {
    Q7CodeCounts c{};
    rc = checkVarTable(image, db, g, &c);
    if (rc == 0 && g == Q7CG_STRING) rc = checkStrings(image, db, c);
    if (rc != 0 || !apply) continue;
    if (g == Q7CG_STRING) rc = applyStrings(image, db, c);
    else applyVarTable(db, g, c);
  }
  if (rc == 0 && !apply) rc = checkInstances(image, db);
  if (rc == 0 && !apply && Q7Code_GetCFuncCapacity(image) != db->tables[Q7TB_CFUNCS].capacity)
    rc = Q7OLC_CFUNC_CAPACITY;
  if (rc == 0 && !apply) rc = checkPrograms(image, db);
  if (code) *code = uint16_t(rc);
  return rc == 0 ? 1 : 0;
}

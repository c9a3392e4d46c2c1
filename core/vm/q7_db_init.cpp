// Initial values, STRING layout and raw data: the image's value sections written into the
// database. Every list is walked with bounded reads; a record that names an index outside
// its table is passed over (the count check has bounded the used indexes already).
#include <cstring>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_init.h"
#include "core/vm/q7_str.h"

namespace {

constexpr uint32_t kInitialSize = 44;

uint32_t initialList(const Q7CodeImage* im, uint32_t slot) {
  uint32_t iv = Q7Code_HeaderWord(im, Q7CH_INITIAL);
  uint32_t off = 0;
  if (iv == 0 || !Q7Code_Bytes(im, iv, kInitialSize)) return 0;
  Q7Code_Read32(im, uint64_t(iv) + slot, &off);
  return off;
}

struct FixedList {
  int table;
  uint32_t record;       // record size
  uint32_t value_off;    // offset of the value inside the record
  uint32_t value_size;   // bytes copied
};

constexpr FixedList kLists[5] = {
    {Q7TB_VAR8, 4, 2, 1},  {Q7TB_VAR16, 4, 2, 2}, {Q7TB_VAR32, 8, 4, 4},
    {Q7TB_VAR64, 12, 4, 8}, {Q7TB_TIME, 8, 4, 4},
};

}  // namespace

int Q7Code_LoadInitialValues(const Q7CodeImage* im, Q7Database* db, Q7CodeGroup g,
                             uint32_t first_index) {
  if (!db || g < 0 || g >= Q7CG_COUNT) return Q7E_GENERIC;
  uint32_t list = initialList(im, uint32_t(g) * 4);
  if (list == 0) return 0;
  if (first_index == 0) first_index = 1;

  if (g == Q7CG_STRING) {
    const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_STRINGS);
    for (uint64_t p = list;;) {
      uint16_t index = 0;
      uint8_t n = 0;
      if (!Q7Code_Read16(im, p, &index)) return Q7E_GENERIC;
      if (index == 0) return 0;
      if (!Q7Code_Read8(im, p + 2, &n)) return Q7E_GENERIC;
      uint64_t len = (4 + uint64_t(n) + 1) & ~uint64_t(1);
      // The length byte and the characters behind it form a counted text.
      const uint8_t* counted = Q7Code_Bytes(im, p + 2, 1 + uint64_t(n));
      if (!counted || !Q7Code_Bytes(im, p, len)) return Q7E_GENERIC;
      if (index >= first_index && index < t->used) Q7Str_SetCounted(db, index, counted);
      p += len;
    }
  }

  const FixedList& f = kLists[g];
  const Q7DbTable* t = Q7DB_GetTable(db, f.table);
  for (uint64_t p = list;; p += f.record) {
    uint16_t index = 0;
    if (!Q7Code_Read16(im, p, &index)) return Q7E_GENERIC;
    if (index == 0) return 0;
    // The value may lie unaligned in the image: copied byte-wise, little-endian as stored.
    const uint8_t* value = Q7Code_Bytes(im, p + f.value_off, f.value_size);
    if (!value || !Q7Code_Bytes(im, p, f.record)) return Q7E_GENERIC;
    if (index < first_index || index >= t->used) continue;
    uint8_t* dst = Q7DB_GetElement(db, f.table, index);
    if (dst) std::memcpy(dst, value, f.value_size);
  }
}

int Q7Code_LayoutStrings(const Q7CodeImage* im, Q7Database* db) {
  const Q7DbTable* ptrs = Q7DB_GetTable(db, Q7TB_STRINGS);
  if (!ptrs) return Q7E_STRING_TABLE;
  uint32_t list = initialList(im, 24);
  if (list == 0) return 0;
  uint8_t* buf = Q7DB_TableData(db, Q7TB_STRBUF);
  uint64_t start = db->tables[Q7TB_STRBUF].buffer;
  uint64_t size = Q7DB_TableBytes(db, Q7TB_STRBUF);
  uint64_t pos = 0;
  for (uint32_t i = 1; i < ptrs->capacity; ++i) {
    uint8_t cap = 0;
    if (!Q7Code_Read8(im, uint64_t(list) + (i - 1), &cap)) return Q7E_GENERIC;
    if (cap == 0) break;
    if (!buf || pos + cap + 3 > size) return Q7E_STRING_TABLE;
    uint8_t* slot = Q7DB_GetElement(db, Q7TB_STRINGS, i);
    uint32_t off = uint32_t(start + pos);
    uint32_t old = 0;
    std::memcpy(&old, slot, 4);
    auto* rec = reinterpret_cast<Q7String*>(buf + pos);
    // A record already at this place with this capacity is a live value (relink): keep it.
    bool keep = old == off && rec->capacity == cap && rec->length <= cap;
    if (keep) Q7Str_Text(rec)[rec->length] = 0;
    else Q7Str_InitRecord(rec, cap);
    std::memcpy(slot, &off, 4);
    pos += uint64_t(cap) + 3;
  }
  return 0;
}

int Q7Code_ApplyRawData(const Q7CodeImage* im, Q7Database* db, uint32_t lower_bound) {
  uint32_t seg = Q7Code_GetDirWord(im, 9, 7);
  if (seg == 0 || !Q7Code_Bytes(im, seg, 8)) return 0;
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  uint64_t size = Q7DB_TableBytes(db, Q7TB_RAW);
  for (uint64_t p = uint64_t(seg) + 8;;) {
    uint8_t n = 0;
    uint32_t off = 0;
    if (!Q7Code_Read8(im, p, &n)) return Q7E_GENERIC;
    if (n == 0) return 0;
    const uint8_t* data = Q7Code_Bytes(im, p + 5, n);
    if (!Q7Code_Read32(im, p + 1, &off) || !data) return Q7E_GENERIC;
    if (off >= lower_bound) {
      // A record that would leave the area is refused, never written in part.
      if (!raw || uint64_t(off) + n > size) return Q7E_GENERIC;
      std::memcpy(raw + off, data, n);
    }
    p += 5 + uint64_t(n);
  }
}

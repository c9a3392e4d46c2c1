/*
 * Proves that an application array lies whole in its table by comparing the address of its last
 * element with the one computed from the first, and writes text into STRING records cut to their
 * capacity.
 */
#include "fblib/fb_args.h"

namespace fb {

bool array(Q7Database* db, int type, uint32_t first, uint32_t count, Array* out) {
  *out = Array{};
  if (!db || count == 0 || count > 0xFFFF) return false;
  uint8_t* p;
  uint32_t size;
  if (type == Q7T_STRING) {
    p = Q7DB_GetStringRecord(db, first);
    if (!p) return false;
    size = Q7Str_RecordSize(p[0]);
    const uint8_t* last = Q7DB_GetStringRecord(db, first + count - 1);
    if (last != p + uint64_t(count - 1) * size) return false;
    for (uint32_t k = 1; k < count; ++k)  // one capacity for all, or the records overlap
      if (p[uint64_t(k) * size] != p[0]) return false;
  } else {
    size = Q7DB_TypeSize(type);
    if (size == 0) return false;
    p = static_cast<uint8_t*>(Q7DB_GetVarPtr(db, type, first));
    if (!p) return false;
    const uint8_t* last = static_cast<uint8_t*>(Q7DB_GetVarPtr(db, type, first + count - 1));
    if (last != p + uint64_t(count - 1) * size) return false;
  }
  *out = Array{p, count, size, type};
  return true;
}

void set_chars(Q7String* s, const char* chars, uint32_t n) {
  if (!s) return;
  if (n > s->capacity) n = s->capacity;
  char* text = Q7Str_Text(s);
  // memmove, as the characters may come from the same record; the terminator written below needs
  // one byte beyond the capacity.
  if (n) std::memmove(text, chars, n);
  s->length = uint8_t(n);
  text[n] = 0;
}

}  // namespace fb

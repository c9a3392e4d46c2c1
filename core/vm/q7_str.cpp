// STRING primitives: every store is cut to the receiving capacity and ends with a NUL.
#include "core/vm/q7_str.h"

#include <cstring>

#include "core/os/q7_crc.h"
#include "core/vm/q7_database.h"

namespace {

// Current length as far as the record can hold it: a damaged length byte (a reloaded
// database) must never make a reader run past the record.
inline uint32_t Len(const Q7String* s) { return s->length <= s->capacity ? s->length : s->capacity; }

// Negative counts and positions become 0, so callers can use the result directly as an offset or a
// length.
inline uint32_t Clamp(int64_t v, uint32_t hi) {
  if (v < 0) return 0;
  return uint32_t(v) > hi ? hi : uint32_t(v);
}

// Working text for the string functions; the record is read once into it and the result
// stored once, so a result variable may be one of the inputs.
struct Text {
  // Never above 255, because Load takes it from Len; bytes of c from n onward are unset and must
  // not be read.
  uint32_t n = 0;
  uint8_t c[256];
};

// An index that names no record loads as the empty text, so callers need no null check of their
// own.
void Load(Q7Database* db, uint32_t i, Text* t) {
  const Q7String* s = Q7Str_GetRecord(db, i);
  t->n = s ? Len(s) : 0;
  if (t->n) std::memcpy(t->c, Q7Str_Text(s), t->n);
}

// n must already be 255 or less: Q7Str_CopyChars keeps only its low 8 bits, so 256 would store an
// empty text.
void Store(Q7Database* db, uint32_t i, const uint8_t* chars, uint32_t n) {
  Q7String* s = Q7Str_GetRecord(db, i);
  if (s) Q7Str_CopyChars(s, reinterpret_cast<const char*>(chars), n);
}

inline int HexDigit(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

// Only the header and the first character are written; older characters stay behind the NUL, out
// of reach because length is 0.
void Q7Str_InitRecord(Q7String* record, uint8_t capacity) {
  record->capacity = capacity;
  record->length = 0;
  Q7Str_Text(record)[0] = 0;
}

Q7String* Q7Str_GetRecord(Q7Database* db, uint32_t i) {
  if (!db) return nullptr;
  return reinterpret_cast<Q7String*>(Q7DB_GetStringRecord(db, i));
}

// Null chars empties the record. The count is reduced modulo 256 first and cut to the capacity
// second: 300 becomes 44, and a capacity of 20 then leaves 20.
int Q7Str_CopyChars(Q7String* record, const char* chars, uint32_t n) {
  if (!record) return 0;
  n = chars ? n & 0xFF : 0;
  if (n > record->capacity) n = record->capacity;
  char* text = Q7Str_Text(record);
  // memmove, since Q7Str_CopyBuffer may pass a source that overlaps this record.
  if (n) std::memmove(text, chars, n);
  record->length = uint8_t(n);
  text[n] = 0;
  return 0;
}

// A null counted text leaves the variable as it was, unlike null chars in Q7Str_CopyChars, which
// empties it.
int Q7Str_SetCounted(Q7Database* db, uint32_t i, const uint8_t* counted) {
  Q7String* s = Q7Str_GetRecord(db, i);
  if (s && counted) Q7Str_CopyChars(s, reinterpret_cast<const char*>(counted + 1), counted[0]);
  return 0;
}

int Q7Str_CopyBuffer(Q7String* dst, const Q7String* src) {
  if (!dst || !src) return 0;
  return Q7Str_CopyChars(dst, Q7Str_Text(src), Len(src));
}

// Each character takes a whole code word, so the text is narrowed word by word and cannot be
// copied as one block. A count word of 0x0103 gives 3 characters, as only its low 8 bits count.
void Q7Str_LiteralToBuffer(Q7String* record, const uint16_t* literal) {
  if (!record || !literal) return;
  uint16_t count;
  std::memcpy(&count, literal, 2);
  uint32_t n = count & 0xFFu;
  if (n > record->capacity) n = record->capacity;
  char* text = Q7Str_Text(record);
  for (uint32_t k = 0; k < n; ++k) {
    uint16_t w;
    std::memcpy(&w, literal + 1 + k, 2);
    text[k] = char(w & 0xFF);
  }
  record->length = uint8_t(n);
  text[n] = 0;
}

void Q7Str_SetLiteral(Q7Database* db, uint32_t i, const uint16_t* literal) {
  Q7Str_LiteralToBuffer(Q7Str_GetRecord(db, i), literal);
}

// A j that names no record loads as empty, so i is then emptied, not left alone.
int Q7Str_Assign(Q7Database* db, uint32_t i, uint32_t j) {
  Text t;
  Load(db, j, &t);
  Store(db, i, t.c, t.n);
  return 0;
}

int Q7Str_Concat(Q7Database* db, uint32_t i, uint32_t j, uint32_t k) {
  Q7String* dst = Q7Str_GetRecord(db, i);
  if (!dst) return 0;
  Text a, b;
  Load(db, j, &a);
  Load(db, k, &b);
  // Two texts of at most 255 characters need 510 bytes at most.
  uint8_t out[512];
  std::memcpy(out, a.c, a.n);
  std::memcpy(out + a.n, b.c, b.n);
  uint32_t n = a.n + b.n;
  // The cut has to come before Q7Str_CopyChars, which takes the count modulo 256: 200 + 100 = 300
  // characters would otherwise be stored as 44.
  if (n > dst->capacity) n = dst->capacity;
  Q7Str_CopyChars(dst, reinterpret_cast<const char*>(out), n);
  return 0;
}

int Q7Str_Clear(Q7Database* db, uint32_t i) {
  Q7String* s = Q7Str_GetRecord(db, i);
  if (s) Q7Str_InitRecord(s, s->capacity);
  return 0;
}

int Q7Str_SetChar(Q7Database* db, uint32_t i, int32_t code) {
  Q7String* s = Q7Str_GetRecord(db, i);
  // A record of capacity 0 is 3 bytes long, so the NUL written to text[1] would land on the record
  // that follows it.
  if (!s || s->capacity == 0) return 0;
  char* text = Q7Str_Text(s);
  text[0] = char(uint32_t(code) & 0xFF);
  text[1] = 0;
  s->length = 1;
  return 0;
}

int Q7Str_Compare(Q7Database* db, uint32_t i, uint32_t j) {
  Text a, b;
  Load(db, i, &a);
  Load(db, j, &b);
  uint32_t k = 0;
  for (; k < a.n && k < b.n; ++k)
    if (a.c[k] != b.c[k]) return int(a.c[k]) - int(b.c[k]);
  if (k < a.n) return 1;
  if (k < b.n) return -1;
  return 0;
}

int Q7Str_CharAt(Q7Database* db, uint32_t i, int64_t p) {
  const Q7String* s = Q7Str_GetRecord(db, i);
  if (!s || p < 0 || uint32_t(p) >= Len(s)) return 0;
  // The cast keeps codes from 128 up positive where char is signed.
  return uint8_t(Q7Str_Text(s)[p]);
}

int Q7Str_GetLength(Q7Database* db, uint32_t i) {
  const Q7String* s = Q7Str_GetRecord(db, i);
  return s ? int(Len(s)) : 0;
}

int Q7Str_GetCapacity(Q7Database* db, uint32_t i) {
  const Q7String* s = Q7Str_GetRecord(db, i);
  return s ? int(s->capacity) : 0;
}

const char* Q7Str_GetChars(Q7Database* db, uint32_t i) {
  Q7String* s = Q7Str_GetRecord(db, i);
  if (!s) return "";
  // Callers use the text as a C text: a damaged record (a reloaded database) must still end
  // inside itself.
  Q7Str_Text(s)[Len(s)] = 0;
  return Q7Str_Text(s);
}

void Q7Str_Left(Q7Database* db, uint32_t result, uint32_t i, int64_t n) {
  Text t;
  Load(db, i, &t);
  Store(db, result, t.c, Clamp(n, t.n));
}

void Q7Str_Right(Q7Database* db, uint32_t result, uint32_t i, int64_t n) {
  Text t;
  Load(db, i, &t);
  uint32_t m = Clamp(n, t.n);
  // m never exceeds t.n, so the start stays inside the text: "ABCDE" with n = 2 starts at 3 and
  // gives "DE".
  Store(db, result, t.c + (t.n - m), m);
}

void Q7Str_Mid(Q7Database* db, uint32_t result, uint32_t i, int64_t p, int64_t n) {
  Text t;
  Load(db, i, &t);
  // The start is clamped first so that the count can be limited to what remains: "ABCDE" with p =
  // 3, n = 10 gives "DE". A negative p starts at 0 and does not shorten n.
  uint32_t from = Clamp(p, t.n);
  Store(db, result, t.c + from, Clamp(n, t.n - from));
}

namespace {

// Deletes up to n characters from position p (both clamped) in place.
void DeleteIn(Text* t, int64_t p, int64_t n) {
  // With p at or past the end, from equals the length, m becomes 0 and nothing is deleted.
  uint32_t from = Clamp(p, t->n);
  uint32_t m = Clamp(n, t->n - from);
  std::memmove(t->c + from, t->c + from + m, t->n - from - m);
  t->n -= m;
}

// Inserts the first m characters of j at position p (clamped) into t; out holds 512 bytes.
uint32_t InsertInto(const Text& t, const Text& j, uint32_t m, int64_t p, uint8_t* out) {
  // A position past the end appends. The caller limits m to the length of j; the total of at most
  // 510 bytes then fits out.
  uint32_t at = Clamp(p, t.n);
  std::memcpy(out, t.c, at);
  std::memcpy(out + at, j.c, m);
  std::memcpy(out + at + m, t.c + at, t.n - at);
  return t.n + m;
}

}  // namespace

void Q7Str_Delete(Q7Database* db, uint32_t result, uint32_t i, int64_t p, int64_t n) {
  Text t;
  Load(db, i, &t);
  DeleteIn(&t, p, n);
  Store(db, result, t.c, t.n);
}

void Q7Str_Insert(Q7Database* db, uint32_t result, uint32_t i, uint32_t j, int64_t p) {
  Text a, b;
  Load(db, i, &a);
  Load(db, j, &b);
  // Room is what i could still take: with capacity 10 and length 8, only 2 characters of j go in,
  // even if the result could hold more.
  uint32_t room = uint32_t(Q7Str_GetCapacity(db, i));
  room = room > a.n ? room - a.n : 0;
  uint32_t m = b.n < room ? b.n : room;
  uint8_t out[512];
  uint32_t n = InsertInto(a, b, m, p, out);
  Store(db, result, out, n > 255 ? 255 : n);
}

void Q7Str_Replace(Q7Database* db, uint32_t result, uint32_t i, uint32_t j, int64_t n,
                   int64_t p) {
  Text a, b;
  Load(db, i, &a);
  Load(db, j, &b);
  // The deletion comes first, so the room and the insert position both refer to the shortened
  // text: "ABCDE" with n = 2, p = 1 and j = "xy" becomes "ADE", then "AxyDE".
  DeleteIn(&a, p, n);
  uint32_t room = uint32_t(Q7Str_GetCapacity(db, result));
  // The result may be smaller than what is left of i; the test keeps the unsigned subtraction from
  // wrapping and inserts nothing in that case.
  room = room > a.n ? room - a.n : 0;
  uint32_t m = b.n < room ? b.n : room;
  uint8_t out[512];
  uint32_t len = InsertInto(a, b, m, p, out);
  Store(db, result, out, len > 255 ? 255 : len);
}

int Q7Str_Find(Q7Database* db, uint32_t i, uint32_t j) {
  Text a, b;
  Load(db, i, &a);
  Load(db, j, &b);
  // An empty j must be refused here, because a zero-length memcmp would match at once and return
  // 1.
  if (b.n == 0 || b.n > a.n) return 0;
  for (uint32_t s = 0; s + b.n <= a.n; ++s)
    if (std::memcmp(a.c + s, b.c, b.n) == 0) return int(s + 1);
  return 0;
}

// Reads up to the first character that is not a hex digit, so "1Fx" gives 31 and a text without
// leading digits gives 0. Beyond eight digits the earlier ones are shifted out and the last eight
// remain.
uint32_t Q7Str_HexToDint(Q7Database* db, uint32_t i) {
  Text t;
  Load(db, i, &t);
  uint32_t v = 0;
  for (uint32_t k = 0; k < t.n; ++k) {
    int d = HexDigit(t.c[k]);
    if (d < 0) break;
    v = (v << 4) | uint32_t(d);
  }
  return v;
}

void Q7Str_DintToHex(Q7Database* db, uint32_t i, uint32_t value) {
  Q7String* s = Q7Str_GetRecord(db, i);
  if (!s) return;
  // A capacity below 8 empties the variable whatever the value, even one whose shortened form
  // would fit.
  if (s->capacity < 8) {
    Q7Str_CopyChars(s, "", 0);
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  char digits[8];
  for (int k = 0; k < 8; ++k) digits[k] = kHex[(value >> (28 - 4 * k)) & 0xF];
  // Leading zeros go in pairs and the last pair stays, so the digit count is always even: 0x1A2
  // gives "01A2" and 0 gives "00".
  uint32_t from = 0;
  while (8 - from > 2 && digits[from] == '0' && digits[from + 1] == '0') from += 2;
  Q7Str_CopyChars(s, digits + from, 8 - from);
}

// The checksum covers the current characters only, not the two header bytes or the NUL.
uint16_t Q7Str_Crc16(Q7Database* db, uint32_t i) {
  Text t;
  Load(db, i, &t);
  return Q7Util_Crc16(t.c, t.n);
}

// Writes no NUL; higher digits are dropped, so 2024 gives "24".
void Q7Str_PutTwoDigits(char* out, uint32_t number) {
  out[0] = char('0' + (number / 10) % 10);
  out[1] = char('0' + number % 10);
}

void Q7Str_FormatPattern(Q7Database* db, uint32_t result, uint32_t pattern, uint32_t date,
                         uint32_t ms_of_day) {
  Q7String* dst = Q7Str_GetRecord(db, result);
  if (!dst) return;
  const Q7String* pat = Q7Str_GetRecord(db, pattern);
  // The pattern is copied out before anything is stored, so result and pattern may be the same
  // variable. 257 bytes hold the longest pattern and the byte behind it.
  uint8_t pc[257] = {0};
  uint32_t plen = 0;
  if (pat) {
    plen = Len(pat);
    std::memcpy(pc, Q7Str_Text(pat), plen + 1);
  }
  const uint32_t cap = dst->capacity;
  const uint32_t year = date >> 16, month = (date >> 8) & 0xFF, day = date & 0xFF;
  char out[260];
  uint32_t o = 0, q = 0;
  // Output stops when the capacity is reached or the pattern ends; o counts the characters written
  // so far.
  while (o < cap && q < plen) {
    char ch = char(pc[q]);
    // A '%' at the very end of the pattern is copied alone: its letter would be the
    // pattern's NUL, which must never land inside the text.
    if (ch != '%' || o >= 254 || o + 1 >= cap || q + 1 >= plen) {
      // A '%' also lands here when fewer than two places are left, and its letter then follows as
      // ordinary text.
      out[o++] = ch;
      ++q;
      continue;
    }
    char sel = char(pc[q + 1]);
    q += 2;
    switch (sel) {
      case 'H': Q7Str_PutTwoDigits(out + o, ms_of_day / 3600000u); break;
      case 'M': Q7Str_PutTwoDigits(out + o, (ms_of_day / 60000u) % 60); break;
      case 'S': Q7Str_PutTwoDigits(out + o, (ms_of_day / 1000u) % 60); break;
      case 'd': Q7Str_PutTwoDigits(out + o, day); break;
      case 'm': Q7Str_PutTwoDigits(out + o, month); break;
      case 'y': Q7Str_PutTwoDigits(out + o, year); break;
      case 'Y':
        // The first two digits are written only if o + 4 is below the capacity; otherwise the year
        // shrinks to its last two. For 2024 this step writes "20" and the call after it "24".
        if (o <= 252 && o + 4 < cap) {
          Q7Str_PutTwoDigits(out + o, year / 100);
          o += 2;
        }
        Q7Str_PutTwoDigits(out + o, year);
        break;
      default:
        // An unknown letter is kept together with its '%', so it takes two places like the other
        // selectors and the shared step below still fits.
        out[o] = '%';
        out[o + 1] = sel;
        break;
    }
    o += 2;
  }
  Q7Str_CopyChars(dst, out, o);
}

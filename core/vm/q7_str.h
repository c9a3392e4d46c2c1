// STRING values and the kernel's STRING primitives.
//
// A STRING variable is one Q7String record in the string memory (table 18): a capacity byte,
// a current-length byte, `capacity` characters and one byte more for the NUL that every
// writer puts directly behind the current characters. The record is capacity + 3 bytes and
// has no alignment (records lie back to back). Any byte may be a character, NUL included.
//
// Every writer cuts what it stores to the receiving capacity (never an error) and never
// writes a byte past capacity + 3. Positions given to the primitives are 0-based and are
// clamped, never refused. A STRING index that names no record (0, beyond table 17, a pointer
// outside table 18) reads as the empty text and is not written.
//
// Text forms:
//   counted text  - a count byte followed by that many characters (no NUL needed); producers
//                   build it in a local Q7StrCounted buffer.
//   code literal  - in the VM code: a 16-bit count followed by one 16-bit word per character
//                   (low 8 bits = the character); read with memcpy, little-endian words.
#pragma once

#include <cstddef>
#include <cstdint>

struct Q7Database;

struct Q7String {
  uint8_t capacity;  // declared length, 0..255, fixed at the build
  uint8_t length;    // current number of characters, <= capacity
  // `capacity` characters follow, then the NUL byte
};
static_assert(sizeof(Q7String) == 2 && alignof(Q7String) == 1);

// Bytes a record of that capacity occupies.
constexpr uint32_t Q7Str_RecordSize(uint32_t capacity) { return capacity + 3; }
inline char* Q7Str_Text(Q7String* s) { return reinterpret_cast<char*>(s) + 2; }
inline const char* Q7Str_Text(const Q7String* s) { return reinterpret_cast<const char*>(s) + 2; }

// A local buffer for a counted text: count byte + 255 characters.
struct Q7StrCounted {
  uint8_t bytes[256];
};

// Lays out an empty record of that capacity at `record` (capacity + 3 bytes must be there).
void Q7Str_InitRecord(Q7String* record, uint8_t capacity);
// The record of STRING variable i, or null (index 0, outside tables 17/18).
Q7String* Q7Str_GetRecord(Q7Database* db, uint32_t i);

// ---- stores --------------------------------------------------------------------------------
// i := min(count, capacity) characters of the counted text; length; NUL. Returns 0.
int Q7Str_SetCounted(Q7Database* db, uint32_t i, const uint8_t* counted);
// The same into a record given by address; n is taken modulo 256 before the cut. Returns 0.
int Q7Str_CopyChars(Q7String* record, const char* chars, uint32_t n);
// dst := min(source length, destination capacity) characters of src. Returns 0.
// The two records may be the same or overlap.
int Q7Str_CopyBuffer(Q7String* dst, const Q7String* src);
// Stores min(count mod 256, capacity) characters of a code literal (count word first).
// The caller has checked that count + 1 words lie inside the code.
void Q7Str_LiteralToBuffer(Q7String* record, const uint16_t* literal);
void Q7Str_SetLiteral(Q7Database* db, uint32_t i, const uint16_t* literal);
// i := j, cut to the capacity of i. Returns 0.
int Q7Str_Assign(Q7Database* db, uint32_t i, uint32_t j);
// i := j followed by k, cut to the capacity of i (i may be j or k). Returns 0.
int Q7Str_Concat(Q7Database* db, uint32_t i, uint32_t j, uint32_t k);
// Length 0, NUL at the first character. Returns 0.
int Q7Str_Clear(Q7Database* db, uint32_t i);
// i := the one character (code mod 256); a capacity of 0 leaves i unchanged. Returns 0.
int Q7Str_SetChar(Q7Database* db, uint32_t i, int32_t code);

// ---- reads ---------------------------------------------------------------------------------
// First unequal pair as unsigned bytes (first minus second); else 1 / -1 for the longer one;
// 0 when equal.
int Q7Str_Compare(Q7Database* db, uint32_t i, uint32_t j);
// Character code 0..255 at 0-based position p; 0 when p < 0 or p >= length.
int Q7Str_CharAt(Q7Database* db, uint32_t i, int64_t p);
int Q7Str_GetLength(Q7Database* db, uint32_t i);
int Q7Str_GetCapacity(Q7Database* db, uint32_t i);
// The characters of i, NUL-terminated, for read-only use as a C text ("" for no record).
const char* Q7Str_GetChars(Q7Database* db, uint32_t i);

// ---- string functions (positions 0-based, any value, clamped; callers pass a 1-based P as
// int64_t(P) - 1 so that P = INT32_MIN cannot overflow). Results are stored once, cut to the
// result's capacity; the result may be one of the inputs.
void Q7Str_Left(Q7Database* db, uint32_t result, uint32_t i, int64_t n);
void Q7Str_Right(Q7Database* db, uint32_t result, uint32_t i, int64_t n);
void Q7Str_Mid(Q7Database* db, uint32_t result, uint32_t i, int64_t p, int64_t n);
void Q7Str_Delete(Q7Database* db, uint32_t result, uint32_t i, int64_t p, int64_t n);
// The inserted part is cut so that it fits the capacity of i (not of the result).
void Q7Str_Insert(Q7Database* db, uint32_t result, uint32_t i, uint32_t j, int64_t p);
// REPLACE: i without n characters from p, with j inserted at p (the inserted part cut
// against the result's capacity). Both inputs are read before the result is written.
void Q7Str_Replace(Q7Database* db, uint32_t result, uint32_t i, uint32_t j, int64_t n,
                   int64_t p);
// 1-based position of j in i; 0 when j is empty, longer than i, or absent.
int Q7Str_Find(Q7Database* db, uint32_t i, uint32_t j);
uint32_t Q7Str_HexToDint(Q7Database* db, uint32_t i);
void Q7Str_DintToHex(Q7Database* db, uint32_t i, uint32_t value);
uint16_t Q7Str_Crc16(Q7Database* db, uint32_t i);
// Clock text from a pattern: date packed as year << 16 | month << 8 | day, ms of the day.
void Q7Str_FormatPattern(Q7Database* db, uint32_t result, uint32_t pattern, uint32_t date,
                         uint32_t ms_of_day);
// Writes (number / 10) mod 10 and number mod 10 as two ASCII digits at out.
void Q7Str_PutTwoDigits(char* out, uint32_t number);

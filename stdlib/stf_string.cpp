// The string functions of the table: thin handlers over the kernel's STRING primitives.
// Positions P are 1-based; P - 1 is computed in 64 bits so that P = INT32_MIN cannot
// overflow. Every one reports done; a locked result is left unchanged.
#include "core/os/q7_clock.h"
#include "stdlib/stf_common.h"

using namespace stf;

namespace {

inline bool StrLocked(Q7Database* db, uint32_t i) { return Locked(db, i, kLockStr); }
// Does no range check: P = 0 becomes -1 and goes to the kernel primitive as it is.
inline int64_t Pos(Q7Database* db, uint32_t i) { return int64_t(Dint(db, i)) - 1; }
inline int64_t Count(Q7Database* db, uint32_t i) { return Dint(db, i); }

}  // namespace

// The handlers whose result is a number make no lock test here; they write through SetDint,
// SetUdint or SetWord instead of StrLocked plus a primitive.
uint32_t Q7Stf_CHARCODE(Q7Database* db, const uint16_t* a) {
  SetDint(db, a[0], Q7Str_CharAt(db, a[1], Pos(db, a[2])));
  return 1;
}

uint32_t Q7Stf_CHARSTRING(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_SetChar(db, a[0], Dint(db, a[1]));
  return 1;
}

// The operands come as result, source, count, position, while the primitive takes the position
// first, so a[3] is passed before a[2].
uint32_t Q7Stf_DELETE(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_Delete(db, a[0], a[1], Pos(db, a[3]), Count(db, a[2]));
  return 1;
}

uint32_t Q7Stf_FIND(Q7Database* db, const uint16_t* a) {
  SetDint(db, a[0], Q7Str_Find(db, a[1], a[2]));
  return 1;
}

uint32_t Q7Stf_INSERT(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_Insert(db, a[0], a[1], a[2], Pos(db, a[3]));
  return 1;
}

uint32_t Q7Stf_LEFT(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_Left(db, a[0], a[1], Count(db, a[2]));
  return 1;
}

uint32_t Q7Stf_RIGHT(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_Right(db, a[0], a[1], Count(db, a[2]));
  return 1;
}

// Same operand order as DELETE: the count is a[2] and the position a[3], swapped for the call.
uint32_t Q7Stf_MID(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_Mid(db, a[0], a[1], Pos(db, a[3]), Count(db, a[2]));
  return 1;
}

uint32_t Q7Stf_LEN_DINT(Q7Database* db, const uint16_t* a) {
  SetDint(db, a[0], Q7Str_GetLength(db, a[1]));
  return 1;
}

// Keeps the low 16 bits of the length; LEN_DINT stores it in 32 bits.
uint32_t Q7Stf_LEN_INT(Q7Database* db, const uint16_t* a) {
  SetWord(db, a[0], uint16_t(Q7Str_GetLength(db, a[1])));
  return 1;
}

uint32_t Q7Stf_REPLACE(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_Replace(db, a[0], a[1], a[2], Count(db, a[3]), Pos(db, a[4]));
  return 1;
}

uint32_t Q7Stf_CLOCK_TEXT(Q7Database* db, const uint16_t* a) {
  char text[Q7OS_CLOCK_TEXT];
  // The length n is clamped below before use, so SetText is never told to take more than
  // Q7OS_CLOCK_TEXT - 1 characters from this buffer.
  const uint8_t n = Q7Os_FormatClock(Udint(db, a[1]), text);
  SetText(db, a[0], text, n < Q7OS_CLOCK_TEXT ? n : Q7OS_CLOCK_TEXT - 1);
  return 1;
}

uint32_t Q7Stf_CLOCK_FORMAT(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_FormatPattern(db, a[0], a[1], Q7Os_GetDate(), Q7Os_GetTimeOfDay());
  return 1;
}

uint32_t Q7Stf_HEX_TO_DINT(Q7Database* db, const uint16_t* a) {
  SetUdint(db, a[0], Q7Str_HexToDint(db, a[1]));
  return 1;
}

// The operand is read unsigned, so a DINT of -1 is passed on as 0xFFFFFFFF.
uint32_t Q7Stf_DINT_TO_HEX(Q7Database* db, const uint16_t* a) {
  if (!StrLocked(db, a[0])) Q7Str_DintToHex(db, a[0], Udint(db, a[1]));
  return 1;
}

uint32_t Q7Stf_STRING_CRC16(Q7Database* db, const uint16_t* a) {
  SetWord(db, a[0], Q7Str_Crc16(db, a[1]));
  return 1;
}

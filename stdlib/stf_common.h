// What the standard functions share: the list of numbered functions, and small accessors for
// their argument words (typed variables, lock bytes, arrays, STRINGs). The family's header
// for the stf_*.cpp files; the accessors that are not inline are defined in q7_stf.cpp.
//
// Scalar inputs and results are read and written in their typed tables (never through the
// raw data area); arrays are located through the raw area when the application has one.
// Every accessor answers null or 0 for an index that names no variable, so a damaged call
// reads zeros and writes nothing.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"
#include "stdlib/q7_stf.h"

// Every named standard function: X(number, name). The handler of NAME is Q7Stf_NAME.
#define Q7STF_FUNCTIONS(X)                                                                  \
  X(1, ABS_REAL) X(2, ACOS_REAL) X(3, ASIN_REAL) X(4, ATAN_REAL) X(5, COS_REAL)              \
  X(6, EXPT_REAL_DINT) X(7, LOG_REAL) X(8, SIN_REAL) X(9, SQRT_REAL) X(10, TAN_REAL)         \
  X(11, TRUNC_REAL) X(12, EXPT_REAL) X(14, UDP_SENDBYTES) X(15, UDP_RECEIVEBYTES)            \
  X(20, AND_DINT) X(21, LIMIT) X(22, MAX) X(23, MIN) X(24, MOD_DINT) X(25, MUX4)             \
  X(26, MUX8) X(27, NOT_DINT) X(28, OR_DINT) X(29, RANDOM) X(30, ROL_DINT) X(31, ROR_DINT)   \
  X(32, SEL) X(33, SHL_DINT) X(34, SHR_DINT) X(35, XOR_DINT) X(36, ODD)                      \
  X(40, CHARCODE) X(41, CHARSTRING) X(42, DELETE) X(43, FIND) X(44, INSERT) X(45, LEFT)      \
  X(46, MID) X(47, LEN_DINT) X(48, REPLACE) X(49, RIGHT)                                     \
  X(60, MEMBLOCK_CREATE) X(61, MEMBLOCK_READ) X(62, MEMBLOCK_WRITE) X(63, CLOCK_TEXT)        \
  X(70, FILE_OPENREAD) X(71, FILE_OPENWRITE) X(72, FILE_READDINT) X(73, FILE_READLINE)       \
  X(74, FILE_WRITEDINT) X(75, FILE_WRITELINE) X(76, FILE_CLOSE) X(77, FILE_EOF)              \
  X(78, DINT_TO_BCD) X(79, BCD_TO_DINT) X(80, LOG_MESSAGE) X(81, ROL_INT) X(82, ROR_INT)     \
  X(83, SHL_INT) X(84, SHR_INT) X(85, ROL_SINT) X(86, ROR_SINT) X(87, SHL_SINT)              \
  X(88, SHR_SINT) X(89, HEX_TO_DINT) X(90, DINT_TO_HEX) X(91, TRIG_DEGREES)                  \
  X(92, ATAN2_REAL) X(93, STRING_CRC16) X(94, RAISE_ERROR) X(95, ARRAY_COPY)                 \
  X(96, AND_INT) X(97, OR_INT) X(98, XOR_INT) X(99, NOT_INT) X(100, AND_SINT)                \
  X(101, OR_SINT) X(102, XOR_SINT) X(103, NOT_SINT) X(104, BUF_PUT_VALUE)                    \
  X(105, BUF_GET_VALUE) X(106, COS_LREAL) X(107, SIN_LREAL) X(108, TAN_LREAL)                \
  X(109, ACOS_LREAL) X(110, ASIN_LREAL) X(111, ATAN_LREAL) X(112, ATAN2_LREAL)               \
  X(113, SYS_INFO) X(114, EXPT_LREAL) X(115, SQRT_LREAL) X(116, ABS_LREAL)                   \
  X(117, TRUNC_LREAL) X(118, CLOCK_TIME) X(119, CLOCK_DATE) X(120, LOBYTE_DINT)              \
  X(121, BYTE1_DINT) X(122, HIWORD_DINT) X(123, TOD_SECOND) X(124, TOD_MINUTE)               \
  X(125, TOD_HOUR) X(126, TOD_MSEC) X(132, MOD_REAL) X(133, MOD_LREAL)                       \
  X(134, ARRAY_SHIFTBITS) X(135, HALT) X(136, PAUSE) X(137, STR_TO_BYTES)                    \
  X(138, BYTES_TO_STR) X(139, STR_TO_DINTS) X(140, DINTS_TO_STR) X(141, STR_TO_INTS)         \
  X(142, INTS_TO_STR) X(148, TCP_LISTEN) X(149, TCP_ACCEPT) X(150, SOCKET_CLOSE)             \
  X(151, TCP_SEND) X(152, TCP_RECEIVE) X(153, TCP_CONNECT) X(154, TCP_ISCONNECTED)           \
  X(155, SOCKET_ISVALID) X(156, PUBLISH_ENABLE) X(157, LIN_SCALE) X(158, VALTABLE_APPLY)     \
  X(159, BUF_GET_STRING) X(160, BUF_PUT_STRING) X(161, ARRAY_COUNT) X(162, LOBYTE_SINT)      \
  X(163, HIBYTE_SINT) X(164, LOWORD_INT) X(165, HIWORD_INT) X(166, MAKE_INT)                 \
  X(167, MAKE_DINT) X(168, PACK8) X(169, BIT_WRITE) X(170, BIT_TEST) X(171, CLOCK_FORMAT)    \
  X(172, FILE_READVAR) X(173, FILE_WRITEVAR) X(174, FILE_OPENAPPEND) X(175, STRTABLE_SELECT) \
  X(176, STRTABLE_GET) X(177, PROFILE_VALUE) X(178, FILE_EXISTS) X(179, FILE_SIZE)           \
  X(180, FILE_COPY) X(181, FILE_DELETE) X(182, FILE_RENAME) X(183, UDP_OPEN)                 \
  X(184, UDP_ADDRESS) X(185, UDP_SEND) X(186, UDP_RECEIVE) X(196, FORMAT_NUMBER)             \
  X(197, FILE_ISVALID) X(198, CSV_FORMAT) X(200, LN_REAL) X(201, EXP_REAL) X(202, LN_LREAL)  \
  X(203, EXP_LREAL) X(204, LOG_LREAL) X(205, LEN_INT) X(214, TCP_SENDBYTES)                  \
  X(215, TCP_RECEIVEBYTES) X(218, MB_DEVICE_ID) X(219, SWAP_BYTES)

#define Q7STF_DECLARE(n, name) uint32_t Q7Stf_##name(Q7Database* db, const uint16_t* a);
Q7STF_FUNCTIONS(Q7STF_DECLARE)
#undef Q7STF_DECLARE

namespace stf {

// Lock bits of table 5 by the width of the variable.
enum : uint8_t {
  kLock8 = 0x01, kLock16 = 0x02, kLock32 = 0x04, kLock64 = 0x08, kLockTime = 0x10,
  kLockStr = 0x20
};

inline bool Locked(Q7Database* db, uint32_t i, uint8_t bit) {
  const uint8_t* l = Q7DB_GetElement(db, Q7TB_LOCKS, i);
  return l && (*l & bit);
}

// Scalar variable i of a typed table (index 0 names no variable).
inline uint8_t* Var(Q7Database* db, int table, uint32_t i) {
  return i ? Q7DB_GetElement(db, table, i) : nullptr;
}

template <class T>
T Get(Q7Database* db, int table, uint32_t i) {
  T v{};
  if (const uint8_t* p = Var(db, table, i)) std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes unless the variable's lock bit is set.
template <class T>
void Set(Q7Database* db, int table, uint8_t lock, uint32_t i, T v) {
  uint8_t* p = Var(db, table, i);
  if (p && !Locked(db, i, lock)) std::memcpy(p, &v, sizeof v);
}

inline int32_t Dint(Q7Database* db, uint32_t i) { return Get<int32_t>(db, Q7TB_VAR32, i); }
inline uint32_t Udint(Q7Database* db, uint32_t i) { return Get<uint32_t>(db, Q7TB_VAR32, i); }
inline float Real(Q7Database* db, uint32_t i) { return Get<float>(db, Q7TB_VAR32, i); }
inline double Lreal(Q7Database* db, uint32_t i) { return Get<double>(db, Q7TB_VAR64, i); }
inline uint16_t Word(Q7Database* db, uint32_t i) { return Get<uint16_t>(db, Q7TB_VAR16, i); }
inline uint8_t Byte(Q7Database* db, uint32_t i) { return Get<uint8_t>(db, Q7TB_VAR8, i); }
inline uint32_t Time(Q7Database* db, uint32_t i) { return Get<uint32_t>(db, Q7TB_TIME, i); }

inline void SetDint(Q7Database* db, uint32_t i, int32_t v) {
  Set<int32_t>(db, Q7TB_VAR32, kLock32, i, v);
}
inline void SetUdint(Q7Database* db, uint32_t i, uint32_t v) {
  Set<uint32_t>(db, Q7TB_VAR32, kLock32, i, v);
}
inline void SetReal(Q7Database* db, uint32_t i, float v) { Set<float>(db, Q7TB_VAR32, kLock32, i, v); }
inline void SetLreal(Q7Database* db, uint32_t i, double v) {
  Set<double>(db, Q7TB_VAR64, kLock64, i, v);
}
inline void SetWord(Q7Database* db, uint32_t i, uint16_t v) {
  Set<uint16_t>(db, Q7TB_VAR16, kLock16, i, v);
}
inline void SetByte(Q7Database* db, uint32_t i, uint8_t v) { Set<uint8_t>(db, Q7TB_VAR8, kLock8, i, v); }
inline void SetBool(Q7Database* db, uint32_t i, bool v) { SetByte(db, i, v ? 1 : 0); }

// Stores a text of n characters (cut to 255 and to the capacity) unless the STRING is locked.
inline void SetText(Q7Database* db, uint32_t i, const char* chars, uint32_t n) {
  if (Locked(db, i, kLockStr)) return;
  if (Q7String* s = Q7Str_GetRecord(db, i)) Q7Str_CopyChars(s, chars, n > 255 ? 255 : n);
}

// An array argument: its first element's address and its element count. An array that
// does not lie whole inside the table that holds it (or the raw data area) has no elements.
struct Array {
  uint8_t* p = nullptr;
  uint32_t n = 0;     // elements that may be used
  uint32_t size = 0;  // bytes per element
};
// Array of type code `type` (first element `first`, `count` elements).
Array GetArray(Q7Database* db, int type, uint32_t first, uint32_t count);

// Element size by type code for the typed byte functions: 1, 2, 4 or 8; 0 for STRING and
// any unknown code.
uint32_t ElementSize(int type);

// The variable (type, i) in its typed table with its lock state and size; null for an
// unknown code, STRING included.
uint8_t* Scalar(Q7Database* db, int type, uint32_t i, bool* locked);

}  // namespace stf

// Data instructions: arithmetic, comparisons, logic and bit masks, moves, indexed access,
// constants, locks, edges, running TIME values, conversion. One template per family; the
// instruction list names the instantiation for each number.
//
// Included once, by q7_interp.cpp, so that its verified fetch loop inlines these handlers.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include "core/vm/q7_conv.h"
#include "core/vm/q7_interp_impl.h"
#include "core/vm/q7_interp_vars.h"
#include "core/vm/q7_str.h"

namespace {

// ---- tables --------------------------------------------------------------------------------
// A typed table by its lock bit, base and capacity among the run's registers.
template <uint8_t Lock, uint8_t* Q7Vm::*Base, uint32_t Q7Vm::*Count>
struct VarTable {
  // Base and capacity are member pointers fixed at compile time, so a handler reads the run's
  // registers directly. The capacity counts elements, not bytes.
  static constexpr uint8_t lk = Lock;
  static uint8_t* b(Q7Vm& v) { return v.*Base; }
  static uint32_t n(const Q7Vm& v) { return v.*Count; }
};
using T8 = VarTable<Q7LK_8, &Q7Vm::v8, &Q7Vm::n8>;
using T16 = VarTable<Q7LK_16, &Q7Vm::v16, &Q7Vm::n16>;
using T32 = VarTable<Q7LK_32, &Q7Vm::v32, &Q7Vm::n32>;
using T64 = VarTable<Q7LK_64, &Q7Vm::v64, &Q7Vm::n64>;
using TT = VarTable<Q7LK_TIME, &Q7Vm::vt, &Q7Vm::nt>;

// No bounds check here: the calling handler, or the verifier before it, has vouched for the index.
// sizeof(T) scales the index, so T must be as wide as the table's elements; index 3 of T32 reads
// bytes 12 to 15, whether as int32_t, uint32_t or float.
template <class Tab, class T> inline T get(Q7Vm& vm, uint32_t i) {
  return q7ld<T>(Tab::b(vm) + i * sizeof(T));
}
// Tests neither the bounds nor the lock; handlers do both first, in that order.
template <class Tab, class T> inline void put(Q7Vm& vm, uint32_t i, T v) {
  q7st<T>(Tab::b(vm) + i * sizeof(T), v);
}
// Reads a DINT operand with its index checked, in verified code too when called there. On false,
// *v is left unset and the caller must not use it.
inline bool dint(Q7Vm& vm, uint16_t i, int32_t* v) {
  if (i >= vm.n32) return false;
  *v = get<T32, int32_t>(vm, i);
  return true;
}

// ---- integer arithmetic without undefined behaviour: wraps at the type's width ------------
template <class T>
using Wide = std::conditional_t<(sizeof(T) < 4), uint32_t, std::make_unsigned_t<T>>;

// Of two NaN operands the first one's comes out, quieted. The compiler may put the operands of
// + and * either way round, and the processor keeps the NaN it was given first: without this
// the result's bits would depend on the build and on the path that ran the instruction.
template <class T> T first_nan(T a, T r) { return r != r && a != a ? a + a : r; }

// Integers are added as unsigned and cut back to T, so 200 + 100 in 8 bits gives 44. The resulting
// bits are the same for signed and unsigned operands, so one instantiation per width serves both.
struct Add {
  template <class T> static T f(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return first_nan(a, a + b);
    else return T(Wide<T>(a) + Wide<T>(b));
  }
};
// No first_nan here: the operands of a subtraction cannot change places. In 8 bits 0 - 1 gives
// 255, the same bits as SINT -1.
struct Sub {
  template <class T> static T f(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return a - b;
    else return T(Wide<T>(a) - Wide<T>(b));
  }
};
// Wide matters most for 16 bits: uint16_t operands would be promoted to int, and 65535 * 65535
// overflows it. As uint32_t the product is 4294836225, whose low 16 bits are 1.
struct Mul {
  template <class T> static T f(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return first_nan(a, a * b);
    else return T(Wide<T>(a) * Wide<T>(b));
  }
};
struct AddTime {  // modulo 2^32
  static uint32_t f(uint32_t a, uint32_t b) { return a + b; }
};
struct SubTime {  // never below 0
  // The comparison must come before the subtraction, because the unsigned difference would wrap: 5
  // - 8 gives 0 here instead of 4294967293.
  static uint32_t f(uint32_t a, uint32_t b) { return a < b ? 0 : a - b; }
};
// Or, And and Xor work on the whole byte, not on its truth value: 1 And 2 gives 0 although both
// operands are non-zero. Cells holding only 0 or 1 behave as BOOL.
struct Or { static uint8_t f(uint8_t a, uint8_t b) { return uint8_t(a | b); } };
struct And { static uint8_t f(uint8_t a, uint8_t b) { return uint8_t(a & b); } };
struct Xor { static uint8_t f(uint8_t a, uint8_t b) { return uint8_t(a ^ b); } };

// The type T decides the order: the byte 0xFF is below 1 as int8_t and above it as uint8_t. With a
// NaN operand Gt, Ge and Eq are false and Ne is true. A less-than needs no operator of its own,
// since a < b is b > a with the operands exchanged.
struct Gt { template <class T> static bool f(T a, T b) { return a > b; } };
struct Ge { template <class T> static bool f(T a, T b) { return a >= b; } };
struct Eq { template <class T> static bool f(T a, T b) { return a == b; } };
struct Ne { template <class T> static bool f(T a, T b) { return a != b; } };

// d := a op b, all three in one table.
template <bool V, class Tab, class T, class Op, bool LK>
const uint16_t* bin(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), b = q7w(pc + 2), n = Tab::n(vm);
  // Verified code skips this test because the verifier has already checked these indexes. It must
  // stay ahead of the lock test, which relies on a checked index.
  if (!V && (d >= n || a >= n || b >= n)) return q7vm_bad(vm, pc);
  // A locked destination keeps its value, and the program still moves on past all three operand
  // words.
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + 3;
  // Both operands are loaded before the store, so d may be the same element as a or b.
  put<Tab, T>(vm, d, Op::f(get<Tab, T>(vm, a), get<Tab, T>(vm, b)));
  return pc + 3;
}

// BOOL d := a op b, a and b in one table; the locked variant tests d's 8-bit lock.
template <bool V, class Tab, class T, class Op, bool LK>
const uint16_t* cmp(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), b = q7w(pc + 2), n = Tab::n(vm);
  // d is held against the 8-bit table and a and b against Tab, since the result is a BOOL whatever
  // the operand type.
  if (!V && (d >= vm.n8 || a >= n || b >= n)) return q7vm_bad(vm, pc);
  if (LK && q7vm_locked(vm, d, Q7LK_8)) return pc + 3;
  vm.v8[d] = Op::f(get<Tab, T>(vm, a), get<Tab, T>(vm, b)) ? 1 : 0;
  return pc + 3;
}

// d := -a
template <bool V, class Tab, class T, bool LK>
const uint16_t* neg(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), n = Tab::n(vm);
  if (!V && (d >= n || a >= n)) return q7vm_bad(vm, pc);
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + 2;
  // Integers are negated as 0 - x in unsigned arithmetic, so the most negative value returns
  // itself: SINT -128 gives 128, which is -128 again in 8 bits. Floating-point values use -x,
  // which also turns 0.0 into -0.0; 0 - x would not.
  T x = get<Tab, T>(vm, a);
  if constexpr (std::is_floating_point_v<T>) put<Tab, T>(vm, d, -x);
  else put<Tab, T>(vm, d, T(Wide<T>(0) - Wide<T>(x)));
  return pc + 2;
}

// Fixed results of a division by zero.
template <class T> T div_zero_result() {
  // Unsigned types also get the signed maximum of their width: a USINT division yields 127, not
  // 255, and a UDINT division 2147483647.
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(0x7CF0BDC2u);
  else if constexpr (std::is_same_v<T, double>) return 1.0e307;
  else return T(std::numeric_limits<std::make_signed_t<T>>::max());
}

// d := a / b; a zero divisor queues `err` (argument: the divisor's index) and writes the
// fixed result; the program goes on.
template <bool V, class Tab, class T, uint16_t err, bool LK>
const uint16_t* divide(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), b = q7w(pc + 2), n = Tab::n(vm);
  if (!V && (d >= n || a >= n || b >= n)) return q7vm_bad(vm, pc);
  // The lock is tested before the divisor is read, so a division with a locked destination queues
  // no error even when the divisor is zero.
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + 3;
  T x = get<Tab, T>(vm, a), y = get<Tab, T>(vm, b), r;
  // For REAL and LREAL this also catches -0.0, while a NaN divisor goes on to the ordinary
  // division. The -1 case below is split off because the most negative value divided by -1
  // overflows in DINT and LINT, which is undefined in C++ and traps on some processors.
  if (y == T(0)) {
    // The error value packs the byte offset of the first operand word above the program number: 10
    // words into program 3 it is (20 << 16) | 3 = 1310723.
    Q7DB_PushError(vm.db, err, uint16_t(b), q7vm_errval(vm, pc));
    r = div_zero_result<T>();
  } else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
    // The most negative value divided by -1 wraps to itself.
    r = (y == T(-1)) ? T(Wide<T>(0) - Wide<T>(x)) : T(x / y);
  } else {
    // Unsigned and floating-point types arrive here. An unsigned quotient is never larger than its
    // dividend, so storing it back in T loses nothing.
    r = x / y;
  }
  put<Tab, T>(vm, d, r);
  return pc + 3;
}

// d := a
template <bool V, class Tab, class T, bool LK>
const uint16_t* mov(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), n = Tab::n(vm);
  if (!V && (d >= n || a >= n)) return q7vm_bad(vm, pc);
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + 2;
  // The moves are instantiated with unsigned types, for REAL cells too, so the bits are copied as
  // they are, including those of a NaN.
  put<Tab, T>(vm, d, get<Tab, T>(vm, a));
  return pc + 2;
}

// Element index base + V, -1 when it leaves the table.
template <bool V> inline int64_t element(Q7Vm& vm, uint32_t base, uint16_t v, uint32_t n) {
  // v names a DINT variable that holds the offset. The verifier can check the index v but not the
  // value found there, so the range test below also runs in verified code.
  int32_t off;
  if (V) off = get<T32, int32_t>(vm, v);
  else if (!dint(vm, v, &off)) return -1;
  // The sum is formed in 64 bits so that a large offset cannot wrap back into the table. Base 10
  // with offset -3 gives element 7, with offset -11 it gives -1 and is refused.
  int64_t e = int64_t(base) + off;
  return (e >= 0 && e < n) ? e : -1;
}

// d := element a + V
template <bool V, class Tab, class T, bool LK>
const uint16_t* ldx(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), n = Tab::n(vm);
  int64_t e = element<V>(vm, q7w(pc + 1), q7w(pc + 2), n);
  // e < 0 is tested whatever V is. A bad element ends the run even when the destination is locked,
  // because the lock is looked at afterwards.
  if ((!V && d >= n) || e < 0) return q7vm_bad(vm, pc);
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + 3;
  put<Tab, T>(vm, d, get<Tab, T>(vm, uint32_t(e)));
  return pc + 3;
}

// element d + V := a; the locked variant tests the element's lock.
template <bool V, class Tab, class T, bool LK>
const uint16_t* stx(Q7Vm& vm, const uint16_t* pc) {
  // The operand order differs from ldx: the base comes first, then the offset variable, then the
  // source.
  uint32_t a = q7w(pc + 2), n = Tab::n(vm);
  int64_t e = element<V>(vm, q7w(pc), q7w(pc + 1), n);
  if ((!V && a >= n) || e < 0) return q7vm_bad(vm, pc);
  // Which lock applies is known only once the element has been worked out, so the range test has
  // to come first.
  if (LK && q7vm_locked(vm, uint32_t(e), Tab::lk)) return pc + 3;
  put<Tab, T>(vm, uint32_t(e), get<Tab, T>(vm, a));
  return pc + 3;
}

// ---- STRING --------------------------------------------------------------------------------
template <bool V, bool LK> const uint16_t* concat_string(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), b = q7w(pc + 2);
  // V makes no difference in the STRING handlers: the verifier covers the operand shapes 1 2 4 8 T
  // only, so string indexes are checked on each execution.
  if (d >= vm.nstr || a >= vm.nstr || b >= vm.nstr) return q7vm_bad(vm, pc);
  if (!(LK && q7vm_locked(vm, d, Q7LK_STRING))) Q7Str_Concat(vm.db, d, a, b);
  return pc + 3;
}

// These take the result of Q7Str_Compare, not the strings: zero means equal, a positive value that
// a is the greater. For an integer, r >= 1 is the same as r > 0.
struct StrGt { static bool f(int16_t r) { return r >= 1; } };
struct StrGe { static bool f(int16_t r) { return r >= 0; } };
struct StrEq { static bool f(int16_t r) { return r == 0; } };
struct StrNe { static bool f(int16_t r) { return r != 0; } };

template <bool V, class Op, bool LK> const uint16_t* cmp_string(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), b = q7w(pc + 2);
  if (d >= vm.n8 || a >= vm.nstr || b >= vm.nstr) return q7vm_bad(vm, pc);
  if (LK && q7vm_locked(vm, d, Q7LK_8)) return pc + 3;
  // The cast fixes the sign the operators test: a result whose low 16 bits are 0xFFFF counts as
  // -1, so StrGt and StrGe are false.
  vm.v8[d] = Op::f(int16_t(Q7Str_Compare(vm.db, a, b))) ? 1 : 0;
  return pc + 3;
}

template <bool V, bool LK> const uint16_t* move_string(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1);
  if (d >= vm.nstr || a >= vm.nstr) return q7vm_bad(vm, pc);
  if (!(LK && q7vm_locked(vm, d, Q7LK_STRING))) Q7Str_Assign(vm.db, d, a);
  return pc + 2;
}

// STRING element index: the sum taken as unsigned 16-bit.
inline int64_t str_element(Q7Vm& vm, uint16_t base, uint16_t v) {
  int32_t off;
  if (!dint(vm, v, &off)) return -1;
  // Unlike element(), the sum wraps at 65536: base 3 with offset -1 gives 2, and base 5 with
  // offset 65536 gives 5 again. Base 2 with offset -3 gives 65535, refused unless the table
  // reaches that far.
  uint16_t e = uint16_t(base + uint32_t(off));
  return e < vm.nstr ? e : -1;
}

template <bool V, bool LK> const uint16_t* ldx_string(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc);
  int64_t e = str_element(vm, q7w(pc + 1), q7w(pc + 2));
  // str_element has already compared e with the string capacity, so only d and the -1 result
  // remain to be tested.
  if (d >= vm.nstr || e < 0) return q7vm_bad(vm, pc);
  if (!(LK && q7vm_locked(vm, d, Q7LK_STRING))) Q7Str_Assign(vm.db, d, uint32_t(e));
  return pc + 3;
}

template <bool V, bool LK> const uint16_t* stx_string(Q7Vm& vm, const uint16_t* pc) {
  uint32_t a = q7w(pc + 2);
  int64_t e = str_element(vm, q7w(pc), q7w(pc + 1));
  if (a >= vm.nstr || e < 0) return q7vm_bad(vm, pc);
  // The lock tested is that of the element written, not that of the base index.
  if (!(LK && q7vm_locked(vm, uint32_t(e), Q7LK_STRING))) Q7Str_Assign(vm.db, uint32_t(e), a);
  return pc + 3;
}

// ---- logic and bit masks -------------------------------------------------------------------
template <bool V, bool LK> const uint16_t* not_bool(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1);
  if (!V && (d >= vm.n8 || a >= vm.n8)) return q7vm_bad(vm, pc);
  // Tests for zero instead of inverting bits: 2 gives 0, where ~2 would leave a non-zero byte that
  // still reads as true.
  if (!(LK && q7vm_locked(vm, d, Q7LK_8))) vm.v8[d] = vm.v8[a] == 0 ? 1 : 0;
  return pc + 2;
}

// BOOL d := (a AND b) <> 0
template <bool V, class Tab, class T, bool LK> const uint16_t* testbits(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), b = q7w(pc + 2), n = Tab::n(vm);
  if (!V && (d >= vm.n8 || a >= n || b >= n)) return q7vm_bad(vm, pc);
  // With a = 0x0C and b = 0x05 the common bit is 0x04, so d becomes 1. One shared bit is enough; b
  // need not be contained in a.
  if (!(LK && q7vm_locked(vm, d, Q7LK_8)))
    vm.v8[d] = (get<Tab, T>(vm, a) & get<Tab, T>(vm, b)) != 0 ? 1 : 0;
  return pc + 3;
}

// c <> 0: d := d OR a; else d := d AND NOT a
template <bool V, class Tab, class T, bool LK> const uint16_t* setbits(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), a = q7w(pc + 1), c = q7w(pc + 2), n = Tab::n(vm);
  // c is a BOOL and is held against the 8-bit table, while d and a belong to Tab.
  if (!V && (d >= n || a >= n || c >= vm.n8)) return q7vm_bad(vm, pc);
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + 3;
  // d is an operand as well as the destination. With d = 0x0C and a = 0x05, a non-zero c gives
  // 0x0D and a zero c gives 0x08. The cast of ~m drops the upper bits that promotion to int adds
  // for 8 and 16 bits.
  T v = get<Tab, T>(vm, d), m = get<Tab, T>(vm, a);
  put<Tab, T>(vm, d, T(vm.v8[c] ? (v | m) : (v & T(~m))));
  return pc + 3;
}

// ---- constants -----------------------------------------------------------------------------
// A literal store: d = 0 writes at the raw address (once) instead of a variable.
template <bool V, class Tab, class T, bool LK>
const uint16_t* store_literal(Q7Vm& vm, const uint16_t* pc, T value, uint32_t words) {
  // `words` is the instruction's full operand length, so each successful exit lands on the next
  // instruction, whether or not something was stored.
  uint32_t d = q7w(pc);
  if (!V && d >= Tab::n(vm)) return q7vm_bad(vm, pc);
  // A lock on index 0 holds back the raw store too, and vm.raw then stays set for a later literal.
  if (LK && q7vm_locked(vm, d, Tab::lk)) return pc + words;
  // Index 0 means no variable here: with vm.raw at -1 nothing is stored, not even in element 0.
  if (d == 0) {
    if (vm.raw != -1) {
      // vm.raw is a run-time value, so verified code checks it too. The 64-bit sum cannot wrap:
      // with nraw = 100 a 4-byte literal fits at 96 but not at 97.
      if (vm.raw < 0 || uint64_t(uint32_t(vm.raw)) + sizeof(T) > vm.nraw) return q7vm_bad(vm, pc);
      q7st<T>(vm.rawSeg + vm.raw, value);
      // Clearing the address makes it serve one literal only; the next store to index 0 does
      // nothing unless it is set again.
      vm.raw = -1;
    }
    return pc + words;
  }
  put<Tab, T>(vm, d, value);
  return pc + words;
}

template <bool V, uint8_t B, bool LK> const uint16_t* set_bool(Q7Vm& vm, const uint16_t* pc) {
  // The value is part of the instruction itself, so the destination is the only operand word.
  return store_literal<V, T8, uint8_t, LK>(vm, pc, B, 1);
}
template <bool V, bool LK> const uint16_t* const_8(Q7Vm& vm, const uint16_t* pc) {
  // The literal fills a whole code word, of which the low byte counts: 0x1234 stores 0x34.
  return store_literal<V, T8, uint8_t, LK>(vm, pc, uint8_t(q7w(pc + 1)), 2);
}
template <bool V, bool LK> const uint16_t* const_16(Q7Vm& vm, const uint16_t* pc) {
  return store_literal<V, T16, uint16_t, LK>(vm, pc, q7w(pc + 1), 2);
}
template <bool V, class Tab, bool LK> const uint16_t* const_32(Q7Vm& vm, const uint16_t* pc) {
  // q7w32 takes the high word first: the words 1 and 2 make 65538. Tab chooses between the DINT
  // and TIME tables.
  return store_literal<V, Tab, uint32_t, LK>(vm, pc, q7w32(pc + 1), 3);
}
template <bool V, bool LK> const uint16_t* const_64(Q7Vm& vm, const uint16_t* pc) {
  // Four literal words, the most significant first, although each word itself is little-endian.
  // With the destination that makes five operand words.
  uint64_t v = (uint64_t(q7w32(pc + 1)) << 32) | q7w32(pc + 3);
  return store_literal<V, T64, uint64_t, LK>(vm, pc, v, 5);
}

template <bool V, bool LK> const uint16_t* const_string(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), n = q7w(pc + 1);
  // Asks for the n literal words and one more behind them, so that `next` still lies inside the
  // code; n = 3 needs 4 words from pc + 2. The count is tested before the lock because `next` is
  // derived from it.
  if (d >= vm.nstr || !q7vm_fits(vm, pc + 2, n + 1)) return q7vm_bad(vm, pc);
  const uint16_t* next = pc + 2 + n;
  if (LK && q7vm_locked(vm, d, Q7LK_STRING)) return next;
  if (d != 0) {
    // pc + 1 is passed so that the count word goes along with the text.
    Q7Str_SetLiteral(vm.db, d, pc + 1);
    return next;
  }
  if (vm.raw != -1) {
    // The raw address names a Q7String record: its capacity byte and capacity + 3 bytes
    // must lie in the raw segment.
    uint64_t at = uint32_t(vm.raw);
    // The order matters: the capacity byte may be read only after at + 3 is known to fit. At
    // address 10 with capacity 20 the record needs nraw to be at least 33.
    if (vm.raw < 0 || at + 3 > vm.nraw || at + 3 + vm.rawSeg[at] > vm.nraw)
      return q7vm_bad(vm, pc);
    Q7Str_LiteralToBuffer(reinterpret_cast<Q7String*>(vm.rawSeg + at), pc + 1);
    vm.raw = -1;
  }
  return next;
}

// ---- locks ---------------------------------------------------------------------------------
template <bool V, uint8_t BIT, bool LOCK> const uint16_t* lock(Q7Vm& vm, const uint16_t* pc) {
  uint16_t i = q7w(pc);
  // The bound is the lock table, not the typed table. Index 0 is let through even when the lock
  // table is empty. As q7vm_locked reads it, a lock byte serves one index in all typed tables,
  // with BIT choosing the table.
  if (i >= vm.nlocks && i != 0) return q7vm_bad(vm, pc);
  if (LOCK) Q7VM_LockVar(vm.db, i, BIT);
  else Q7VM_UnlockVar(vm.db, i, BIT);
  return pc + 1;
}

// ---- edges ---------------------------------------------------------------------------------
template <bool V, bool RISING, bool LK> const uint16_t* edge(Q7Vm& vm, const uint16_t* pc) {
  uint32_t d = q7w(pc), in = q7w(pc + 1), mem = q7w(pc + 2);
  if (!V && (d >= vm.n8 || in >= vm.n8 || mem >= vm.n8)) return q7vm_bad(vm, pc);
  // A locked output returns before the memory is updated, so a change of the input in the meantime
  // is still seen as an edge once the lock is gone.
  if (LK && q7vm_locked(vm, d, Q7LK_8)) return pc + 3;
  // Both values are taken before either store, so the result does not depend on operands that
  // share a cell.
  uint8_t x = vm.v8[in], m = vm.v8[mem];
  // For the inputs 0, 1, 1, 0 and a memory of 0, the rising form yields 0, 1, 0, 0 and the falling
  // form 0, 0, 0, 1.
  bool fired = RISING ? (x != 0 && m == 0) : (x == 0 && m != 0);
  // While Q7OPT_AFTER_CHANGE is set the output stays 0 but the memory below still follows the
  // input, so an edge in that time is swallowed and not reported later.
  vm.v8[d] = fired && !(vm.st->options & Q7OPT_AFTER_CHANGE) ? 1 : 0;
  // Must come after the comparison, or no edge would be found. If d and mem are the same cell,
  // this store wins.
  vm.v8[mem] = x;
  return pc + 3;
}

// ---- running TIME values -------------------------------------------------------------------
template <bool V, bool START, bool LK> const uint16_t* timer(Q7Vm& vm, const uint16_t* pc) {
  uint32_t i = q7w(pc);
  if (!V && i >= vm.nt) return q7vm_bad(vm, pc);
  // A locked TIME value is neither started nor stopped.
  if (LK && q7vm_locked(vm, i, Q7LK_TIME)) return pc + 1;
  // The timer functions get the address of the element rather than its index, which lets timer_raw
  // use the same two functions for raw memory.
  uint32_t* p = reinterpret_cast<uint32_t*>(vm.vt + 4u * i);
  if (START) Q7VM_TimerStart(vm.db, p);
  else Q7VM_TimerStop(vm.db, p);
  return pc + 1;
}

template <bool V, bool START> const uint16_t* timer_raw(Q7Vm& vm, const uint16_t* pc) {
  int32_t off;
  // The operand names a DINT that holds a byte offset into the raw segment, a run-time value
  // checked in both variants. All 4 bytes must fit: with nraw = 100, offset 96 passes and 97 does
  // not.
  if (!dint(vm, q7w(pc), &off) || off < 0 || uint64_t(off) + 4 > vm.nraw)
    return q7vm_bad(vm, pc);
  // The pointer only carries the address: the timer list reads it with memcpy.
  uint32_t* p = reinterpret_cast<uint32_t*>(vm.rawSeg + off);
  if (START) Q7VM_TimerStart(vm.db, p);
  else Q7VM_TimerStop(vm.db, p);
  return pc + 1;
}

// ---- conversion ----------------------------------------------------------------------------
// Capacity of the table a type code selects; 0 for a code no table serves.
uint32_t type_capacity(const Q7Vm& vm, uint16_t type) {
  // convert uses the result both as the index bound and, when 0, as the sign that there is nothing
  // to check.
  switch (Q7DB_TypeTable(type)) {
    case Q7TB_VAR8: return vm.n8;
    case Q7TB_VAR16: return vm.n16;
    case Q7TB_VAR32: return vm.n32;
    case Q7TB_VAR64: return vm.n64;
    case Q7TB_TIME: return vm.nt;
    case Q7TB_STRINGS: return vm.nstr;
    default: return 0;
  }
}

// Lock bit of OP_CONVERT_LK's destination type (ULINT and unknown codes: no test).
uint8_t convert_lock_bit(uint16_t type) {
  // Type codes kept in the same table share its lock bit, because a lock belongs to the cell and
  // not to the type read from it. A result of 0 makes convert skip the lock test.
  switch (type) {
    case 1: case 10: case 14: return Q7LK_8;
    case 11: case 15: return Q7LK_16;
    case 2: case 3: case 16: return Q7LK_32;
    case 12: case 13: return Q7LK_64;
    case 4: return Q7LK_TIME;
    case 5: return Q7LK_STRING;
    default: return 0;
  }
}

template <bool V, bool LK> const uint16_t* convert(Q7Vm& vm, const uint16_t* pc) {
  // The operands are destination, source, destination type and source type. The type words select
  // the tables at run time, so the index checks are made in verified code as well.
  uint16_t d = q7w(pc), a = q7w(pc + 1), td = q7w(pc + 2), ta = q7w(pc + 3);
  uint32_t nd = type_capacity(vm, td), na = type_capacity(vm, ta);
  // Known types have their indexes checked; the conversion does nothing for unknown ones.
  if ((nd && d >= nd) || (na && a >= na)) return q7vm_bad(vm, pc);
  if (LK) {
    uint8_t bit = convert_lock_bit(td);
    if (bit && q7vm_locked(vm, d, bit)) return pc + 4;
  }
  // The conversion gets the operand pointer and reads the four words itself, so the checks above
  // must use the same word order.
  Q7Conv_ConvertVar(vm.db, pc);
  return pc + 4;
}

}  // namespace

// ---- the handlers the instruction list names ---------------------------------------------
// Q7_H(name, tmpl, args): handler `name` (code as given) and `name_v` (verified code) from
// tmpl<V, args>; Q7_HL adds the locked variant `name_lk` (and `name_lk_v`).
#define Q7_H(name, tmpl, ...)                                                      \
  const uint16_t* name(Q7Vm& vm, const uint16_t* pc) {                             \
    return tmpl<false __VA_OPT__(, ) __VA_ARGS__>(vm, pc);                         \
  }                                                                                \
  const uint16_t* name##_v(Q7Vm& vm, const uint16_t* pc) {                         \
    return tmpl<true __VA_OPT__(, ) __VA_ARGS__>(vm, pc);                          \
  }
// One line makes four functions: Q7_HL(q7op_neg_dint, ...) defines the plain name, _v, _lk and
// _lk_v. V must be a template's first parameter and LK its last. __VA_OPT__ drops the comma when
// there are no arguments, so not_bool becomes not_bool<false, false>.
#define Q7_HL(name, tmpl, ...)                         \
  Q7_H(name, tmpl, __VA_ARGS__ __VA_OPT__(, ) false) \
  Q7_H(name##_lk, tmpl, __VA_ARGS__ __VA_OPT__(, ) true)

// Names must match the instruction list, which declares each handler and its _v form in
// q7_interp_impl.h. The C++ type must be as wide as the table's elements. Addition, subtraction
// and multiplication use one unsigned type per width because the bits come out equal; division, Gt
// and Ge need the signedness and have separate entries.
Q7_HL(q7op_neg_dint, neg, T32, int32_t)
Q7_HL(q7op_neg_real, neg, T32, float)
Q7_HL(q7op_neg_sint, neg, T8, int8_t)
Q7_HL(q7op_neg_int, neg, T16, int16_t)
Q7_HL(q7op_neg_lint, neg, T64, int64_t)
Q7_HL(q7op_neg_lreal, neg, T64, double)
Q7_HL(q7op_not_bool, not_bool)

Q7_HL(q7op_mul_32, bin, T32, uint32_t, Mul)
Q7_HL(q7op_mul_real, bin, T32, float, Mul)
Q7_HL(q7op_mul_8, bin, T8, uint8_t, Mul)
Q7_HL(q7op_mul_16, bin, T16, uint16_t, Mul)
Q7_HL(q7op_mul_lint, bin, T64, uint64_t, Mul)
Q7_HL(q7op_mul_lreal, bin, T64, double, Mul)

Q7_HL(q7op_div_dint, divide, T32, int32_t, Q7E_DIV32_ZERO)
Q7_HL(q7op_div_udint, divide, T32, uint32_t, Q7E_DIV32_ZERO)
Q7_HL(q7op_div_real, divide, T32, float, Q7E_DIV32_ZERO)
Q7_HL(q7op_div_sint, divide, T8, int8_t, Q7E_DIV8_ZERO)
Q7_HL(q7op_div_usint, divide, T8, uint8_t, Q7E_DIV8_ZERO)
Q7_HL(q7op_div_int, divide, T16, int16_t, Q7E_DIV16_ZERO)
Q7_HL(q7op_div_uint, divide, T16, uint16_t, Q7E_DIV16_ZERO)
Q7_HL(q7op_div_lint, divide, T64, int64_t, Q7E_DIV64_ZERO)
Q7_HL(q7op_div_lreal, divide, T64, double, Q7E_DIV64_ZERO)

Q7_HL(q7op_add_dint, bin, T32, uint32_t, Add)
Q7_HL(q7op_add_real, bin, T32, float, Add)
Q7_HL(q7op_add_time, bin, TT, uint32_t, AddTime)
Q7_HL(q7op_concat_string, concat_string)
Q7_HL(q7op_add_sint, bin, T8, uint8_t, Add)
Q7_HL(q7op_add_int, bin, T16, uint16_t, Add)
Q7_HL(q7op_add_lint, bin, T64, uint64_t, Add)
Q7_HL(q7op_add_lreal, bin, T64, double, Add)
Q7_HL(q7op_sub_dint, bin, T32, uint32_t, Sub)
Q7_HL(q7op_sub_real, bin, T32, float, Sub)
Q7_HL(q7op_sub_time, bin, TT, uint32_t, SubTime)
Q7_HL(q7op_sub_sint, bin, T8, uint8_t, Sub)
Q7_HL(q7op_sub_int, bin, T16, uint16_t, Sub)
Q7_HL(q7op_sub_lint, bin, T64, uint64_t, Sub)
Q7_HL(q7op_sub_lreal, bin, T64, double, Sub)

#define Q7_CMP_FAMILY(op, Op)                                  \
  Q7_HL(q7op_##op##_dint, cmp, T32, int32_t, Op)               \
  Q7_HL(q7op_##op##_real, cmp, T32, float, Op)                 \
  Q7_HL(q7op_##op##_time, cmp, TT, uint32_t, Op)               \
  Q7_HL(q7op_##op##_sint, cmp, T8, int8_t, Op)                 \
  Q7_HL(q7op_##op##_int, cmp, T16, int16_t, Op)                \
  Q7_HL(q7op_##op##_lint, cmp, T64, int64_t, Op)               \
  Q7_HL(q7op_##op##_lreal, cmp, T64, double, Op)
Q7_CMP_FAMILY(gt, Gt)
Q7_CMP_FAMILY(ge, Ge)
Q7_HL(q7op_gt_usint, cmp, T8, uint8_t, Gt)
Q7_HL(q7op_gt_uint, cmp, T16, uint16_t, Gt)
Q7_HL(q7op_gt_udint, cmp, T32, uint32_t, Gt)
Q7_HL(q7op_ge_usint, cmp, T8, uint8_t, Ge)
Q7_HL(q7op_ge_uint, cmp, T16, uint16_t, Ge)
Q7_HL(q7op_ge_udint, cmp, T32, uint32_t, Ge)
Q7_HL(q7op_gt_string, cmp_string, StrGt)
Q7_HL(q7op_ge_string, cmp_string, StrGe)
Q7_HL(q7op_eq_string, cmp_string, StrEq)
Q7_HL(q7op_ne_string, cmp_string, StrNe)
// EQ and NE compare whole bytes and words; REAL and LREAL compare as numbers.
Q7_HL(q7op_eq_8, cmp, T8, uint8_t, Eq)
Q7_HL(q7op_eq_16, cmp, T16, uint16_t, Eq)
Q7_HL(q7op_eq_32, cmp, T32, uint32_t, Eq)
Q7_HL(q7op_eq_real, cmp, T32, float, Eq)
Q7_HL(q7op_eq_time, cmp, TT, uint32_t, Eq)
Q7_HL(q7op_eq_lint, cmp, T64, uint64_t, Eq)
Q7_HL(q7op_eq_lreal, cmp, T64, double, Eq)
Q7_HL(q7op_ne_8, cmp, T8, uint8_t, Ne)
Q7_HL(q7op_ne_16, cmp, T16, uint16_t, Ne)
Q7_HL(q7op_ne_32, cmp, T32, uint32_t, Ne)
Q7_HL(q7op_ne_real, cmp, T32, float, Ne)
Q7_HL(q7op_ne_time, cmp, TT, uint32_t, Ne)
Q7_HL(q7op_ne_lint, cmp, T64, uint64_t, Ne)
Q7_HL(q7op_ne_lreal, cmp, T64, double, Ne)

Q7_HL(q7op_move_8, mov, T8, uint8_t)
Q7_HL(q7op_move_16, mov, T16, uint16_t)
Q7_HL(q7op_move_32, mov, T32, uint32_t)
Q7_HL(q7op_move_time, mov, TT, uint32_t)
Q7_HL(q7op_move_64, mov, T64, uint64_t)
Q7_HL(q7op_move_string, move_string)
Q7_HL(q7op_ldx_8, ldx, T8, uint8_t)
Q7_HL(q7op_ldx_16, ldx, T16, uint16_t)
Q7_HL(q7op_ldx_32, ldx, T32, uint32_t)
Q7_HL(q7op_ldx_time, ldx, TT, uint32_t)
Q7_HL(q7op_ldx_64, ldx, T64, uint64_t)
Q7_HL(q7op_ldx_string, ldx_string)
Q7_HL(q7op_stx_8, stx, T8, uint8_t)
Q7_HL(q7op_stx_16, stx, T16, uint16_t)
Q7_HL(q7op_stx_32, stx, T32, uint32_t)
Q7_HL(q7op_stx_time, stx, TT, uint32_t)
Q7_HL(q7op_stx_64, stx, T64, uint64_t)
Q7_HL(q7op_stx_string, stx_string)

Q7_HL(q7op_or_bool, bin, T8, uint8_t, Or)
Q7_HL(q7op_and_bool, bin, T8, uint8_t, And)
Q7_HL(q7op_xor_bool, bin, T8, uint8_t, Xor)
Q7_HL(q7op_testbits_8, testbits, T8, uint8_t)
Q7_HL(q7op_testbits_16, testbits, T16, uint16_t)
Q7_HL(q7op_testbits_32, testbits, T32, uint32_t)
Q7_HL(q7op_setbits_8, setbits, T8, uint8_t)
Q7_HL(q7op_setbits_16, setbits, T16, uint16_t)
Q7_HL(q7op_setbits_32, setbits, T32, uint32_t)

Q7_HL(q7op_set_true, set_bool, 1)
Q7_HL(q7op_set_false, set_bool, 0)
Q7_HL(q7op_const_8, const_8)
Q7_HL(q7op_const_16, const_16)
Q7_HL(q7op_const_32, const_32, T32)
Q7_HL(q7op_const_time, const_32, TT)
Q7_HL(q7op_const_64, const_64)
Q7_HL(q7op_const_string, const_string)

Q7_H(q7op_lock_8, lock, Q7LK_8, true)
Q7_H(q7op_unlock_8, lock, Q7LK_8, false)
Q7_H(q7op_lock_16, lock, Q7LK_16, true)
Q7_H(q7op_unlock_16, lock, Q7LK_16, false)
Q7_H(q7op_lock_32, lock, Q7LK_32, true)
Q7_H(q7op_unlock_32, lock, Q7LK_32, false)
Q7_H(q7op_lock_64, lock, Q7LK_64, true)
Q7_H(q7op_unlock_64, lock, Q7LK_64, false)
Q7_H(q7op_lock_time, lock, Q7LK_TIME, true)
Q7_H(q7op_unlock_time, lock, Q7LK_TIME, false)
Q7_H(q7op_lock_string, lock, Q7LK_STRING, true)
Q7_H(q7op_unlock_string, lock, Q7LK_STRING, false)
Q7_OP(q7op_unlock_all) {
  // There are no operand words, so pc already points at the next instruction and is returned
  // unchanged.
  Q7VM_UnlockAll(vm.db);
  return pc;
}

// The flag selects RISING or START and stands between V and LK. The raw timer forms use Q7_H
// because a raw address has no lock to test.
Q7_HL(q7op_rising_edge, edge, true)
Q7_HL(q7op_falling_edge, edge, false)
Q7_HL(q7op_timer_start, timer, true)
Q7_HL(q7op_timer_stop, timer, false)
Q7_H(q7op_timer_start_raw, timer_raw, true)
Q7_H(q7op_timer_stop_raw, timer_raw, false)
Q7_HL(q7op_convert, convert)

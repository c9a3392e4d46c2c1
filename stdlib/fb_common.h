// What every built-in block shares: the handler protocol answered from one description per
// class, and the access to a call's parameters (argument words naming typed variables, their
// lock bits) and to the cycle tick.
//
// The family's header for the fb_*.cpp files: the protocol (fb::dispatch) is defined in
// fb_std_table.cpp, each family's handler (Q7Fb_...Handler) in its own fb_*.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/os/q7_clock.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

namespace fb {

// One call of a block: the database, its instance data and its argument words. The word
// count comes from the calling instruction, so a parameter the program did not pass reads
// as index 0 (no variable: reads give 0, writes go nowhere).
struct Call {
  Q7Database* db;
  Q7AppStatus* st;
  uint8_t* inst;
  const uint16_t* args;
  uint32_t nargs;

  uint16_t word(uint32_t k) const {
    if (k >= nargs) return 0;
    uint16_t w;
    std::memcpy(&w, args + k, 2);
    return w;
  }
  uint32_t tick() const { return st ? st->cycle_tick : 0; }
  // Milliseconds from `stamp` to this cycle's tick, reduced to one day.
  uint32_t since(uint32_t stamp) const { return Q7Os_TimeDiff(tick(), stamp); }
  // The tick as a stamp for blocks whose stamp 0 means "not started": never 0.
  uint32_t stamp_now() const { return tick() ? tick() : 1; }

  template <class T> T read(int type, uint32_t k) const {
    T v{};
    if (const void* p = Q7DB_GetVarPtrAndLock(db, type, word(k), nullptr, nullptr))
      std::memcpy(&v, p, sizeof v);
    return v;
  }
  // Writes unless the variable's lock bit for its table is set (or `force`).
  template <class T> void write(int type, uint32_t k, T v, bool force = false) const {
    int lock = 0;
    void* p = Q7DB_GetVarPtrAndLock(db, type, word(k), &lock, nullptr);
    if (p && (force || !lock)) std::memcpy(p, &v, sizeof v);
  }

  bool in_bool(uint32_t k) const { return read<uint8_t>(Q7T_BOOL, k) != 0; }
  int32_t in_dint(uint32_t k) const { return read<int32_t>(Q7T_DINT, k); }
  float in_real(uint32_t k) const { return read<float>(Q7T_REAL, k); }
  double in_lreal(uint32_t k) const { return read<double>(Q7T_LREAL, k); }
  uint32_t in_time(uint32_t k) const { return read<uint32_t>(Q7T_TIME, k); }

  void out_bool(uint32_t k, bool v, bool force = false) const {
    write<uint8_t>(Q7T_BOOL, k, v ? 1 : 0, force);
  }
  void out_dint(uint32_t k, int32_t v, bool force = false) const { write(Q7T_DINT, k, v, force); }
  void out_real(uint32_t k, float v, bool force = false) const { write(Q7T_REAL, k, v, force); }
  void out_lreal(uint32_t k, double v, bool force = false) const { write(Q7T_LREAL, k, v, force); }
  void out_time(uint32_t k, uint32_t v, bool force = false) const { write(Q7T_TIME, k, v, force); }

  template <class R> R& rec() const { return *reinterpret_cast<R*>(inst); }
};

// a + b, held at 2^32 - 1 instead of wrapping.
inline uint32_t add_capped(uint32_t a, uint32_t b) {
  uint64_t s = uint64_t(a) + b;
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(s);
}

// An array argument (first element, element count) located through the raw area when the
// application has one; empty (null, 0) unless every element lies inside what holds it.
struct Array {
  uint8_t* p = nullptr;
  uint32_t n = 0;
};
inline Array array_of(Q7Database* db, int type, uint32_t first, uint32_t count) {
  const uint32_t size = Q7DB_TypeSize(type);
  const int table = Q7DB_TypeTable(type);
  if (size == 0 || count == 0 || table < 0) return {};
  auto* p = static_cast<uint8_t*>(Q7DB_GetVarPtr(db, type, first));
  const int holder = Q7DB_TableBytes(db, Q7TB_RAW) ? int(Q7TB_RAW) : table;
  const uint8_t* base = Q7DB_TableData(db, holder);
  if (!p || !base) return {};
  if (uint64_t(p - base) + uint64_t(count) * size > Q7DB_TableBytes(db, holder)) return {};
  return {p, count};
}
// The array whose two words start at argument word k.
inline Array array_arg(const Call& c, int type, uint32_t k) {
  return array_of(c.db, type, c.word(k), c.word(k + 1));
}
inline float real_at(const Array& a, uint32_t i) {
  float v;
  std::memcpy(&v, a.p + 4u * i, 4);
  return v;
}

// One class: what the registry asks, and the calls it makes. `args` is the number of
// argument words a call must carry; a call with fewer (a damaged program) does nothing.
struct ClassDesc {
  uint16_t class_id;
  uint32_t instance_size;
  uint8_t check_args;
  uint32_t args;
  void (*run)(Call&);
  void (*init)(Call&) = nullptr;  // command 6
  void (*hot)(Call&) = nullptr;   // command 8
  void (*exit)(Call&) = nullptr;  // command 7
};

uint32_t dispatch(const ClassDesc& s, int command, Q7Database* db, void* inst, const uint16_t* args,
                  const uint16_t* instr);

// The handler of a class described by S.
template <const ClassDesc* S>
uint32_t handler(int command, Q7Database* db, void*, void* inst, const uint16_t* args,
                 const uint16_t* instr) {
  return dispatch(*S, command, db, inst, args, instr);
}

struct Entry {
  const ClassDesc* desc;
  Q7FbHandler handler;
};
template <const ClassDesc* S> constexpr Entry entry() { return {S, &handler<S>}; }
template <size_t N> Q7FbHandler find(const Entry (&table)[N], uint16_t class_id) {
  for (const Entry& e : table)
    if (e.desc->class_id == class_id) return e.handler;
  return nullptr;
}

}  // namespace fb

// The handlers of each family, by class id; null for an id the family does not serve.
Q7FbHandler Q7Fb_LogicHandler(uint16_t class_id);
Q7FbHandler Q7Fb_TimerHandler(uint16_t class_id);
Q7FbHandler Q7Fb_AnalogHandler(uint16_t class_id);
Q7FbHandler Q7Fb_CurveHandler(uint16_t class_id);
Q7FbHandler Q7Fb_SerialHandler(uint16_t class_id);
Q7FbHandler Q7Fb_CalendarHandler(uint16_t class_id);
Q7FbHandler Q7Fb_QueueHandler(uint16_t class_id);
Q7FbHandler Q7Fb_CsvLogHandler(uint16_t class_id);
Q7FbHandler Q7Fb_SigPlayHandler(uint16_t class_id);

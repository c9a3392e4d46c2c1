// What every remote-module block (digital, analog, counter and frequency, GNSS, logger)
// shares: the instance header (entry index, then OK), the lifecycle answers, the check that
// the call carries its arguments, the steps a family routine starts each cycle with, and
// hexadecimal digits written into a command or read from a reply room.
#pragma once

#include <cstdint>
#include <cstring>

#include "fblib/fb_args.h"
#include "platform/io/rmod/rmod_entry.h"

namespace rmodblk {

constexpr int kEntryIndex = 0;  // instance byte 0: the poll-table entry, 255 = none
constexpr int kOk = 1;          // instance byte 1: the module answers

// A block's answer to every command but run: 3 its instance size; 6 (instance init) marks the
// entry unregistered, then calls `init` (when given) for the family's own fields; 9 yes;
// everything else 0.
uint32_t answer(int command, void* instance, uint32_t size, void (*init)(uint8_t*) = nullptr);
// The same, with instance init first clearing every byte after the header (readings, input
// bytes, refresh count), so that `init` only sets the family's own starting values.
uint32_t answer_cleared(int command, void* instance, uint32_t size,
                        void (*init)(uint8_t*) = nullptr);

// The run can go ahead: instance data and argument words are there, and the calling
// instruction (when one is given) holds at least `needed` argument words, so that no
// argument is read past the call.
bool runnable(const void* instance, const uint16_t* args, const uint16_t* instr, int needed);

// The start of a family routine each cycle: registration or the port check, then the entry's
// enable := EN. An invalid entry: the routine returns 0.
RmodEntry begin(uint8_t* instance, bool enable, int32_t port, int32_t address,
                const RmodEntryLayout& layout);

// The OK byte follows the entry's OK once a request of the entry was answered or timed out.
inline void follow_ok(uint8_t* instance, const RmodEntry& e) {
  if (e.polled()) instance[kOk] = e.ok() ? 1 : 0;
}

// EN is FALSE now and was TRUE in the previous cycle.
inline bool enable_fell(const RmodEntry& e, bool enable) { return !enable && e.enable_prev(); }

// Writes `value` as `digits` upper-case hexadecimal digits, most significant first, into
// command k's characters from position `at`; false when they are not all there.
bool put_hex(RmodEntry& e, int k, int at, int digits, uint32_t value);
// The `digits` hexadecimal digits of command k's reply room from position `at` as one
// number, most significant first (characters that are no digit give meaningless values, as
// a module's garbage would); 0 when the room does not hold them.
uint32_t get_hex(const RmodEntry& e, int k, int at, int digits);

// Writes `n` characters into command k's characters from position `at`; false when they are
// not all there.
bool put_text(RmodEntry& e, int k, int at, const char* chars, int n);
// The `n` characters of command k's reply room from position `at`; null when the room does
// not hold them.
const char* room_at(const RmodEntry& e, int k, int at, int n);

// Instance fields wider than a byte, at their offsets (instance data has no alignment).
template <class T>
T get(const uint8_t* instance, int at) {
  T v;
  std::memcpy(&v, instance + at, sizeof v);
  return v;
}
template <class T>
void put(uint8_t* instance, int at, T v) {
  std::memcpy(instance + at, &v, sizeof v);
}
// The same value, bit for bit: a REAL output that is not a number is not "changed" in every
// cycle.
inline bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A block call's argument variables, by their position in the call.
struct Args {
  Q7Database* db;
  const uint16_t* words;
  bool b(int i) const { return fb::get_bool(db, fb::word(words, i)); }
  int32_t d(int i) const { return fb::get_dint(db, fb::word(words, i)); }
  float r(int i) const { return fb::get_real(db, fb::word(words, i)); }
  void set_b(int i, bool v) const { fb::set_bool(db, fb::word(words, i), v); }
  void set_d(int i, int32_t v) const { fb::set_dint(db, fb::word(words, i), v); }
  void set_r(int i, float v) const { fb::set_real(db, fb::word(words, i), v); }
};

// The refresh count at `at`: 0 in every 1000th cycle, when every output is written again.
inline bool refresh_due(const uint8_t* instance, int at) { return get<uint16_t>(instance, at) == 0; }
inline void refresh_step(uint8_t* instance, int at) {
  const uint16_t n = get<uint16_t>(instance, at);
  put<uint16_t>(instance, at, n >= 999 ? 0 : uint16_t(n + 1));
}

}  // namespace rmodblk

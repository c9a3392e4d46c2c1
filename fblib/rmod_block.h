// What every remote-module block (digital, analog, counter and frequency, GNSS, logger)
// shares: the instance header (entry index, then OK), the lifecycle answers, the check that
// the call carries its arguments, the steps a family routine starts each cycle with, and
// hexadecimal digits written into a command or read from a reply room.
#pragma once

#include <cstdint>

#include "platform/io/rmod/rmod_entry.h"

namespace rmodblk {

constexpr int kEntryIndex = 0;  // instance byte 0: the poll-table entry, 255 = none
constexpr int kOk = 1;          // instance byte 1: the module answers

// A block's answer to every command but run: 3 its instance size; 6 (instance init) marks the
// entry unregistered, then calls `init` (when given) for the family's own fields; 9 yes;
// everything else 0.
uint32_t answer(int command, void* instance, uint32_t size, void (*init)(uint8_t*) = nullptr);

// The run can go ahead: instance data and argument words are there, and the calling
// instruction (when one is given) holds at least `needed` argument words, so that no
// argument is read past the call.
bool runnable(const void* instance, const uint16_t* args, const uint16_t* instr, int needed);

// The start of a family routine each cycle: registration or the port check, then the entry's
// enable := EN. An invalid entry: the routine returns 0.
RmodEntry begin(uint8_t* instance, bool enable, int32_t port, int32_t address,
                const RmodEntrySpec& spec);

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

}  // namespace rmodblk

// The counter services of the slot serial-bus counter modules, for the counter functions
// (COUNTER_*): 64-bit totals of the 2-channel module in counter mode (94596, channels 0..1)
// and the 8-channel module with 8 or 4 counters (94361, channels 0..7 or 0..3), kept in
// the slot's 32-word counter block of the I/O driver's area, so that a hot restart carries
// them over and a cold start clears them. The module only reads its 32-bit hardware counts;
// the totals advance by the progress since a channel's base when they are asked for.
//
// Counter block, 32-bit words: the 94596: two totals (low word first) at words 0..3, two
// bases at words 4, 5, two counting flags at bytes 24, 25. The 94361: eight totals at words
// 0..15, eight bases at words 16..23, eight counting flags at bytes 96..103 (four counters use
// the first four). A flag's bit 0 is set while counting, bit 1 while its base is still to be
// taken from the module's next count read. With four counters, counter n is the module's
// hardware count 2n.
//
// Each service takes the module of sbus_get_module(slot) (null: none) and gives 0 for no
// module, a module of another kind, a channel outside its range or a missing counter block.
// PLC cycle thread only (the programs and the I/O exchange).
#pragma once

#include <cstdint>

struct SbusModule;

// 1 when the module counts on this channel (a counter kind, a channel in range, a block).
int sbus_cnt_usable(const SbusModule* m, int channel);
// Counting from the channel's hardware count now (from the module's next count read while its
// counts are not valid, and from 0 while the module is still to clear the counter): 1, or 0
// when already counting (or refused).
int sbus_cnt_start(SbusModule* m, int channel);
// The total brought up to date, then counting ends and the module is asked to clear the
// hardware counter: 1 for a usable channel, counting or not.
int sbus_cnt_stop(SbusModule* m, int channel);
int sbus_cnt_is_running(const SbusModule* m, int channel);
// The total. While counting and the module's data is valid (and no clear of the counter is
// still to come), first adds the progress since the base and moves the base to the hardware
// count. A hardware count below the base has
// wrapped: two counters and eight add 0xFFFFFFFF - base + count, four add
// 2^32 - base + count.
uint64_t sbus_cnt_get(SbusModule* m, int channel);
// Sets the total (the hardware count and the base stay): 1.
int sbus_cnt_set(SbusModule* m, int channel, uint32_t low, uint32_t high);

// For the counter classes. The module has cleared the channel's hardware counter on request.
void sbus_cnt_cleared(SbusModule* m, int channel);
// A count read was taken whole. A channel started while the module's counts were not valid
// takes its base now. On the first read after the module was found (again), a counting
// channel whose hardware count is below its base counted from 0 since the module started
// again (it lost its power), not across a wrap.
void sbus_cnt_counts_read(SbusModule* m);

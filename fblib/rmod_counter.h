// The remote counter and frequency modules: the instance records of their blocks, which keep
// 64-bit counts accumulated from the modules' 32-bit counter readings, and the services
// through which the counter functions (COUNTER_GET, COUNTER_RESET, COUNTER_START,
// COUNTER_STATE, COUNTER_STOP) reach those counts by COM port, module address and channel.
//
// A counting block publishes its instance in `g_rmod_counter_map` (platform/io/rmod/rmod.h)
// at its table and module address when it registers; the map is emptied by the relink and
// the stop, and rebuilt by the blocks on the relink cycle. Counts live in the instance: a
// relink (or hot restart) with the same block kind keeps them, a registration with another
// kind zeroes them, a falling EN zeroes them. A channel counts while its enable byte is 1;
// the module's readings advance all the same, so no pulses of a stopped time are counted.
#pragma once

#include <cstdint>

// Blocks of module 94361 (frequency, 4 or 8 counters), instance size 120.
struct RmodCounter8Instance {
  uint8_t entry_index;  // 255: not registered
  uint8_t ok;
  uint8_t prev_ok;
  uint8_t resync;  // 1: the next good reading only becomes the last readings
  int32_t stored_kind;
  int64_t counts[8];  // the frequency block keeps its readings here
  uint32_t last[8];   // the module's last readings
  uint8_t enable[8];  // 1: the channel counts (COUNTER_START, COUNTER_STOP)
  uint32_t last_time;  // ms tick of the last reading, or of the loss of the module
};

// The block of module 4229 (3 counters, 3 digital inputs), instance size 56.
struct RmodCounter3Instance {
  uint8_t entry_index;
  uint8_t ok;
  uint8_t prev_ok;
  uint8_t resync;
  int32_t stored_kind;
  int64_t counts[3];
  uint32_t last[3];
  uint8_t enable[3];
  uint8_t inputs[3];
  uint32_t last_time;
};

// The blocks of modules 4215 and 94596 (2 counters or frequencies, 2 digital outputs),
// instance size 48.
struct RmodCounter2Instance {
  uint8_t entry_index;
  uint8_t ok;
  uint8_t prev_ok;
  uint8_t resync;
  int32_t stored_kind;
  int64_t counts[2];
  uint32_t last[2];
  uint8_t outputs_last[2];
  uint8_t enable[2];
  uint16_t refresh_count;
  uint32_t last_time;
};

static_assert(sizeof(RmodCounter8Instance) == 120);
static_assert(sizeof(RmodCounter3Instance) == 56);
static_assert(sizeof(RmodCounter2Instance) == 48);

// ---- the counts as the counter functions reach them ----------------------------------------
// `module` is the MODULE input of the counter functions: 94596 or 4215 (a 2-channel module,
// channels 0..1, registered by D_4215_CNT or D_94596_CNT), 4229 (channels 0..2) or 94361
// (channels 0..7, registered by D_94361_CNT4 or D_94361_CNT8). `port` is the COM port and
// `address` the module address. Each answers false, and changes nothing, when the port has
// no poll table, the address is outside 1..255, the channel is outside the module's range,
// no counting block registered for that module in this run, or the one that did is of
// another kind (a frequency block never is).
bool rmod_cnt_usable(int32_t port, int32_t address, int32_t module, int32_t channel);
// The channel's 64-bit count and whether it counts.
bool rmod_cnt_value(int32_t port, int32_t address, int32_t module, int32_t channel,
                    uint64_t* value, bool* counting);
// Counting on (off) from now: the module's later pulses are (are not) added.
bool rmod_cnt_start(int32_t port, int32_t address, int32_t module, int32_t channel);
bool rmod_cnt_stop(int32_t port, int32_t address, int32_t module, int32_t channel);
// The channel's count := `preset`; counting goes on from there.
bool rmod_cnt_preset(int32_t port, int32_t address, int32_t module, int32_t channel,
                     uint64_t preset);

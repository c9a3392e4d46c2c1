// BOOL recorder: a small logic analyser in the kernel. It samples up to eight BOOL variables
// into a 900-sample buffer (one byte per sample), every cycle or at a fixed period, with
// optional start and stop triggers on two further BOOL variables. Its whole state is
// database table 27 (Q7TraceRecord), so it is saved with the database and survives a hot
// start. Set-up, command and sampling run on the cycle thread; the two answers are built for
// the workstation under the cycle mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct Q7Database;

constexpr uint32_t Q7TRACE_SAMPLES = 900;
constexpr uint32_t Q7TRACE_VARIABLES = 8;
constexpr uint32_t Q7TRACE_STATUS_SIZE = 32;
constexpr uint32_t Q7TRACE_ANSWER_SIZE = 922;

enum Q7TraceFlag : uint16_t {
  Q7TRF_ENABLED = 0x0001,
  Q7TRF_START_NOW = 0x0002,
  Q7TRF_STOP_FULL = 0x0008,     // otherwise the buffer wraps
  Q7TRF_START_FALLING = 0x0010, // otherwise rising
  Q7TRF_STOP_FALLING = 0x0020,  // otherwise rising
  Q7TRF_RECORDING = 0x0100,
  Q7TRF_FULL = 0x0200,
  Q7TRF_START_SEEN = 0x0400,
  Q7TRF_STATE_BITS = 0x0700     // never taken from a set-up
};

// Table 27, 960 bytes (native byte order, as the rest of the database).
struct Q7TraceRecord {
  uint32_t period;          // ms; 0 = one sample per cycle
  uint32_t last_time;       // tick of the last sample (period) / cycle counter (cycle mode)
  uint32_t remaining;       // delay still to run after a trigger (cycles or ms)
  uint32_t count_high;      // 64-bit count of samples taken
  uint32_t count_low;
  uint32_t stop_date;       // packed date of the stop
  uint32_t stop_time;       // time of day of the stop, ms
  uint16_t start_delay;     // sample periods
  uint16_t stop_delay;
  uint16_t variables[Q7TRACE_VARIABLES];  // BOOL indexes; 0 ends the list
  uint16_t flags;           // Q7TraceFlag
  uint16_t start_trigger;   // BOOL index, 0 = none
  uint16_t stop_trigger;
  uint16_t length;          // samples in the buffer, 0..900
  uint8_t start_last;
  uint8_t stop_last;
  uint8_t samples[Q7TRACE_SAMPLES];
  uint8_t reserved[2];
};
static_assert(sizeof(Q7TraceRecord) == 960);
static_assert(offsetof(Q7TraceRecord, samples) == 58);

// The record of table 27, null when the table is absent or too small.
Q7TraceRecord* Q7Trace_GetRecord(Q7Database* database);

// Set-up instruction. `first` is the instruction's first operand word (0: no set-up block,
// the recorder is only cleared); `ops` the block that follows it: +0 flags, +1 period high
// half, +2 low half, +3 start trigger, +4 stop trigger, +5 start delay, +6 stop delay,
// +7 number n of variables, +8.. the n indexes (at most 8 taken). The caller has checked
// that the n words lie in the code.
void Q7Trace_Setup(Q7Database* database, uint16_t first, const uint16_t* ops);
// Start (`start` non-zero) or stop instruction; `spare` is the instruction's second operand,
// not used.
void Q7Trace_Command(Q7Database* database, uint16_t start, uint16_t spare);
// One recorder step, once per cycle after the programs.
void Q7Trace_Sample(Q7Database* database);
// Stop date and time := the current packed date and time of day.
void Q7Trace_StampStop(Q7TraceRecord* record);

// Workstation answers (big-endian). The status answer is 32 bytes, the sample answer 922;
// Get* write that many bytes to `out` and return the count (a database without table 27
// gives the same sizes with zero contents). Reading the samples while recording stamps the
// stop first.
uint32_t Q7Trace_GetStatusSize(Q7Database* database);
uint32_t Q7Trace_GetStatus(Q7Database* database, uint8_t* out);
uint32_t Q7Trace_GetSamplesSize(Q7Database* database);
uint32_t Q7Trace_GetSamples(Q7Database* database, uint8_t* out);

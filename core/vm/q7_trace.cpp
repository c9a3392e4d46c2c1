// BOOL recorder: set-up, commands, the per-cycle step and the workstation's two answers.
#include "core/vm/q7_trace.h"

#include <cstring>

#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/vm/q7_database.h"

namespace {

bool boolValue(Q7Database* db, uint16_t index) {
  const void* p = index ? Q7DB_GetVarPtr(db, Q7T_BOOL, index) : nullptr;
  return p && *static_cast<const uint8_t*>(p) != 0;
}

uint32_t cycleTick(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st ? st->cycle_tick : 0;
}

// The configured edge: rising unless the falling flag is set.
bool isEdge(bool value, bool last, uint16_t flags, uint16_t falling_flag) {
  // An edge needs a change since the last step; only then does the new value alone tell the
  // direction, true for rising and false for falling.
  if (value == last) return false;
  return (flags & falling_flag) ? !value : value;
}

// A delay of d sample periods in milliseconds, held at the largest 32-bit value.
uint32_t delayMs(uint16_t d, uint32_t period) {
  // Multiplied in 64 bits, as 65535 periods of 100000 ms give 6553500000, which a 32-bit product
  // would wrap to 2258532704.
  uint64_t ms = uint64_t(d) * period;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
}

void stopRecording(Q7TraceRecord* r) {
  // Only the recording bit goes. Q7TRF_START_SEEN stays, so neither the start trigger nor a start
  // command begins a second recording until Q7Trace_Setup clears the record.
  r->flags = uint16_t(r->flags & ~Q7TRF_RECORDING);
  Q7Trace_StampStop(r);
}

void takeSample(Q7Database* db, Q7TraceRecord* r) {
  // The two halves are joined before adding so that the carry passes: high 0, low 0xFFFFFFFF
  // becomes high 1, low 0.
  uint64_t count = (uint64_t(r->count_high) << 32 | r->count_low) + 1;
  r->count_high = uint32_t(count >> 32);
  r->count_low = uint32_t(count);
  uint8_t bits = 0;
  // Variable i fills bit i, so with two variables of which only the second is true the sample byte
  // is 2.
  for (uint32_t i = 0; i < Q7TRACE_VARIABLES && r->variables[i] != 0; ++i)
    if (boolValue(db, r->variables[i])) bits = uint8_t(bits | 1u << i);
  // The length never leaves the buffer, whatever a reloaded record holds.
  if (r->length >= Q7TRACE_SAMPLES) r->length = 0;
  r->samples[r->length++] = bits;
}

}  // namespace

Q7TraceRecord* Q7Trace_GetRecord(Q7Database* db) {
  if (!db || Q7DB_TableBytes(db, Q7TB_TRACE) < sizeof(Q7TraceRecord)) return nullptr;
  return reinterpret_cast<Q7TraceRecord*>(Q7DB_TableData(db, Q7TB_TRACE));
}

void Q7Trace_StampStop(Q7TraceRecord* r) {
  if (!r) return;
  r->stop_date = Q7Os_GetDate();
  r->stop_time = Q7Os_GetTimeOfDay();
}

void Q7Trace_Setup(Q7Database* db, uint16_t first, const uint16_t* ops) {
  Q7TraceRecord* r = Q7Trace_GetRecord(db);
  if (!r) return;
  std::memset(r, 0, sizeof *r);
  if (first == 0 || !ops) return;
  r->flags = uint16_t(ops[0] & ~Q7TRF_STATE_BITS);
  r->period = uint32_t(ops[1]) << 16 | ops[2];
  r->start_trigger = ops[3];
  r->stop_trigger = ops[4];
  r->start_delay = ops[5];
  r->stop_delay = ops[6];
  uint32_t n = ops[7] < Q7TRACE_VARIABLES ? ops[7] : Q7TRACE_VARIABLES;
  for (uint32_t i = 0; i < n; ++i) r->variables[i] = ops[8 + i];
  // The triggers' present values are the baseline, so a BOOL that is already true here is no
  // rising edge in the first step.
  r->start_last = boolValue(db, r->start_trigger);
  r->stop_last = boolValue(db, r->stop_trigger);
  if ((r->flags & (Q7TRF_ENABLED | Q7TRF_START_NOW)) == (Q7TRF_ENABLED | Q7TRF_START_NOW))
    r->flags |= Q7TRF_RECORDING | Q7TRF_START_SEEN;
  if (r->period) r->last_time = cycleTick(db);
}

void Q7Trace_Command(Q7Database* db, uint16_t start, uint16_t /*spare*/) {
  Q7TraceRecord* r = Q7Trace_GetRecord(db);
  if (!r || !(r->flags & Q7TRF_ENABLED)) return;
  if (start) {
    if (r->flags & Q7TRF_START_SEEN) return;
    r->flags |= Q7TRF_RECORDING | Q7TRF_START_SEEN;
    if (r->period) r->last_time = cycleTick(db);
  } else if (r->flags & Q7TRF_RECORDING) {
    // A stop delay still running down would otherwise start the recording again.
    r->remaining = 0;
    stopRecording(r);
  }
}

// The order of the steps matters because `remaining` serves both delays and the recording flag
// tells which one runs: clear means the start delay of step 2, set means the stop delay of step 7.
// A stop must therefore leave `remaining` at 0, and recording begins only with it at 0.
void Q7Trace_Sample(Q7Database* db) {
  Q7TraceRecord* r = Q7Trace_GetRecord(db);
  if (!r || !(r->flags & Q7TRF_ENABLED)) return;
  const uint32_t tick = cycleTick(db);
  const bool periodic = r->period != 0;

  // 1. start trigger
  if (r->start_trigger) {
    bool v = boolValue(db, r->start_trigger);
    if (!(r->flags & (Q7TRF_START_SEEN | Q7TRF_RECORDING)) &&
        isEdge(v, r->start_last, r->flags, Q7TRF_START_FALLING)) {
      // Cycle mode adds one because step 2 already counts down in the trigger's own cycle: a delay
      // of 3 is set to 4, drops to 3 at once, and recording starts three cycles after the trigger.
      if (r->start_delay)
        r->remaining = periodic ? delayMs(r->start_delay, r->period) : r->start_delay + 1u;
      else
        r->flags |= Q7TRF_RECORDING;
      if (periodic) r->last_time = tick;
      r->flags |= Q7TRF_START_SEEN;
    }
    r->start_last = v;
  }

  // 2. start delay: no sample while it runs
  if (!(r->flags & Q7TRF_RECORDING) && r->remaining != 0) {
    if (!periodic) {
      if (--r->remaining == 0) r->flags |= Q7TRF_RECORDING;
    } else {
      // Milliseconds run down from the trigger; recording starts at the delay's end, so the
      // first sample follows one period after it.
      uint32_t e = Q7Os_TimeDiff(tick, r->last_time);
      if (e >= r->remaining) {
        // Time past the delay's end is credited to the first period: with last_time 1000,
        // remaining 50 and tick 1070, last_time becomes 1050, not 1070.
        r->last_time = tick - (e - r->remaining);
        r->remaining = 0;
        r->flags |= Q7TRF_RECORDING;
      } else {
        r->remaining -= e;
        r->last_time = tick;
      }
    }
  }

  // 3.
  if (!(r->flags & Q7TRF_RECORDING)) return;

  // 4. pacing
  uint32_t elapsed = 0;
  if (periodic) {
    elapsed = Q7Os_TimeDiff(tick, r->last_time);
    // Steps that are not yet due leave here, so the stop delay and stop trigger below are handled
    // only when a sample was taken.
    if (elapsed < r->period) return;
    r->last_time = tick;
  } else {
    ++r->last_time;
  }

  // 5., 6. the sample and a full buffer
  takeSample(db, r);
  if (r->length >= Q7TRACE_SAMPLES) {
    r->flags |= Q7TRF_FULL;
    if (r->flags & Q7TRF_STOP_FULL) {
      r->length = Q7TRACE_SAMPLES;
      r->remaining = 0;
      stopRecording(r);
      return;
    }
    // The next sample overwrites the oldest one; from then on, with Q7TRF_FULL set and length L,
    // samples[L] is the oldest.
    r->length = 0;
  }

  // 7. stop delay running
  if (r->remaining != 0) {
    uint32_t step = periodic ? elapsed : 1u;
    r->remaining = step >= r->remaining ? 0 : r->remaining - step;
    if (r->remaining == 0) stopRecording(r);
    return;
  }

  // 8. stop trigger
  if (r->stop_trigger) {
    bool v = boolValue(db, r->stop_trigger);
    if (isEdge(v, r->stop_last, r->flags, Q7TRF_STOP_FALLING)) {
      if (r->stop_delay) {
        // Cycle mode adds no extra one here, as step 7 lies above and first counts at the next
        // sample: a delay of 3 takes three more samples after this one.
        r->remaining = periodic ? delayMs(r->stop_delay, r->period) : r->stop_delay;
        if (periodic) r->last_time = tick;
      } else {
        stopRecording(r);
      }
    }
    r->stop_last = v;
  }
}

uint32_t Q7Trace_GetStatusSize(Q7Database*) { return Q7TRACE_STATUS_SIZE; }
uint32_t Q7Trace_GetSamplesSize(Q7Database*) { return Q7TRACE_ANSWER_SIZE; }

uint32_t Q7Trace_GetStatus(Q7Database* db, uint8_t* out) {
  if (!out) return 0;
  std::memset(out, 0, Q7TRACE_STATUS_SIZE);
  // The leading length does not count its own two bytes, so it is 30.
  Q7_PutBE16(out, uint16_t(Q7TRACE_STATUS_SIZE - 2));
  const Q7TraceRecord* r = Q7Trace_GetRecord(db);
  if (!r) return Q7TRACE_STATUS_SIZE;
  Q7_PutBE16(out + 2, r->flags);
  Q7_PutBE32(out + 4, r->period);
  Q7_PutBE16(out + 8, r->start_delay);
  Q7_PutBE16(out + 10, r->stop_delay);
  Q7_PutBE16(out + 12, r->start_trigger);
  Q7_PutBE16(out + 14, r->stop_trigger);
  for (uint32_t i = 0; i < Q7TRACE_VARIABLES; ++i) Q7_PutBE16(out + 16 + 2 * i, r->variables[i]);
  return Q7TRACE_STATUS_SIZE;
}

uint32_t Q7Trace_GetSamples(Q7Database* db, uint8_t* out) {
  if (!out) return 0;
  std::memset(out, 0, Q7TRACE_ANSWER_SIZE);
  Q7_PutBE16(out, uint16_t(Q7TRACE_ANSWER_SIZE - 2));
  Q7TraceRecord* r = Q7Trace_GetRecord(db);
  if (!r) return Q7TRACE_ANSWER_SIZE;
  // A running recording has no stop time yet, so the answer carries the time of reading; the
  // actual stop later overwrites it.
  if (r->flags & Q7TRF_RECORDING) Q7Trace_StampStop(r);
  Q7_PutBE32(out + 2, r->count_high);
  Q7_PutBE32(out + 6, r->count_low);
  Q7_PutBE16(out + 10, r->flags);
  Q7_PutBE16(out + 12, r->length);
  Q7_PutBE32(out + 14, r->stop_date);
  Q7_PutBE32(out + 18, r->stop_time);
  std::memcpy(out + 22, r->samples, Q7TRACE_SAMPLES);
  return Q7TRACE_ANSWER_SIZE;
}

// The schedule's outputs: the public variables that receive each channel's values, and the
// values the evaluator left for them until the cycle writes them.
#include "platform/sched_outputs.h"

#include <cstring>
#include <mutex>

#include "core/vm/q7_database.h"

namespace {

// One output variable: by index in its typed table, or by offset in the raw area.
struct Binding {
  uint8_t bound;
  uint8_t type;
  uint16_t index;
  uint32_t raw_offset;
};

// The values a pass left for a channel's outputs, until the cycle writes them.
struct Pending {
  uint8_t due;
  uint8_t out_bool;
  int32_t out_dint;
  float out_real;
};

enum { kBool = 0, kDint = 1, kReal = 2 };
constexpr uint8_t kOutputType[3] = {Q7T_BOOL, Q7T_DINT, Q7T_REAL};

// Taken by the evaluator's pass (inside its own lock), the cycle thread and the stop.
std::mutex s_lock;
Binding s_outputs[SCHED_OUTPUT_CHANNELS][3];
Pending s_pending[SCHED_OUTPUT_CHANNELS];

// The variable of a binding in `db`, or null when it names none of its variables; *locked
// tells whether the workstation has forced it.
uint8_t* locate(Q7Database* db, const Binding& b, int* locked) {
  *locked = 0;
  if (b.raw_offset == 0)
    return static_cast<uint8_t*>(Q7DB_GetVarPtrAndLock(db, b.type, b.index, locked, nullptr));
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  if (!raw || uint64_t(b.raw_offset) + Q7DB_TypeSize(b.type) > Q7DB_TableBytes(db, Q7TB_RAW))
    return nullptr;
  return raw + b.raw_offset;
}

}  // namespace

void sched_write_outputs(int channel, uint8_t out_bool, int32_t out_dint, float out_real) {
  if (channel < 1 || channel > SCHED_OUTPUT_CHANNELS) return;
  std::lock_guard<std::mutex> guard(s_lock);
  s_pending[channel - 1] = {1, out_bool, out_dint, out_real};
}

void sched_forget_outputs() {
  std::lock_guard<std::mutex> guard(s_lock);
  std::memset(s_outputs, 0, sizeof s_outputs);
}

void sched_drop_outputs() {
  std::lock_guard<std::mutex> guard(s_lock);
  std::memset(s_outputs, 0, sizeof s_outputs);
  std::memset(s_pending, 0, sizeof s_pending);
}

void sched_bind_output(uint16_t address, uint8_t type, uint16_t index, uint32_t raw_offset) {
  if (address < SCHED_FIRST_ADDRESS || address > SCHED_LAST_ADDRESS) return;
  const int channel = (address - SCHED_FIRST_ADDRESS) / 3;
  const int kind = (address - SCHED_FIRST_ADDRESS) % 3;
  if (type != kOutputType[kind]) return;
  std::lock_guard<std::mutex> guard(s_lock);
  s_outputs[channel][kind] = {1, type, index, raw_offset};
}

void sched_apply_outputs(Q7Database* db) {
  if (!db) return;
  std::lock_guard<std::mutex> guard(s_lock);
  for (int c = 0; c < SCHED_OUTPUT_CHANNELS; ++c) {
    Pending& p = s_pending[c];
    if (!p.due) continue;
    p.due = 0;
    for (int k = kBool; k <= kReal; ++k) {
      const Binding& b = s_outputs[c][k];
      if (!b.bound) continue;
      int locked = 0;
      uint8_t* v = locate(db, b, &locked);
      if (!v || locked) continue;
      if (k == kBool) *v = p.out_bool ? 1 : 0;
      if (k == kDint) std::memcpy(v, &p.out_dint, 4);
      if (k == kReal) std::memcpy(v, &p.out_real, 4);
    }
  }
}

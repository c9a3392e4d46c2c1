// The schedule evaluator and the outputs it drives.
#include "platform/sched_eval.h"

#include <cstring>
#include <mutex>

#include "core/os/q7_clock.h"
#include "host/ce_base.h"
#include "host/fleetmem.h"

std::atomic<uint8_t> sched_file_changed{0};

namespace {

// Everything below is guarded by s_lock: the monitor's pass, the cycle's I/O exchange, the
// loader and the stop each hold it for a short while. A pass holds it from start to end, so
// a stop (which takes it to clear the configured flag) waits for it.
std::mutex s_lock;
SchedTable s_live;
uint8_t s_previous[SCHED_CHANNELS];
std::atomic<uint8_t> s_configured{0};
uint32_t s_last_evaluation = 0;

const SchedSlot* find_locked(int channel, int period, int list, int special, uint32_t time) {
  if (channel < 1 || channel > SCHED_CHANNELS || period < 0 || period >= SCHED_PERIODS ||
      list < 0 || list > SCHED_LISTS || time >= 2400)
    return nullptr;
  const SchedPeriod& p = s_live.channel[channel - 1].period[period];
  uint8_t table;
  if (list < SCHED_LISTS) {
    table = p.list_table[list];
  } else {
    if (special < 0 || special >= SCHED_SPECIALS) return nullptr;
    table = p.special_table[special];
  }
  if (table >= SCHED_TABLES) return nullptr;
  // The higher slot wins where slots overlap; the end is exclusive.
  for (int s = SCHED_SLOTS - 1; s >= 0; --s) {
    const SchedSlot& slot = p.slot[table][s];
    if (slot.start == SCHED_SLOT_UNUSED) continue;
    if (slot.start <= time && time < slot.end) return &slot;
  }
  return nullptr;
}

// Month and day alone (a yearly period stands for every year, so a range may run over New
// Year: 1 November to 31 March holds December and February).
bool period_holds(const SchedPeriod& p, uint32_t today, uint32_t month_day) {
  if (!p.yearly) return p.start <= today && today <= p.end;
  uint32_t start = p.start % 10000, end = p.end % 10000;
  if (start <= end) return start <= month_day && month_day <= end;
  return month_day >= start || month_day <= end;
}

struct Today {
  uint32_t date;       // year x 10000 + month x 100 + day
  uint32_t month_day;  // month x 100 + day
  uint32_t weekday;    // 0 = Sunday
  uint32_t time;       // hour x 100 + minute
};

bool write_slot(int channel, const SchedSlot* slot) {
  if (!slot) return false;
  sched_write_outputs(channel, slot->out_bool, slot->out_dint, slot->out_real);
  return true;
}

void evaluate_channel(int channel, const Today& now) {
  const SchedChannel& ch = s_live.channel[channel - 1];
  int period = -1;
  for (int p = SCHED_PERIODS - 1; p >= 1 && period < 0; --p)
    if (ch.period_enable[p] && period_holds(ch.period[p], now.date, now.month_day)) period = p;
  if (period < 0 && ch.period_enable[0]) period = 0;
  if (period >= 0) {
    const SchedPeriod& p = ch.period[period];
    if (p.list_enable[3]) {
      for (int k = 0; k < SCHED_SPECIALS; ++k) {
        uint32_t date = p.special[k];
        if (date == 0) continue;
        if (p.yearly ? date % 10000 != now.month_day : date != now.date) continue;
        // Only the first matching date counts; without a slot the weekday lists follow.
        if (write_slot(channel, find_locked(channel, period, SCHED_LISTS, k, now.time))) return;
        break;
      }
    }
    for (int l = SCHED_LISTS - 1; l >= 0; --l)
      if (p.list_enable[l] && p.weekday[l][now.weekday] &&
          write_slot(channel, find_locked(channel, period, l, 0, now.time)))
        return;
  }
  sched_write_outputs(channel, ch.default_bool, ch.default_dint, ch.default_real);
}

}  // namespace

void sched_clear() {
  std::lock_guard<std::mutex> guard(s_lock);
  std::memset(s_live.enable, 0, sizeof s_live.enable);
  s_live.highest = 0;
  for (SchedChannel& ch : s_live.channel) {
    std::memset(ch.period_enable, 0, sizeof ch.period_enable);
    ch.default_bool = 0;
    ch.default_dint = 0;
    ch.default_real = 0.0f;
    for (SchedPeriod& p : ch.period) {
      p.yearly = 0;
      std::memset(p.list_enable, 0, sizeof p.list_enable);
    }
  }
}

void sched_install_table(const SchedTable* table) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_live = *table;
}

void sched_run() {
  if (!s_configured) return;
  int16_t reload = 0;
  UserShare_Get_Short(SCHED_RELOAD_REGISTER, &reload);
  if (reload == 1) sched_reload_file();

  std::lock_guard<std::mutex> guard(s_lock);
  if (!s_configured) return;
  for (int c = 0; c < SCHED_CHANNELS; ++c) {
    if (s_previous[c] && !s_live.enable[c]) sched_write_outputs(c + 1, 0, 0, 0.0f);
    s_previous[c] = s_live.enable[c];
  }
  if (s_live.highest == 0) return;
  const uint32_t tick = GetTickCount();
  const ClockSnapshot clock = Q7Os_ReadClock();
  if (uint32_t(tick - s_last_evaluation) < 5000 && clock.second > 4) return;
  s_last_evaluation = tick;
  Today now{uint32_t(clock.year) * 10000 + clock.month * 100u + clock.day,
            clock.month * 100u + clock.day, clock.weekday == 7 ? 0u : clock.weekday,
            clock.hour * 100u + clock.minute};
  if (now.weekday > 6) return;  // a clock that reads no weekday cannot pick a weekday list
  for (int c = 1; c <= s_live.highest && c <= SCHED_CHANNELS; ++c)
    if (s_live.enable[c - 1]) evaluate_channel(c, now);
}

int sched_find_slot(int channel, int period, int list, int special, uint32_t time,
                    uint8_t* out_bool, int32_t* out_dint, float* out_real) {
  std::lock_guard<std::mutex> guard(s_lock);
  const SchedSlot* slot = find_locked(channel, period, list, special, time);
  if (!slot) return -1;
  *out_bool = slot->out_bool;
  *out_dint = slot->out_dint;
  *out_real = slot->out_real;
  return 1;
}

void sched_set_configured(bool configured) {
  std::lock_guard<std::mutex> guard(s_lock);
  s_configured = configured ? 1 : 0;
  if (configured) {
    // The first pass of a run evaluates at once.
    s_last_evaluation = GetTickCount() - 5000;
    return;
  }
  sched_drop_outputs();
}

uint8_t sched_configured() { return s_configured; }

uint16_t sched_channel_enables() {
  std::lock_guard<std::mutex> guard(s_lock);
  uint16_t bits = 0;
  for (int c = 0; c < SCHED_CHANNELS; ++c)
    if (s_live.enable[c]) bits = uint16_t(bits | 1u << c);
  return bits;
}


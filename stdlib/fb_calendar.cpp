// Calendar alarms and the current date and time on the published clock, the accumulating
// timers, and the blocks that carry the state of a chart step.
#include "stdlib/fb_common.h"

using fb::Call;
using fb::ClassDesc;

namespace {

// ---- date and time -------------------------------------------------------------------------

struct DtAtRec {
  uint32_t date;  // year << 16 | month << 8 | day
  uint32_t time;  // ms of the day
  uint8_t pulse, latched, set_up;
};
static_assert(sizeof(DtAtRec) <= 12);

// YEAR, MONTH, DAY, time of day, RST | pulse, latched. The date and the time are tested
// apart: a target already passed fires once the time of day reaches the target time again.
void dtat(Call& c) {
  DtAtRec& r = c.rec<DtAtRec>();
  if (!r.set_up || c.in_bool(4)) {
    r.date = (uint32_t(c.in_dint(0)) << 16) | ((uint32_t(c.in_dint(1)) << 8) & 0xFFFFu) |
             (uint32_t(c.in_dint(2)) & 0xFFu);
    r.time = c.in_time(3);
    r.set_up = 1;
    r.pulse = r.latched = 0;
  } else if (r.latched) {
    r.pulse = 0;
  } else {
    uint32_t today = Q7Os_GetDate();
    uint32_t year = r.date >> 16, month = (r.date >> 8) & 0xFFu, day = r.date & 0xFFu;
    bool date_ok = year   ? today >= r.date
                   : month ? (today & 0xFFFFu) >= (r.date & 0xFFFFu)
                   : day   ? (today & 0xFFu) >= day
                           : true;
    if (date_ok && Q7Os_GetTimeOfDay() >= r.time) r.pulse = r.latched = 1;
  }
  c.out_bool(5, r.pulse);
  c.out_bool(6, r.latched);
}

struct DtEveryRec {
  uint32_t days;
  uint32_t ms;
  uint32_t stamp;  // 0 = not started
  uint8_t pulse;
};
static_assert(sizeof(DtEveryRec) <= 16);

// RUN, DAYS, time | Q: a pulse at the first call of a run, then every DAYS days and time.
void dtevery(Call& c) {
  DtEveryRec& r = c.rec<DtEveryRec>();
  if (!c.in_bool(0)) {
    r = DtEveryRec{};
  } else if (r.stamp == 0) {
    r.pulse = 1;
    r.stamp = c.stamp_now();
  } else if (r.pulse) {
    r.pulse = 0;
  } else {
    r.ms += c.since(r.stamp);
    while (r.ms > Q7OS_DAY_MS) {
      r.ms -= Q7OS_DAY_MS;
      ++r.days;
    }
    if (r.days >= uint32_t(c.in_dint(1)) && r.ms >= c.in_time(2)) {
      r.days = r.ms = 0;
      r.pulse = 1;
    }
    r.stamp = c.stamp_now();
  }
  c.out_bool(3, r.pulse);
}
void dtevery_hot(Call& c) {
  DtEveryRec& r = c.rec<DtEveryRec>();
  if (r.stamp != 0) r.stamp = c.stamp_now();
}

// a BOOL | YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MSEC, time of day, a BOOL
void dtcurdatetime(Call& c) {
  uint32_t date = 0, ms = 0, third = 0;
  Q7Os_GetDateTime(&date, &ms, &third);
  c.out_dint(1, int32_t(date >> 16));
  c.out_dint(2, int32_t((date >> 8) & 0xFFu));
  c.out_dint(3, int32_t(date & 0xFFu));
  c.out_dint(4, int32_t(ms / 3600000u));
  c.out_dint(5, int32_t((ms / 60000u) % 60u));
  c.out_dint(6, int32_t((ms / 1000u) % 60u));
  c.out_dint(7, int32_t(ms % 1000u));
  c.out_time(8, ms);
  c.out_bool(9, third != 0);
}

// ---- accumulating timers -------------------------------------------------------------------

struct AccuRec {
  uint32_t et;     // elapsed (TMU, TMUSEC) or remaining (TMD)
  uint32_t stamp;  // 0 = not set
  uint8_t q;
};
static_assert(sizeof(AccuRec) <= 12);

// IN, RST, PT | Q, ET. The stamp moves on every call, so time with IN FALSE is not counted.
void tmu(Call& c) {
  AccuRec& r = c.rec<AccuRec>();
  if (c.in_bool(1)) {
    r = AccuRec{};
  } else if (c.in_bool(0) && !r.q) {
    if (r.stamp == 0) r.stamp = c.stamp_now();
    r.et = fb::add_capped(r.et, c.since(r.stamp));
    uint32_t pt = c.in_time(2);
    if (r.et >= pt) {
      r.et = pt;
      r.q = 1;
    }
  }
  r.stamp = c.stamp_now();
  c.out_bool(3, r.q);
  c.out_time(4, r.et);
}

// Counts ET down from PT (loaded by RST) and sets Q at 0.
void tmd(Call& c) {
  AccuRec& r = c.rec<AccuRec>();
  if (c.in_bool(1)) {
    r.stamp = 0;
    r.q = 0;
    r.et = c.in_time(2);
  } else if (c.in_bool(0) && !r.q) {
    if (r.stamp == 0) r.stamp = c.stamp_now();
    uint32_t e = c.since(r.stamp);
    if (e < r.et) {
      r.et -= e;
    } else {
      r.et = 0;
      r.q = 1;
    }
  }
  r.stamp = c.stamp_now();
  c.out_bool(3, r.q);
  c.out_time(4, r.et);
}

// TMU in whole seconds of the run-time counter (a plain difference: it does not wrap in a
// day). A negative PT counts as 0.
void tmusec(Call& c) {
  AccuRec& r = c.rec<AccuRec>();
  uint32_t now = c.st->run_seconds;
  if (c.in_bool(1)) {
    r = AccuRec{};
  } else if (c.in_bool(0) && !r.q) {
    if (r.stamp == 0) r.stamp = now;
    r.et = fb::add_capped(r.et, now - r.stamp);
    int32_t pt = c.in_dint(2);
    uint32_t limit = pt < 0 ? 0u : uint32_t(pt);
    if (r.et >= limit) {
      r.et = limit;
      r.q = 1;
    }
  }
  r.stamp = now;
  c.out_bool(3, r.q);
  c.out_dint(4, r.et > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(r.et));
}

void accu_hot(Call& c) { c.rec<AccuRec>().stamp = c.stamp_now(); }
void tmusec_hot(Call& c) { c.rec<AccuRec>().stamp = c.st->run_seconds; }

// ---- chart steps ---------------------------------------------------------------------------

enum : uint8_t { kInactive = 0, kFirst = 1, kActive = 2, kLast = 3 };
struct StepRec {
  uint32_t t;      // active time, ms
  uint32_t stamp;  // 0 = not set
  uint8_t state;
};
static_assert(sizeof(StepRec) <= 12);

void accumulate(Call& c, StepRec& r) {
  if (r.stamp == 0) return;
  r.t = fb::add_capped(r.t, c.since(r.stamp));
  if (r.t > Q7OS_DAY_MS) r.t = Q7OS_DAY_MS;
}

// command | active, time, first, X, last. Command 2 holds the state and the stamp, so the
// time it covers is added at the next accumulation.
void sfcstep(Call& c) {
  StepRec& r = c.rec<StepRec>();
  int32_t cmd = c.in_dint(0);
  uint8_t s = r.state > kLast ? uint8_t(kInactive) : r.state;
  switch (s) {
    case kInactive:
      if (cmd == 1) s = kFirst, r.t = 0;
      break;
    case kFirst:
      if (cmd == 0) s = kInactive;
      else if (cmd != 2) s = kActive, accumulate(c, r);
      break;
    case kActive:
      if (cmd == 0) s = kLast;
      else if (cmd != 2) accumulate(c, r);
      break;
    default:  // kLast
      if (cmd == 1) s = kFirst, r.t = 0;
      else if (cmd != 2) s = kInactive;
      break;
  }
  r.state = s;
  if (cmd != 2) r.stamp = c.stamp_now();
  c.out_bool(1, s == kActive);
  c.out_time(2, r.t);
  c.out_bool(3, s == kFirst);
  c.out_bool(4, s == kFirst || s == kActive);
  c.out_bool(5, s == kLast);
}
void sfcinit_init(Call& c) { c.rec<StepRec>().state = kFirst; }
void sfc_hot(Call& c) {
  StepRec& r = c.rec<StepRec>();
  if (r.stamp != 0) r.stamp = c.stamp_now();
}

constexpr ClassDesc kDtAt{29, 12, 0, 7, dtat};
constexpr ClassDesc kDtEvery{30, 16, 0, 4, dtevery, nullptr, dtevery_hot};
constexpr ClassDesc kDtCur{46, 0, 1, 10, dtcurdatetime};
constexpr ClassDesc kTmu{36, 12, 0, 5, tmu, nullptr, accu_hot};
constexpr ClassDesc kTmd{37, 12, 0, 5, tmd, nullptr, accu_hot};
constexpr ClassDesc kTmusec{52, 12, 0, 5, tmusec, nullptr, tmusec_hot};
constexpr ClassDesc kSfcStep{41, 12, 0, 6, sfcstep, nullptr, sfc_hot};
constexpr ClassDesc kSfcInit{42, 12, 0, 6, sfcstep, sfcinit_init, sfc_hot};

constexpr fb::Entry kBlocks[] = {
    fb::entry<&kDtAt>(), fb::entry<&kDtEvery>(), fb::entry<&kDtCur>(),   fb::entry<&kTmu>(),
    fb::entry<&kTmd>(),  fb::entry<&kTmusec>(),  fb::entry<&kSfcStep>(), fb::entry<&kSfcInit>(),
};

}  // namespace

Q7FbHandler Q7Fb_CalendarHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

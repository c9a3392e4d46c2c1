// The satellite-receiver block D_GNSS52 and the data-logger block EV_925N314. The receiver's
// first command reads the UTC time of day, the position, the fix and the satellite count in
// every pass; its date is asked for every 30 s while the time is valid, every 3 s while it
// is not and in every pass around midnight. The time is shifted by the block's zone and,
// when asked, sets the controller clock (never the host's).
#include "fblib/rmod_gnss.h"

#include <cstring>

#include "fblib/fb_rmod.h"
#include "fblib/rmod_block.h"
#include "host/ce_base.h"

namespace {

using Call = rmodblk::Args;

constexpr int32_t kGnssKind = 5346;
constexpr int32_t kLoggerKind = 925314;

// D_GNSS52's instance data.
struct GnssInstance {
  uint8_t entry_index;
  uint8_t ok;
  uint8_t do_last;
  uint8_t time_valid;
  RmodGnssTime time;
  int32_t satellites;
  uint8_t fix;  // the fix digit's value
  uint8_t position_valid;
  float latitude;
  float longitude;
  uint16_t refresh_count;
};
static_assert(sizeof(GnssInstance) == 48);

// The receiver's commands: the time and position, the date request, the date, the output.
enum { kTimeCmd = 0, kDateRequestCmd = 1, kDateCmd = 2, kOutputCmd = 3 };
const RmodTemplate kGnssTemplate = RmodTemplate()
                                       .command('#', "", '!', 43)
                                       .command('$', "D", '!', 4)
                                       .command('#', "4", '!', 10)
                                       .command('@', "0", '>', 2);
// Room positions of the time-and-position reply.
constexpr int kHourAt = 2, kMinuteAt = 4, kSecondAt = 6, kLatitudeAt = 13, kNorthAt = 23,
              kLongitudeAt = 25, kEastAt = 36, kFixAt = 38, kSatellitesAt = 40;
// ... and of the date reply.
constexpr int kDayAt = 2, kMonthAt = 4, kYearAt = 6;

// Shared by every receiver block: when the date was last asked for, and how often.
uint32_t g_last_date_request = 0;
uint32_t g_date_period = 3000;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A field of decimal digits as a number; -1 when one of them is not a digit (never a valid
// hour, minute, day or month).
int32_t digits(const char* p, int n) {
  int32_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (!digit(p[i])) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// dd(d)mm.mmm: the degree digits, then five minute digits around the point.
bool position(const char* text, int degree_digits, char hemisphere, char positive, float* out) {
  const int32_t degrees = digits(text, degree_digits);
  const char* m = text + degree_digits;
  const int32_t whole = digits(m, 2), decimals = digits(m + 3, 3);
  if (degrees < 0 || whole < 0 || decimals < 0 || m[2] != '.') return false;
  const int32_t minutes = whole * 1000 + decimals;
  const float v = float(degrees) + float(minutes / 6) * 0.0001f;
  *out = hemisphere == positive ? v : -v;
  return true;
}

bool real_time(const RmodGnssTime& t) {
  const int days = rmod_days_in_month(t.year, t.month);
  return t.year >= 1999 && t.year <= 2099 && days > 0 && t.day >= 1 && t.day <= days &&
         t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 && t.second >= 0 &&
         t.second <= 59;
}

}  // namespace

int rmod_days_in_month(int32_t year, int32_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return -1;
  if (month == 2 && year % 4 == 0) return 29;
  return kDays[month - 1];
}

int rmod_gnss_check_time(const RmodGnssTime& t) {
  if (t.second < 0 || t.second > 59 || t.minute < 0 || t.minute > 59 || t.hour < 0 ||
      t.hour > 23)
    return 0;
  if (t.day < 1 || t.day > 31 || t.month < 1 || t.month > 12) return 1;
  if (t.minute == 0 && t.hour == 0) return 3;
  if (t.minute == 59 && t.hour == 23) return 3;
  return 2;
}

bool rmod_gnss_apply_zone(RmodGnssTime* t, int32_t hours, int32_t minutes) {
  if (hours < -23 || hours > 23 || minutes < -59 || minutes > 59) return false;
  t->minute += minutes;
  if (t->minute < 0) {
    t->hour -= 1;
    t->minute += 60;
  } else if (t->minute >= 60) {
    t->hour += 1;
    t->minute %= 60;
  }
  t->hour += hours;
  if (t->hour < 0) {
    t->day -= 1;
    t->hour += 24;
  } else if (t->hour > 23) {
    t->day += 1;
    t->hour %= 24;
  }
  const int days = rmod_days_in_month(t->year, t->month);
  if (days < 0) return true;  // no month to carry into: the date is not used
  if (t->day > days) {
    t->day = 1;
    if (++t->month > 12) {
      t->month = 1;
      ++t->year;
    }
  } else if (t->day <= 0) {
    if (--t->month < 1) {
      t->month = 12;
      --t->year;
    }
    t->day += rmod_days_in_month(t->year, t->month);
  }
  return true;
}

bool rmod_gnss_set_clock(const RmodGnssTime& t) {
  if (!real_time(t)) return false;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  const int32_t ds = int32_t(now.wSecond) - t.second;
  if (now.wYear == t.year && now.wMonth == t.month && now.wDay == t.day &&
      now.wHour == t.hour && now.wMinute == t.minute && ds * ds <= 25)
    return false;
  SYSTEMTIME set{};
  set.wYear = WORD(t.year);
  set.wMonth = WORD(t.month);
  set.wDayOfWeek = now.wDayOfWeek;
  set.wDay = WORD(t.day);
  set.wHour = WORD(t.hour);
  set.wMinute = WORD(t.minute);
  set.wSecond = WORD(t.second);
  set.wMilliseconds = 0;
  return SetLocalTime(&set) != 0;
}

bool rmod_gnss_latitude(const char* text, char hemisphere, float* out) {
  return position(text, 2, hemisphere, 'N', out);
}

bool rmod_gnss_longitude(const char* text, char hemisphere, float* out) {
  return position(text, 3, hemisphere, 'E', out);
}

bool rmod_parse_fixed(const char* text, float* out) {
  const int32_t whole = digits(text + 1, 3), hundredths = digits(text + 5, 2);
  if (whole < 0 || hundredths < 0 || text[4] != '.') return false;
  const float v = float(whole * 100 + hundredths) * 0.01f;
  *out = text[0] == '-' ? -v : v;
  return true;
}

int rmod_gnss(bool enable, int32_t port, int32_t address, uint8_t* instance, bool set_clock,
              int32_t zone_hours, int32_t zone_minutes, bool digital_output) {
  const uint32_t now = GetTickCount();
  const RmodEntryLayout layout{kGnssKind, 1, 72, &kGnssTemplate};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  if (e.fresh()) g_last_date_request = now;
  GnssInstance g;
  std::memcpy(&g, instance, sizeof g);
  if (!enable) {
    if (rmodblk::enable_fell(e, enable)) g.ok = 0;
    std::memcpy(instance, &g, sizeof g);
    e.set_enable_prev(enable);
    return 1;
  }
  if (e.polled()) g.ok = e.ok() ? 1 : 0;
  const char* fix = rmodblk::room_at(e, kTimeCmd, 0, kSatellitesAt + 1);
  const char* date = rmodblk::room_at(e, kDateCmd, 0, kYearAt + 2);
  if (e.ok() && fix && date) {
    g.satellites = digit(fix[kSatellitesAt]) ? fix[kSatellitesAt] - '0' : 0;
    g.fix = digit(fix[kFixAt]) ? uint8_t(fix[kFixAt] - '0') : 0;
    float latitude = 0, longitude = 0;
    const bool placed = g.fix != 0 && fix[kNorthAt] != '9' && fix[kEastAt] != '9' &&
                        rmod_gnss_latitude(fix + kLatitudeAt, fix[kNorthAt], &latitude) &&
                        rmod_gnss_longitude(fix + kLongitudeAt, fix[kEastAt], &longitude);
    g.latitude = placed ? latitude : 0.0f;
    g.longitude = placed ? longitude : 0.0f;
    g.position_valid = placed ? 1 : 0;

    RmodGnssTime t{};
    t.hour = digits(fix + kHourAt, 2);
    t.minute = digits(fix + kMinuteAt, 2);
    t.second = digits(fix + kSecondAt, 2);
    t.day = digits(date + kDayAt, 2);
    t.month = digits(date + kMonthAt, 2);
    const int32_t year = digits(date + kYearAt, 2);
    t.year = year < 0 ? -1 : 2000 + year;
    int judged = rmod_gnss_check_time(t);
    if (judged != 0 && year < 0) judged = 1;  // the year's digits are no digits
    // A zone the shift refuses leaves no valid local time: nothing is set from it.
    const auto shift = [&] { return rmod_gnss_apply_zone(&t, zone_hours, zone_minutes); };
    switch (judged) {
      case 0:
        g.time_valid = 0;
        g_date_period = 3000;
        t = RmodGnssTime{};
        break;
      case 1:
        g.time_valid = 0;
        shift();
        t.year = t.month = t.day = 0;
        break;
      case 2:
        g_date_period = 30000;
        g.time_valid = shift() ? 1 : 0;
        break;
      default:
        g_date_period = 0;
        if (!shift()) g.time_valid = 0;
        break;
    }
    g.time = t;
    if (now - g_last_date_request >= g_date_period) {
      e.mark(kDateRequestCmd);
      e.mark(kDateCmd);
      g_last_date_request = now;
      if (g.time_valid && set_clock && g.fix == 1) rmod_gnss_set_clock(g.time);
    }
    // The output goes out when it changes and again every 1000th cycle.
    if (g.do_last != uint8_t(digital_output) || g.refresh_count >= 999) {
      g.do_last = digital_output;
      const char d = digital_output ? '1' : '0';
      rmodblk::put_text(e, kOutputCmd, 0, &d, 1);
      e.mark(kOutputCmd);
    }
  } else if (!e.ok()) {
    g.position_valid = 0;
    g.time_valid = 0;
  }
  g.refresh_count = g.refresh_count >= 999 ? 0 : uint16_t(g.refresh_count + 1);
  std::memcpy(instance, &g, sizeof g);
  e.set_enable_prev(enable);
  return 1;
}

int rmod_logger3(bool enable, int32_t port, int32_t address, uint8_t* instance) {
  static const RmodTemplate kTemplate = RmodTemplate().command('#', "", '>', 23);
  const RmodEntryLayout layout{kLoggerKind, 0, 28, &kTemplate};
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  e.mark(0);
  if (enable) {
    rmodblk::follow_ok(instance, e);
    if (e.ok() && e.config_done())
      for (int i = 0; i < 3; ++i) {
        float v;
        const char* field = rmodblk::room_at(e, 0, 7 * i, 7);
        if (field && rmod_parse_fixed(field, &v)) rmodblk::put<float>(instance, 4 + 4 * i, v);
      }
  } else if (rmodblk::enable_fell(e, enable)) {
    std::memset(instance + 1, 0, 15);
  }
  e.set_enable_prev(enable);
  return 1;
}

namespace fbh {

// EN, PORT, ADDR, SET_CLOCK, ZONE_HOURS, ZONE_MINUTES, DO; OK, TIME_VALID, YEAR, MONTH, DAY,
// HOUR, MINUTE, SECOND, the satellite count, POS_VALID, latitude, longitude.
FB_HANDLER(d_gnss52) {
  if (command != Q7FB_RUN) return rmodblk::answer(command, instance_data, 48);
  if (!rmodblk::runnable(instance_data, args, instr, 19)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(instance_data);
  const Call c{db, args};
  rmod_gnss(c.b(0), c.d(1), c.d(2), inst, c.b(3), c.d(4), c.d(5), c.b(6));
  // The instance's fields, whatever the routine did: a block not registered keeps showing
  // them.
  GnssInstance g;
  std::memcpy(&g, inst, sizeof g);
  c.set_b(7, g.ok);
  c.set_b(8, g.time_valid);
  const int32_t fields[6] = {g.time.year, g.time.month, g.time.day,
                             g.time.hour, g.time.minute, g.time.second};
  for (int i = 0; i < 6; ++i) c.set_d(9 + i, fields[i]);
  c.set_d(15, g.satellites);
  c.set_b(16, g.position_valid);
  c.set_r(17, g.latitude);
  c.set_r(18, g.longitude);
  return 0;
}

// EN, PORT, ADDR, OK, three REAL values.
FB_HANDLER(ev_925n314) {
  if (command != Q7FB_RUN) return rmodblk::answer_cleared(command, instance_data, 16);
  if (!rmodblk::runnable(instance_data, args, instr, 7)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(instance_data);
  const Call c{db, args};
  const int used = rmod_logger3(c.b(0), c.d(1), c.d(2), inst);
  c.set_b(3, used && inst[rmodblk::kOk]);
  for (int i = 0; i < 3; ++i) c.set_r(4 + i, used ? rmodblk::get<float>(inst, 4 + 4 * i) : 0.0f);
  return 0;
}

}  // namespace fbh

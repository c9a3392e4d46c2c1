// The schedule file: line reader, parser with the checks of every line, loader, and the
// installed file for the redundancy stream.
#include "platform/sched_file.h"

#include <cfloat>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/os/q7_red_role.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "platform/report.h"
#include "platform/sched_eval.h"

const char* const kSchedInstalledFile = "\\System_Disk\\Trelvane\\schedule_in_pac.txt";
const char* const kSchedStagingFile = "\\EMAIL_ETH\\schedule_in_pac.txt";
const char* const kSchedWorkingFile = "\\System_Disk\\Trelvane\\schedule_in_pac.work";

namespace {

// Loads and checks run one at a time (first cycle, evaluator, service, redundancy) and share
// one scratch table, so that none ever sees another's half-parsed channels.
std::mutex s_load_lock;
// Guarded by s_load_lock. After a failed parse it holds the channels read up to the bad line, so
// it may be copied or installed only after a result of 0.
SchedTable s_scratch;
SchedLine s_line;

// A byte, -1 at the end, -2 when it cannot be read.
int next_byte(SchedReader* r) {
  if (r->file) {
    int c = getc(r->file);
    if (c != EOF) return c;
    return ferror(r->file) ? -2 : -1;
  }
  return r->pos < r->size ? r->data[r->pos++] : -1;
}

bool field_char(int c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

int refuse(SchedLine* line, const char* why) {
  line->why = why;
  return -3;
}

// ---- numbers --------------------------------------------------------------------------------

// As "%d" reads it: an optional sign, then the leading digits. No digits, or a value outside
// 32 bits, is no number.
bool to_int(const char* f, int32_t* out) {
  // Reading stops at the first character that is no digit without refusing the field: "-7.9" gives
  // -7 and "1e3" gives 1.
  bool negative = *f == '-';
  if (*f == '+' || *f == '-') ++f;
  if (*f < '0' || *f > '9') return false;
  int64_t v = 0;
  for (; *f >= '0' && *f <= '9'; ++f) {
    v = v * 10 + (*f - '0');
    // The bound lets 2147483648 through because a minus may still make it INT32_MIN; the check
    // after the sign refuses it otherwise. Stopping here also keeps v far from the 64-bit limit.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *out = int32_t(v);
  return true;
}

// As "%f" reads it, in the "C" locale: as much of a number as the field begins with. A value
// beyond the REAL range is no number; one too small for it becomes 0.
bool to_real(const char* f, float* out) {
  bool negative = *f == '-';
  if (*f == '+' || *f == '-') ++f;
  // from_chars takes a minus of its own, so without this check "+-5" would pass as a number.
  if (*f == '+' || *f == '-') return false;
  double v = 0;
  const char* end = f + std::strlen(f);
  auto r = std::from_chars(f, end, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return false;
  // from_chars reports too large and too small alike and leaves v unchanged, so the sign of the
  // exponent tells them apart: "1e-400" becomes 0, "1e400" is refused.
  if (r.ec == std::errc::result_out_of_range) {
    const char* e = std::strpbrk(f, "Ee");
    if (!e || e[1] != '-') return false;
    v = 0;
  }
  if (v > FLT_MAX) return false;
  *out = float(negative ? -v : v);
  return true;
}

// ---- the parser ----------------------------------------------------------------------------

struct Parser {
  // The file is read strictly forward: next() replaces the one line that the field methods then
  // convert. Callers stop at the first false, so the first fault found is the one reported.
  SchedReader* reader;
  SchedTable* table;
  SchedError* error;
  SchedLine* line;

  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    error->line = reader->line;
    va_list args;
    va_start(args, format);
    vsnprintf(error->text, sizeof error->text, format, args);
    va_end(args);
    return false;
  }

  // The next field line, which must hold exactly `fields` fields.
  bool next(uint32_t fields) {
    int n = sched_read_line(reader, 0, line);
    if (n == -1) {
      fail("the file ends after %u of its %u lines", reader->line, SCHED_LINES);
      error->line = reader->line + 1;
      return false;
    }
    if (n == -2) return fail("the file cannot be read");
    if (n < 0) return fail("%s", line->why);
    // The exact count also guards the field access: sched_read_line leaves old text in the fields
    // beyond the last one it reached, and the callers index without a check of their own.
    if (uint32_t(n) != fields) return fail("%u fields where %u belong", unsigned(n), fields);
    return true;
  }

  bool integer(uint32_t k, int32_t* v) {
    if (!to_int(line->field[k], v)) return fail("field %u is not a whole number", k + 1);
    return true;
  }
  bool real(uint32_t k, float* v) {
    if (!to_real(line->field[k], v)) return fail("field %u is not a number", k + 1);
    return true;
  }
  bool flag(uint32_t k, uint8_t* v) {
    int32_t n = 0;
    if (!integer(k, &n)) return false;
    if (n != 0 && n != 1) return fail("field %u must be 0 or 1", k + 1);
    *v = uint8_t(n);
    return true;
  }
  bool ranged(uint32_t k, int32_t low, int32_t high, int32_t* v, const char* what) {
    if (!integer(k, v)) return false;
    if (*v < low || *v > high) return fail("field %u (%s) must be %d..%d", k + 1, what, low, high);
    return true;
  }

  // Line C of a period: its date range, when the channel and period are enabled.
  bool date_range(SchedPeriod* p, bool checked) {
    // The line is read and its fields counted even for a disabled period, which keeps the later
    // lines in step; the dates then stay 0 from the memset in run().
    if (!next(6)) return false;
    if (!checked) return true;
    int32_t sy = 0, sm = 0, sd = 0, ey = 0, em = 0, ed = 0;
    if (!integer(0, &sy)) return false;
    if (sy != 1999 && (sy < 2013 || sy > 9999))
      return fail("field 1 (start year) must be 1999 or 2013..9999");
    if (!ranged(1, 1, 12, &sm, "start month") || !ranged(2, 1, 31, &sd, "start day"))
      return false;
    if (!integer(3, &ey)) return false;
    if (!(ey >= 2013 && ey <= 9999) && !(ey == 1999 && sy == 1999))
      return fail("field 4 (end year) must be 2013..9999, or 1999 with a start year of 1999");
    if (!ranged(4, 1, 12, &em, "end month") || !ranged(5, 1, 31, &ed, "end day")) return false;
    p->start = uint32_t(sy * 10000 + sm * 100 + sd);
    p->end = uint32_t(ey * 10000 + em * 100 + ed);
    // Equal dates are refused too, so a dated period spans at least two days. A 1999 start skips
    // the order check: 1 November to 31 March gives 19991101 and 19990331 and passes, and the
    // evaluator takes it as running over New Year.
    if (sy != 1999 && p->end <= p->start) return fail("the end date is not later than the start");
    p->yearly = sy == 1999 || ey == 1999;
    return true;
  }

  bool weekday_list(SchedPeriod* p, int list) {
    if (!next(8)) return false;
    for (uint32_t d = 0; d < 7; ++d)
      if (!flag(d, &p->weekday[list][d])) return false;
    int32_t t = 0;
    if (!ranged(7, 1, SCHED_TABLES, &t, "table")) return false;
    p->list_table[list] = uint8_t(t - 1);
    return true;
  }

  // A date out of range is no error: that date is simply not in use.
  bool special_dates(SchedPeriod* p) {
    if (!next(SCHED_SPECIALS * 5)) return false;
    for (uint32_t k = 0; k < SCHED_SPECIALS; ++k) {
      const uint32_t f = 5 * k;
      uint8_t used = 0;
      p->special[k] = 0;
      p->special_table[k] = 0;
      if (!flag(f, &used)) return false;
      if (!used) continue;
      int32_t t = 0, y = 0, m = 0, d = 0;
      if (!integer(f + 1, &t) || !integer(f + 2, &y) || !integer(f + 3, &m) || !integer(f + 4, &d))
        return false;
      if (t < 1 || t > SCHED_TABLES || m < 1 || m > 12 || d < 1 || d > 31) continue;
      if (y < 2013 || y > 9999) {
        // yearly comes from the period's date range, which channel() reads before this line. It is
        // 0 for period 0 and for a period whose range was not checked, so there such a date is
        // dropped.
        if (!p->yearly) continue;
        y = 1999;  // any year in a yearly period: only month and day are compared
      }
      p->special[k] = uint32_t(y * 10000 + m * 100 + d);
      p->special_table[k] = uint8_t(t - 1);
    }
    return true;
  }

  bool time_table(SchedSlot* slots, bool checked) {
    if (!next(SCHED_SLOTS * 8)) return false;
    // Done before the early return, so the slots of a disabled period carry the unused mark the
    // evaluator skips, not the zeros of the memset.
    for (uint32_t s = 0; s < SCHED_SLOTS; ++s) slots[s] = {SCHED_SLOT_UNUSED, SCHED_SLOT_UNUSED, 0, 0, 0};
    if (!checked) return true;
    for (uint32_t s = 0; s < SCHED_SLOTS; ++s) {
      const uint32_t f = 8 * s;
      uint8_t used = 0;
      if (!flag(f, &used)) return false;
      if (!used) continue;
      int32_t sh = 0, sm = 0, eh = 0, em = 0;
      // End hour 24 lets a slot last to midnight: 24 and 0 give 2400, and since the end is
      // exclusive, 23:59 is still covered.
      if (!ranged(f + 1, 0, 23, &sh, "start hour") || !ranged(f + 2, 0, 59, &sm, "start minute") ||
          !ranged(f + 3, 0, 24, &eh, "end hour") || !ranged(f + 4, 0, 59, &em, "end minute"))
        return false;
      SchedSlot& slot = slots[s];
      // A slot lies within one day: 22:00 to 06:00 is refused (600 <= 2200) and takes two slots,
      // one up to 24:00 and one from 0:00.
      if (eh * 100 + em <= sh * 100 + sm)
        return fail("slot %u ends no later than it starts", s + 1);
      if (!flag(f + 5, &slot.out_bool) || !integer(f + 6, &slot.out_dint) ||
          !real(f + 7, &slot.out_real))
        return false;
      slot.start = uint16_t(sh * 100 + sm);
      slot.end = uint16_t(eh * 100 + em);
    }
    return true;
  }

  // One channel takes 56 lines: line A, line B, four date ranges, then for each of the five
  // periods 10 lines: the list enables, three weekday lists, the special dates and five time
  // tables. SCHED_LINES rests on this count, so both must change together.
  bool channel(int c) {
    SchedChannel& ch = table->channel[c];
    const bool on = table->enable[c] != 0;
    if (!next(8)) return false;  // line A
    for (uint32_t p = 0; p < SCHED_PERIODS; ++p)
      if (!flag(p, &ch.period_enable[p])) return false;
    if (!flag(5, &ch.default_bool) || !integer(6, &ch.default_dint) || !real(7, &ch.default_real))
      return false;
    if (!next(6)) return false;  // line B: period 0 has no date range
    for (int p = 1; p < SCHED_PERIODS; ++p)
      if (!date_range(&ch.period[p], on && ch.period_enable[p])) return false;
    for (int p = 0; p < SCHED_PERIODS; ++p) {
      SchedPeriod& period = ch.period[p];
      if (!next(4)) return false;
      for (uint32_t l = 0; l < 4; ++l)
        if (!flag(l, &period.list_enable[l])) return false;
      for (int l = 0; l < SCHED_LISTS; ++l)
        if (!weekday_list(&period, l)) return false;
      if (!special_dates(&period)) return false;
      for (int t = 0; t < SCHED_TABLES; ++t)
        if (!time_table(period.slot[t], on && ch.period_enable[p])) return false;
    }
    return true;
  }

  bool run() {
    // Cleared first because the methods that skip the values of a line rely on zeros, and highest
    // stays 0 when no channel is enabled.
    std::memset(table, 0, sizeof *table);
    int n = sched_read_line(reader, 1, line);
    if (n == -1) return fail("the file is empty");
    if (n == -2) return fail("the file cannot be read");
    if (n < 0) return fail("%s", line->why);
    if (!next(SCHED_CHANNELS)) return false;
    for (uint32_t c = 0; c < SCHED_CHANNELS; ++c) {
      if (!flag(c, &table->enable[c])) return false;
      if (table->enable[c]) table->highest = uint8_t(c + 1);
    }
    for (int c = 0; c < SCHED_CHANNELS; ++c)
      if (!channel(c)) return false;
    return true;
  }
};

int parse_locked(SchedReader* reader, SchedError* error) {
  reader->line = 0;
  *error = SchedError{};
  Parser p{reader, &s_scratch, error, &s_line};
  return p.run() ? 0 : 1;
}

int check_path_locked(const char* path, SchedError* error) {
  FILE* f = host_fopen(path, "rb");
  if (!f) {
    *error = SchedError{};
    std::snprintf(error->text, sizeof error->text, "the file cannot be opened");
    return 1;
  }
  SchedReader reader{f, nullptr, 0, 0, 0};
  int rc = parse_locked(&reader, error);
  std::fclose(f);
  return rc;
}

}  // namespace

int sched_read_line(SchedReader* reader, int text_mode, SchedLine* line) {
  line->count = 0;
  line->why = nullptr;
  line->title[0] = '\0';
  uint32_t chars = 0, field_chars = 0;
  if (!text_mode) line->field[0][0] = '\0';
  bool any = false;
  for (;;) {
    int c = next_byte(reader);
    if (c == -2) return -2;
    if (c == -1) {
      if (!any) return -1;
      return refuse(line, "the last line does not end with CR LF");
    }
    if (!any) ++reader->line;
    any = true;
    if (c == '\r') {
      int lf = next_byte(reader);
      if (lf == -2) return -2;
      if (lf != '\n') return refuse(line, "a CR not followed by LF");
      if (text_mode) return int(chars);
      // Until here count held the commas, and the fields are one more. An empty line thus counts
      // as one empty field.
      line->count += 1;
      return int(line->count);
    }
    if (c == '\n') return refuse(line, "a line ends in LF without CR");
    if (++chars > SCHED_LINE_MAX) return refuse(line, "the line is longer than 2398 characters");
    if (text_mode) {
      if (chars < sizeof line->title) {
        line->title[chars - 1] = char(c);
        line->title[chars] = '\0';
      }
      continue;
    }
    if (c == ',') {
      // The check comes before the write below: 279 commas reach the last index, 279, and one more
      // would go past the array.
      if (++line->count >= SCHED_FIELDS_MAX) return refuse(line, "more than 280 fields");
      line->field[line->count][0] = '\0';
      field_chars = 0;
      continue;
    }
    if (!field_char(c)) return refuse(line, "a character other than 0-9 + - . E e ,");
    if (field_chars >= SCHED_FIELD_MAX) return refuse(line, "a field longer than 15 characters");
    line->field[line->count][field_chars++] = char(c);
    line->field[line->count][field_chars] = '\0';
  }
}

int sched_parse(SchedReader* reader, SchedTable* table, SchedError* error) {
  std::lock_guard<std::mutex> guard(s_load_lock);
  int rc = parse_locked(reader, error);
  // Copied only on success, so the caller's table keeps its old contents when the file is refused.
  if (rc == 0) *table = s_scratch;
  return rc;
}

int sched_check_file(const char* path, SchedError* error) {
  std::lock_guard<std::mutex> guard(s_load_lock);
  return check_path_locked(path, error);
}

namespace {

void load(bool by_service) {
  // Held through the install, so s_scratch cannot change under it. The evaluator's own lock is
  // taken inside this one, and sched_run calls the reload before taking it; calling with it held
  // could deadlock.
  std::lock_guard<std::mutex> guard(s_load_lock);
  // No installed file: the schedules stay as they are, and so does a pending reload.
  if (!CopyFile(kSchedInstalledFile, kSchedWorkingFile, FALSE)) return;
  // Cleared before the check, so a refused file is not loaded again on each pass. The load without
  // a request clears the register too, since it has just taken the same file.
  UserShare_Set_Short(SCHED_RELOAD_REGISTER, 0);
  SchedError error;
  int rc = check_path_locked(kSchedWorkingFile, &error);
  DeleteFile(kSchedWorkingFile);
  if (rc != 0) {
    sched_clear();
    platform_report("schedule_in_pac.txt line %u: %s; no schedule channel is driven",
                 unsigned(error.line), error.text);
    return;
  }
  sched_install_table(&s_scratch);
  // A file the service installed goes to the standby controller of a pair too, while this
  // controller is the active one (holds the pair's shared address).
  if (by_service && Q7Red_SharedAddress()) sched_file_changed = 1;
}

}  // namespace

void sched_load_file() { load(false); }

void sched_reload_file() { load(true); }

uint8_t sched_read_installed_file(uint8_t* buffer, uint32_t capacity, uint32_t* size) {
  std::lock_guard<std::mutex> guard(s_load_lock);
  FILE* f = host_fopen(kSchedInstalledFile, "rb");
  if (!f) return 0;
  size_t n = std::fread(buffer, 1, capacity, f);
  // The extra read tells a file that fills the buffer exactly from a longer one, which must not be
  // handed on cut short. On failure buffer may hold part of the file and *size is not set.
  bool whole = !std::ferror(f) && std::fgetc(f) == EOF && !std::ferror(f);
  std::fclose(f);
  if (!whole) return 0;
  *size = uint32_t(n);
  return 1;
}

int sched_install_file(const uint8_t* data, uint32_t n, SchedError* error) {
  std::lock_guard<std::mutex> guard(s_load_lock);
  SchedReader reader{nullptr, data, n, 0, 0};
  if (n > SCHED_FILE_MAX) {
    *error = SchedError{0, "the file is larger than 1997999 bytes"};
    return 1;
  }
  if (parse_locked(&reader, error) != 0) return 1;
  char path[HOST_PATH_MAX];
  if (host_map_path(kSchedInstalledFile, path, sizeof path) != 0 ||
      host_write_file_atomic(path, data, n) != 0)
    return 2;
  // Set last, once the new file is in place; load() waits for the lock held here, so it cannot
  // copy the old file for this request.
  UserShare_Set_Short(SCHED_RELOAD_REGISTER, 1);
  return 0;
}

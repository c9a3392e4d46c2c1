// System and resource functions: the message log, errors of the application's own, status
// figures, HALT and PAUSE, publication, the Modbus device identification, and the value
// tables, string tables and time profiles stored in the code image. Every offset read from
// the image is checked against the image in 64 bits before it is followed.
#include "core/os/q7_bytes.h"
#include "core/vm/q7_exec_debug.h"
#include "core/vm/q7_heap.h"
#include "stdlib/stf_common.h"
#include "stdlib/stf_system.h"

using namespace stf;

// ---- LOG_MESSAGE -------------------------------------------------------------------------------
// The application's template is read by this formatter alone: conversions d, i, u, x, X, o
// and c with flags, width and precision, each taking the next of the four DINT values. The
// template never reaches the printf family, so '%s', '%n' and the like stay plain text.

namespace {

constexpr uint32_t kLogMax = 511;

// Collects the message in a fixed buffer. n never passes kLogMax, so text[n] is always a valid
// place for the closing zero; characters beyond that are dropped silently.
struct Out {
  char text[kLogMax + 1];
  uint32_t n = 0;
  void put(char c) {
    if (n < kLogMax) text[n++] = c;
  }
  void put(const char* s, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) put(s[i]);
  }
  // Stops as soon as the buffer is full, so a template asking for a width of 999999 costs at most
  // 511 steps. A count of zero or less writes nothing.
  void pad(char c, int64_t count) {
    for (int64_t i = 0; i < count && n < kLogMax; ++i) put(c);
  }
};

// A precision of -1 means that none was given, which differs from 0: only without a precision does
// the '0' flag fill the width.
struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int64_t width = 0;
  int64_t precision = -1;
  char conv = 0;
};

// Reads a conversion after the '%' at `p`; the position behind it, or null when the
// sequence is not one of ours.
const char* ParseConversion(const char* p, const char* end, Conversion* s) {
  // Flags may come in any order and repeat. A leading '0' is always taken here as a flag, so a
  // width never starts with one.
  for (; p < end; ++p) {
    if (*p == '-') s->left = true;
    else if (*p == '+') s->plus = true;
    else if (*p == ' ') s->space = true;
    else if (*p == '0') s->zero = true;
    else if (*p == '#') s->alt = true;
    else break;
  }
  // Reads a run of digits, possibly empty. Once the value has reached 100000 further digits are
  // consumed but not added, so the result stays at or below 999999. An empty run gives 0, which
  // makes "%.d" a precision of 0.
  auto digits = [&](int64_t* v) {
    *v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
      if (*v < 100000) *v = *v * 10 + (*p - '0');
  };
  digits(&s->width);
  if (p < end && *p == '.') {
    ++p;
    digits(&s->precision);
  }
  if (p >= end) return nullptr;
  // Length modifiers are not accepted: "%ld" answers null, and the caller then prints it and all
  // that follows as plain text.
  switch (*p) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c':
      s->conv = *p;
      return p + 1;
    default:
      return nullptr;
  }
}

// Builds the digits first, then works out zeros, prefix and padding from their count, and only
// then writes from left to right. For "%+06d" and 42 the body "+42" has 3 characters, the missing
// 3 become zeros, and "+00042" is written.
void FormatOne(Out* out, const Conversion& s, int32_t value) {
  if (s.conv == 'c') {
    const int64_t pad = s.width > 1 ? s.width - 1 : 0;
    if (!s.left) out->pad(' ', pad);
    // Only the low byte of the value is used: 321 (0x141) writes 'A'. Precision and the flags
    // other than '-' have no effect on this conversion.
    out->put(char(uint8_t(value)));
    if (s.left) out->pad(' ', pad);
    return;
  }
  const bool is_signed = s.conv == 'd' || s.conv == 'i';
  uint32_t magnitude = uint32_t(value);
  const char* sign = "";
  if (is_signed) {
    if (value < 0) {
      sign = "-";
      // Negating in unsigned arithmetic also works for INT32_MIN, giving 2147483648, where
      // negating the signed value would overflow.
      magnitude = 0u - uint32_t(value);
    } else if (s.plus) {
      sign = "+";
    } else if (s.space) {
      sign = " ";
    }
  }
  const uint32_t base = s.conv == 'x' || s.conv == 'X' ? 16 : s.conv == 'o' ? 8 : 10;
  const char* set = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[16];
  uint32_t nd = 0;
  // Digits are stored lowest first and written backwards later. A zero value stores none; its "0"
  // comes from the zeros below. The longest case, 32 bits in octal, needs 11 of the 16 places.
  for (uint32_t v = magnitude; v; v /= base) digits[nd++] = set[v % base];
  // Precision is the least number of digits; 0 digits for a zero value with precision 0.
  const int64_t want = s.precision < 0 ? 1 : s.precision;
  // "%.5d" with 42 has 2 digits and wants 5, so 3 zeros are added.
  int64_t zeros = want > nd ? want - nd : 0;
  // '#' with 'o' asks for a leading 0 and adds one only if the precision has not already done so:
  // 8 gives "010", while "%#.0o" with 0 gives a single "0".
  if (s.alt && base == 8 && zeros == 0 && (nd == 0 || digits[nd - 1] != '0')) zeros = 1;
  const char* prefix = s.alt && base == 16 && magnitude ? (s.conv == 'X' ? "0X" : "0x") : "";
  const int64_t body = int64_t(std::strlen(sign)) + int64_t(std::strlen(prefix)) + zeros + nd;
  int64_t pad = s.width > body ? s.width - body : 0;
  // The fill has to go between prefix and digits, so the padding is turned into zeros instead of
  // being written first: "%#08x" with 255 gives "0x0000ff". '-' or a precision switches this off.
  if (s.zero && !s.left && s.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!s.left) out->pad(' ', pad);
  out->put(sign, uint32_t(std::strlen(sign)));
  out->put(prefix, uint32_t(std::strlen(prefix)));
  out->pad('0', zeros);
  while (nd) out->put(digits[--nd]);
  if (s.left) out->pad(' ', pad);
}

}  // namespace

// With a locked result nothing is logged at all. Otherwise the template is walked once, and a
// value is used up only by a conversion, not by "%%".
uint32_t Q7Stf_LOG_MESSAGE(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  Q7String* t = Q7Str_GetRecord(db, a[1]);
  const char* p = t ? Q7Str_Text(t) : "";
  // The stored length is limited to the capacity, so a damaged record cannot lead the scan past
  // its text. Without a record the template is empty and an empty message is reported.
  const char* end = p + (t ? (t->length <= t->capacity ? t->length : t->capacity) : 0);
  const int32_t values[4] = {Dint(db, a[2]), Dint(db, a[3]), Dint(db, a[4]), Dint(db, a[5])};
  Out out;
  int used = 0;
  while (p < end) {
    if (*p != '%') {
      out.put(*p++);
      continue;
    }
    // "%%" becomes one '%' only while values are left; after the fourth conversion it is copied as
    // it stands, like the rest of the template.
    if (p + 1 < end && p[1] == '%' && used < 4) {
      out.put('%');
      p += 2;
      continue;
    }
    Conversion s;
    const char* next = used < 4 ? ParseConversion(p + 1, end, &s) : nullptr;
    if (!next) {
      // After four conversions, or at a sequence that is not ours, the rest is plain text.
      out.put(p, uint32_t(end - p));
      break;
    }
    FormatOne(&out, s, values[used++]);
    p = next;
  }
  out.text[out.n] = 0;
  Q7Stf_Report(out.text);
  SetBool(db, a[0], false);
  return 1;
}

// ---- errors, status, HALT, PAUSE, publication --------------------------------------------------

uint32_t Q7Stf_RAISE_ERROR(Q7Database* db, const uint16_t* a) {
  // The first two values are cut to their low 16 bits, so 65537 arrives as 1; the third keeps all
  // 32 bits.
  Q7DB_PushError(db, uint16_t(Udint(db, a[1])), uint16_t(Udint(db, a[2])), Udint(db, a[3]));
  SetBool(db, a[0], true);
  return 1;
}

namespace {

// Answers one status figure by number. A missing status block and an unknown selector, 18 among
// them, both give 0, so the caller cannot tell them from a figure that is really 0.
uint32_t SysInfo(Q7Database* db, int32_t selector) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!st) return 0;
  switch (selector) {
    case 0: return st->period_us;
    // The odd selectors up to 5 give whole milliseconds, rounded down: 1500 us reads as 1.
    case 1: return st->period_us / 1000;
    case 2: return st->last_period_us;
    case 3: return st->last_period_us / 1000;
    case 4: return st->longest_period_us;
    case 5: return st->longest_period_us / 1000;
    case 6: return st->cycle_tick;
    case 7: return st->overruns;
    case 8: return st->cycle_count;
    case 9: return st->version;
    case 10: return st->build_stamp;
    case 11: return st->code_crc;
    case 12: return st->code_id;
    case 13: return (st->flags & Q7ST_STOPPED) ? 1 : 0;
    case 14: {
      const Q7Heap* heap = Q7Heap_Get(db);
      return heap ? uint32_t(Q7Heap_GetFreeSize(heap)) : 0;
    }
    case 15: return Q7DB_GetSize(db);
    case 16: return st->run_seconds;
    case 17: return (st->options & Q7OPT_AFTER_CHANGE) ? 1 : 0;
    case 19: return st->lock_count;
    case 20: {
      uint32_t n = 0;
      for (uint32_t k = 0; k < 16; ++k) {
        Q7Breakpoint bp;
        // The 16 entries lie 8 bytes apart and are copied out, which needs no alignment of the
        // source. Kinds 0 and 3 are left out of the count.
        std::memcpy(&bp, st->breakpoints + 8 * k, sizeof bp);
        if (bp.kind != 0 && bp.kind != 3) ++n;
      }
      return n;
    }
    default: return 0;
  }
}

}  // namespace

uint32_t Q7Stf_SYS_INFO(Q7Database* db, const uint16_t* a) {
  SetUdint(db, a[0], SysInfo(db, Dint(db, a[1])));
  return 1;
}

uint32_t Q7Stf_HALT(Q7Database* db, const uint16_t* a) {
  // Not done: the dispatcher stops the application without an error entry.
  if (Byte(db, a[1])) return 0;
  // Reached only when no halt was asked for; on a halt the result variable keeps its old value.
  SetBool(db, a[0], false);
  return 1;
}

// Clears both the running and the step flag when the operand is set. The result is true in every
// case, even with the operand off or without a status block.
uint32_t Q7Stf_PAUSE(Q7Database* db, const uint16_t* a) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (st && Byte(db, a[1])) st->flags &= uint16_t(~(Q7ST_RUNNING | Q7ST_STEP));
  SetBool(db, a[0], true);
  return 1;
}

// The flag works in reverse: Q7ST_PUBLIC_ALT is cleared to switch publication on and set to switch
// it off. The result repeats the request, also when there is no status block to change.
uint32_t Q7Stf_PUBLISH_ENABLE(Q7Database* db, const uint16_t* a) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  const bool on = Byte(db, a[1]) != 0;
  if (st) {
    if (on) st->flags &= uint16_t(~Q7ST_PUBLIC_ALT);
    else st->flags |= Q7ST_PUBLIC_ALT;
  }
  SetBool(db, a[0], on);
  return 1;
}

uint32_t Q7Stf_MB_DEVICE_ID(Q7Database* db, const uint16_t* a) {
  // words: result, vendor, product code, revision, 16-bit array (first, count); each text
  // is cut to 51 characters
  if (Locked(db, a[0], kLock8)) return 1;
  Array words = GetArray(db, Q7T_UINT, a[4], a[5]);
  uint16_t w[8] = {};
  // At most 8 words are taken from the array, and the copy is skipped for an empty one, whose
  // pointer need not be valid. Unused places of w stay 0.
  const uint32_t n = words.n < 8 ? words.n : 8;
  if (n) std::memcpy(w, words.p, n * 2u);
  char texts[3][52];
  for (int k = 0; k < 3; ++k) {
    const char* t = Q7Str_GetChars(db, a[1 + k]);
    // Looks at no more than 51 characters, which leaves the last of the 52 bytes for the closing
    // zero.
    const size_t len = strnlen(t, 51);
    std::memcpy(texts[k], t, len);
    texts[k][len] = 0;
  }
  Q7Stf_SetDeviceId(texts[0], texts[1], texts[2], w, n);
  SetBool(db, a[0], true);
  return 1;
}

// ---- resources of the code image ---------------------------------------------------------------

namespace {

// Bytes [off, off + n) of the attached image, or null.
const uint8_t* ImageAt(const Q7CodeImage* im, uint64_t off, uint64_t n) {
  return Q7Code_Bytes(im, off, n);
}

// On failure *v is left as it was, so callers join the reads with && and follow an offset only
// after it has really been read.
bool Read16(const Q7CodeImage* im, uint64_t off, uint32_t* v) {
  const uint8_t* p = ImageAt(im, off, 2);
  if (p) *v = Q7_GetLE16(p);
  return p != nullptr;
}
bool Read32(const Q7CodeImage* im, uint64_t off, uint32_t* v) {
  const uint8_t* p = ImageAt(im, off, 4);
  if (p) *v = Q7_GetLE32(p);
  return p != nullptr;
}

// The target of a value item: its address, its size (STRING: its record) and whether it is
// a STRING record; null to skip the item.
uint8_t* ItemTarget(Q7Database* db, uint32_t type, uint32_t index, uint32_t raw_offset,
                    uint32_t* size) {
  // Offset 0 means that type and index name a variable, and a locked one is skipped. Any other
  // value is a byte offset into the raw table and the index is ignored, so the raw table's first
  // byte cannot be a target.
  if (raw_offset == 0) {
    int lock = 0;
    void* p = Q7DB_GetVarPtrAndLock(db, int(type), index, &lock, size);
    return lock ? nullptr : static_cast<uint8_t*>(p);
  }
  uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  const uint64_t room = Q7DB_TableBytes(db, Q7TB_RAW);
  if (!raw) return nullptr;
  uint64_t need = Q7DB_TypeSize(int(type));
  if (type == Q7T_STRING) {
    // The bounds are tested twice: first so that the record's leading byte may be read, then below
    // with the size derived from it. A leading byte of 20 gives a record of 23 bytes.
    if (uint64_t(raw_offset) + 3 > room) return nullptr;
    need = uint64_t(raw[raw_offset]) + 3;
  }
  if (need == 0 || uint64_t(raw_offset) + need > room) return nullptr;
  *size = uint32_t(need);
  return raw + raw_offset;
}

// Writes one item of a value table to its target. An item holds a 16-bit type, a 16-bit index, a
// 32-bit raw offset and, from byte 8 on, one value per column. An item that fails a check is
// dropped without a report.
void ApplyValueItem(Q7Database* db, const Q7CodeImage* im, uint64_t item, uint32_t column) {
  uint32_t type = 0, index = 0, raw_offset = 0;
  if (!Read16(im, item, &type) || !Read16(im, item + 2, &index) || !Read32(im, item + 4, &raw_offset))
    return;
  if (type & 0x80) return;  // skipped by the workstation
  // Must come before ItemTarget and Q7DB_TypeSize, since the type is an unchecked number from the
  // image until here.
  if (type < Q7T_BOOL || type > Q7T_ULINT || Q7DB_TypeTable(int(type)) < 0) return;
  uint32_t size = 0;
  uint8_t* target = ItemTarget(db, type, index, raw_offset, &size);
  if (!target) return;
  uint64_t at = item + 8;
  if (type == Q7T_STRING) {
    // Column n is the n-th counted text: step over the ones before it.
    for (uint32_t k = 0; k < column; ++k) {
      // Texts differ in length, so each length byte must be read to find the next one. With "AB"
      // and "C" in front, column 2 starts at item + 8 + 3 + 2 = item + 13.
      const uint8_t* len = ImageAt(im, at, 1);
      if (!len) return;
      at += 1 + uint64_t(*len);
    }
    const uint8_t* len = ImageAt(im, at, 1);
    const uint8_t* chars = len ? ImageAt(im, at + 1, *len) : nullptr;
    // A missing length byte ends the item here, which makes reading *len below valid. An empty
    // text passes even if ImageAt gives no address for its zero bytes.
    if (!chars && (!len || *len)) return;
    Q7Str_CopyChars(reinterpret_cast<Q7String*>(target), reinterpret_cast<const char*>(chars),
                    *len);
    return;
  }
  // Values of the other types have a fixed size and are found directly: column 2 of a 4-byte type
  // lies at item + 8 + 8.
  const uint32_t s = Q7DB_TypeSize(int(type));
  const uint8_t* value = ImageAt(im, at + uint64_t(column) * s, s);
  if (value) std::memcpy(target, value, s);
}

}  // namespace

// Table k and column n both count from 0. The result tells only whether that table and column
// exist; items skipped on the way do not make it false.
uint32_t Q7Stf_VALTABLE_APPLY(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const int32_t k = Dint(db, a[1]), n = Dint(db, a[2]);
  const Q7CodeImage* im = Q7DB_GetImage(db);
  const uint8_t* section = im ? Q7Code_GetValueTables(im) : nullptr;
  bool ok = false;
  uint32_t tables = 0, table = 0, items = 0, columns = 0;
  if (section && k >= 0 && n >= 0) {
    const uint64_t sec = uint64_t(section - im->bytes);
    // Each read depends on the one before. The section has its table count at byte 2 and 32-bit
    // table offsets from byte 4, so k = 1 is read at sec + 8. A table starts with its item and
    // column counts. These offsets count from the start of the image, not of the section.
    ok = Read16(im, sec + 2, &tables) && uint32_t(k) < tables &&
         Read32(im, sec + 4 + 4ull * uint32_t(k), &table) && Read16(im, table, &items) &&
         Read16(im, uint64_t(table) + 2, &columns) && uint32_t(n) < columns;
  }
  if (ok) {
    for (uint32_t i = 0; i < items; ++i) {
      uint32_t item = 0;
      // An item offset of 0 marks an empty place and is passed over.
      if (Read32(im, uint64_t(table) + 4 + 4ull * i, &item) && item)
        ApplyValueItem(db, im, item, uint32_t(n));
    }
  }
  SetBool(db, a[0], ok);
  return 1;
}

// Tables count from 1. If table k is not found, the earlier selection stays in force and the
// result is false.
uint32_t Q7Stf_STRTABLE_SELECT(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const int32_t k = Dint(db, a[1]);
  const Q7CodeImage* im = Q7DB_GetImage(db);
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  const uint8_t* table = im && kb && k >= 1 ? Q7Code_GetStringTable(im, uint32_t(k)) : nullptr;
  if (table) {
    kb->string_tables = uint32_t(k);
    // Kept as an offset from the start of the image; STRTABLE_GET reads the selected table through
    // it.
    kb->string_table = uint32_t(table - im->bytes);
  }
  SetBool(db, a[0], table != nullptr);
  return 1;
}

uint32_t Q7Stf_STRTABLE_GET(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLockStr)) return 1;
  Q7String* out = Q7Str_GetRecord(db, a[0]);
  if (!out) return 1;
  const uint32_t n = Udint(db, a[1]);
  const Q7CodeImage* im = Q7DB_GetImage(db);
  const Q7KernelBlock* kb = Q7DB_GetKernel(db);
  // Offset 0 stands for no selected table and leads to an empty result.
  const uint64_t t = kb ? kb->string_table : 0;
  uint32_t first = 0, last = 0, off = 0;
  const uint8_t* len = nullptr;
  const uint8_t* chars = nullptr;
  // A table holds its first and last text number, then one 32-bit offset per number, counted from
  // the table's own start. With first = 10, text 12 has its offset at t + 16. The range test comes
  // first so that n - first cannot wrap.
  if (im && t && Read32(im, t, &first) && Read32(im, t + 4, &last) && first <= n && n <= last &&
      Read32(im, t + 8 + 4ull * (n - first), &off) && off) {
    len = ImageAt(im, t + off, 1);
    chars = len ? ImageAt(im, t + off + 1, *len) : nullptr;
  }
  // A text that is not found empties the result, so no text from an earlier call remains in it.
  if (len && (chars || *len == 0)) Q7Str_CopyChars(out, reinterpret_cast<const char*>(chars), *len);
  else Q7Str_CopyChars(out, "", 0);
  return 1;
}

const uint8_t* Q7Stf_FindProfile(Q7Database* db, int64_t k, uint32_t* duration) {
  const Q7CodeImage* im = Q7DB_GetImage(db);
  if (!im || k < 1 || k > 0xFFFF) return nullptr;
  const uint8_t* p = Q7Code_GetProfileTable(im, uint32_t(k));
  if (!p) return nullptr;
  const uint64_t off = uint64_t(p - im->bytes);
  uint32_t points = 0;
  // The whole point list is checked here once, because Q7Stf_ProfileValueAt reads it without
  // further checks. A point takes 8 bytes, time then value; the product is formed in 64 bits so
  // that a huge count cannot wrap.
  if (!Read32(im, off, &points) || points < 2 || !ImageAt(im, off + 4, 8ull * points)) return nullptr;
  if (duration) *duration = Q7_GetLE32(p + 4 + 8ull * (points - 1));
  return p;
}

// Interpolates linearly between the two points around t and holds the end values outside them.
// With points (0, 10.0) and (1000, 20.0), t = 250 gives 10 + 250 * 10 / 1000 = 12.5. The points
// are expected in order of rising time.
float Q7Stf_ProfileValueAt(const uint8_t* profile, uint32_t t) {
  const uint32_t n = Q7_GetLE32(profile);
  auto time = [&](uint32_t i) { return Q7_GetLE32(profile + 4 + 8ull * i); };
  auto value = [&](uint32_t i) {
    float v;
    const uint32_t bits = Q7_GetLE32(profile + 8 + 8ull * i);
    std::memcpy(&v, &bits, 4);
    return v;
  };
  if (t <= time(0)) return value(0);
  if (t >= time(n - 1)) return value(n - 1);
  // Looks for the first point later than t. Where inner points share a time the last of them wins:
  // with times 0, 100, 100, 200 and t = 100, j becomes 3 and value(2) is returned.
  uint32_t j = 1;
  while (time(j) <= t) ++j;  // ends before n - 1: time(n - 1) > t
  const uint32_t i = j - 1;
  if (time(i) == t) return value(i);
  // Point i is now earlier than t and point j later, so span cannot be 0. The times are subtracted
  // as integers first, because a float cannot hold every millisecond above 2^24.
  const float dt = float(t - time(i)), span = float(time(j) - time(i));
  return value(i) + dt * (value(j) - value(i)) / span;
}

uint32_t Q7Stf_PROFILE_VALUE(Q7Database* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  const uint8_t* p = Q7Stf_FindProfile(db, Dint(db, a[1]), nullptr);
  // A profile that is not found gives 0.0, which the application cannot tell from a real value of
  // 0.
  SetReal(db, a[0], p ? Q7Stf_ProfileValueAt(p, Time(db, a[2])) : 0.0f);
  return 1;
}

// The CSV logger: appends one row of a variable list stored in the code image to a file.
#include <string>

#include "core/os/q7_driver_files.h"
#include "core/os/q7_file.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_conv.h"
#include "core/vm/q7_str.h"
#include "stdlib/fb_common.h"

using fb::Call;
using fb::ClassDesc;

namespace {

enum CsvError : int32_t {
  kCsvOk = 0, kCsvCreate = 1, kCsvOpen = 2, kCsvNoLists = 3, kCsvListNumber = 4, kCsvValue = 5
};

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Where a list item's value lies: at its raw offset in the raw segment, or in its variable;
// null when that is outside the database.
const uint8_t* item_place(Q7Database* db, int type, uint16_t index, uint32_t raw) {
  if (raw == 0) return static_cast<const uint8_t*>(Q7DB_GetVarPtr(db, type, index));
  const uint8_t* seg = Q7DB_TableData(db, Q7TB_RAW);
  const uint64_t size = Q7DB_TableBytes(db, Q7TB_RAW);
  if (!seg) return nullptr;
  uint64_t need = type == Q7T_STRING ? 3 : Q7DB_TypeSize(type);
  if (raw + need > size) return nullptr;
  if (type == Q7T_STRING && raw + uint64_t(seg[raw]) + 3 > size) return nullptr;
  return seg + raw;
}

// The value as text; false for a type a row cannot hold.
bool value_text(const uint8_t* p, int type, char decimal, std::string* out) {
  char t[40];
  auto signed_text = [&](int64_t v) { Q7Conv_Int64ToText(t, v); *out += t; };
  switch (type) {
    case Q7T_BOOL: *out += p[0] ? '1' : '0'; return true;
    case Q7T_SINT: signed_text(int8_t(p[0])); return true;
    case Q7T_USINT: signed_text(p[0]); return true;
    case Q7T_INT: signed_text(int16_t(le16(p))); return true;
    case Q7T_UINT: signed_text(le16(p)); return true;
    case Q7T_DINT: signed_text(int32_t(le32(p))); return true;
    case Q7T_TIME:
    case Q7T_UDINT: Q7Conv_UIntToText(t, le32(p)); *out += t; return true;
    case Q7T_LINT: {
      int64_t v;
      std::memcpy(&v, p, 8);
      signed_text(v);
      return true;
    }
    case Q7T_REAL:
    case Q7T_LREAL: {
      double v;
      if (type == Q7T_REAL) {
        float f;
        std::memcpy(&f, p, 4);
        v = f;
      } else {
        std::memcpy(&v, p, 8);
      }
      Q7Conv_FormatG(t, v);
      for (char* q = t; *q; ++q)
        if (*q == '.') *q = decimal;
      *out += t;
      return true;
    }
    case Q7T_STRING: {
      uint32_t n = p[1] <= p[0] ? p[1] : p[0];
      const char* s = reinterpret_cast<const char*>(p + 2);
      out->append(s, strnlen(s, n));
      return true;
    }
    default: return false;
  }
}

}  // namespace

// One row of list k, built whole and written in one write. Every value is quoted and a quote
// inside it doubled, so a value holding the separator, a quote or a line break reads back as
// it was. A failed row writes nothing.
bool Q7Stf_CsvWriteRow(Q7Database* db, Q7Os_File* file, int32_t k, int32_t* error) {
  const Q7CodeImage* image = Q7DB_GetImage(db);
  const uint8_t* section = image ? Q7Code_GetLogLists(image) : nullptr;
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!section || !st || section < image->bytes ||
      uint64_t(section - image->bytes) + 4 > image->size) {
    *error = kCsvNoLists;
    return false;
  }
  const uint32_t at = uint32_t(section - image->bytes);
  if (uint32_t(k) >= le16(section + 2)) {
    *error = kCsvListNumber;
    return false;
  }
  *error = kCsvValue;
  const uint8_t* slot = Q7DB_CodeAt(db, uint32_t(at + 4 + 4 * uint64_t(uint32_t(k))), 4);
  const uint8_t* list = slot ? Q7DB_CodeAt(db, le32(slot), 8) : nullptr;
  if (!list) return false;
  const uint32_t items = le16(list);
  const uint8_t* item = Q7DB_CodeAt(db, le32(slot) + 8, items * 8 + (items == 0));
  if (!item) return false;
  const char sep = st->list_separator, decimal = st->decimal_point;
  std::string row;
  for (uint32_t i = 0; i < items; ++i, item += 8) {
    const int type = le16(item);
    if (type < Q7T_BOOL || type > Q7T_UDINT || (type > Q7T_STRING && type < Q7T_SINT)) return false;
    const uint8_t* p = item_place(db, type, le16(item + 2), le32(item + 4));
    std::string value;
    if (!p || !value_text(p, type, decimal, &value)) return false;
    if (i) row += sep;
    row += '"';
    for (char ch : value) {
      if (ch == '"') row += '"';
      row += ch;
    }
    row += '"';
  }
  row += "\r\n";
  if (!Q7Os_FileWrite(file, row.data(), uint32_t(row.size()))) return false;
  *error = kCsvOk;
  return true;
}

namespace {

// LOG, RESET, list number, file name | OK, error
void logfilecsv(Call& c) {
  uint8_t& last_log = c.inst[0];
  uint8_t& last_reset = c.inst[1];
  const bool log = c.in_bool(0), reset = c.in_bool(1);
  char name[256] = {};
  if (const Q7String* s = Q7Str_GetRecord(c.db, c.word(3))) {
    uint32_t n = s->length <= s->capacity ? s->length : s->capacity;
    std::memcpy(name, Q7Str_Text(s), n);
  }
  bool ok = false;
  int32_t error = kCsvOk;
  // The driver's own files are never a log: to the block they are files that do not open.
  const bool allowed = Q7Os_AppMayUse(name, Q7OS_REACH_FILE) != 0;
  if (reset && !last_reset) {
    // The log starts again empty.
    if (Q7Os_File* f = allowed ? Q7Os_FileOpen(name, 1) : nullptr) {
      ok = Q7Os_FileClose(f) != 0;
      if (!ok) error = kCsvCreate;
    } else {
      error = kCsvCreate;
    }
  } else if (log && !last_log) {
    if (Q7Os_File* f = allowed ? Q7Os_FileOpenAppend(name) : nullptr) {
      ok = Q7Stf_CsvWriteRow(c.db, f, c.in_dint(2), &error);
      // The row is still buffered: a full disk shows only at the close.
      if (!Q7Os_FileClose(f) && ok) {
        ok = false;
        error = kCsvValue;
      }
    } else {
      error = kCsvOpen;
    }
  }
  last_log = log;
  last_reset = reset;
  c.out_bool(4, ok);
  c.out_dint(5, error);
}

constexpr ClassDesc kLogFileCsv{35, 2, 0, 6, logfilecsv};
constexpr fb::Entry kBlocks[] = {fb::entry<&kLogFileCsv>()};

}  // namespace

Q7FbHandler Q7Fb_CsvLogHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

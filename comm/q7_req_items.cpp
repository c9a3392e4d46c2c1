// Multi-item read of the workstation request handler: status, Q7Cs_ReadIdentification, variables,
// errors, debugger state, SFC and resource items. A read is answered whole or not at all.
#include <cstring>
#include <mutex>

#include "comm/q7_cs_internal.h"
#include "comm/q7_req_items.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_exec_debug.h"
#include "core/vm/q7_heap.h"
#include "core/vm/q7_interp.h"
#include "core/vm/q7_trace.h"


namespace q7req {

namespace {

// One cursor between requests: the maker's table, then the user libraries' blocks. It is
// served on the main loop only; the lock keeps a test that reads from two threads honest.
struct NameCursor {
  // Held for one call, not for a whole walk, so two readers that interleave share one position.
  std::mutex lock;
  int source = -1;  // -1: idle
  // The source's own position: its first and next receive the address and move it, and its name
  // turns it into text.
  int index = 0;
  bool begun = false;  // the source's begin answered, its end is still due
};
NameCursor g_names;

// The entry after the cursor (with `first`, the source's first entry), going on to the next
// source at a source's end; null, and idle again, after the last.
const char* cursor_name(bool first) {
  // Walks the sources in number order. One whose begin fails is skipped, as is one lacking first,
  // next or name; one without a begin counts as begun. `begun` is kept between calls so that end
  // answers each begin that worked, either when the source runs out or when Q7Cs_FirstBlockName
  // starts over.
  NameCursor& c = g_names;
  for (;;) {
    if (c.source < 0 || c.source > Q7FB_SRC_USER) {
      c.source = -1;
      return nullptr;
    }
    const Q7FbSource* s = Q7Fb_GetSource(c.source);
    bool have = false;
    if (s && s->first && s->next && s->name) {
      if (first) {
        c.begun = !s->begin || s->begin();
        have = c.begun && s->first(&c.index);
      } else {
        have = s->next(&c.index) != 0;
      }
    }
    const char* name = have ? s->name(c.index) : nullptr;
    // A null name ends the source just as a failed first or next does.
    if (name) return name;
    if (c.begun && s && s->end) s->end(0);
    c.begun = false;
    ++c.source;
    // The new source has no position yet, so its first entry is asked for, whatever the caller
    // passed.
    first = true;
  }
}

}  // namespace

// Has to come before Q7Cs_NextBlockName, which returns null while the cursor is idle. An
// unfinished source gets its end before the new begin, since both may concern the same source.
const char* Q7Cs_FirstBlockName() {
  std::lock_guard<std::mutex> guard(g_names.lock);
  if (g_names.source >= 0 && g_names.begun) {  // a walk left half-way ends first
    const Q7FbSource* s = Q7Fb_GetSource(g_names.source);
    if (s && s->end) s->end(0);
  }
  g_names.begun = false;
  g_names.source = Q7FB_SRC_MAKER;
  return cursor_name(true);
}

// Past the last name the cursor is idle again, so further calls keep returning null until a new
// start.
const char* Q7Cs_NextBlockName() {
  std::lock_guard<std::mutex> guard(g_names.lock);
  if (g_names.source < 0) return nullptr;
  return cursor_name(false);
}

}  // namespace q7req

namespace {

// Room a read must have left for an identification item, whatever its real size. The longest
// possible block name takes 255 bytes: the length byte, 253 characters and the NUL.
constexpr uint32_t kIdentSpace = 280;
constexpr char kProduct[] = "Trelvane Runtime for RX-5xx3 - Multithreaded - Single application storing";
constexpr char kMaker[] = "Quendrak";

// Free bytes of the application heap, 0 without one.
uint32_t heap_free(Q7Database* db) {
  const Q7Heap* heap = db ? Q7Heap_Get(db) : nullptr;
  return heap ? static_cast<uint32_t>(Q7Heap_GetFreeSize(heap)) : 0;
}

struct Item {
  uint8_t kind;
  // Its meaning depends on the kind: a variable or step number, which identification or period to
  // give, or which 512-byte chunk to send.
  uint16_t index;
  // True for a variable kind behind the raw marker; the value is then found at `offset` and
  // `index` stays 0.
  bool raw;
  uint32_t offset;  // raw offset
};

// Error entries a read has taken so far, oldest first: each error item takes its entry when
// it is reached (an item behind it sees the queue without it), and a read that then fails
// puts them back in front, in order, so that it loses no error.
struct Taken {
  // Sized for the full application queue, so that a single read can drain it and still hold every
  // entry.
  Q7ErrorEntry entries[Q7DB_ERRORQ_ENTRIES];
  uint32_t n;
};

// Writes the low `width` bytes, highest first, and returns the width so that callers can use it as
// a length: 0x1234 at width 4 gives 00 00 12 34.
uint32_t put_be(uint8_t* out, uint64_t v, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return width;
}

// Goes through memcpy because a raw offset may be unaligned. The result is zero-extended, as just
// the bits are passed on. A width other than 1, 2 or 4 reads 8 bytes.
uint64_t read_native(const uint8_t* p, uint32_t width) {
  switch (width) {
    case 1: return p[0];
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

bool has_raw(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st && (st->flags & Q7ST_RAW) && Q7DB_TableBytes(db, Q7TB_RAW) != 0;
}

// Variable kinds Q7CS_ITEM_VAR8..Q7CS_ITEM_STRING: type code, width (0 for STRING) and lock bit.
struct VarKind {
  int type;
  uint32_t width;
  // Each kind has its own bit, so the one lock byte of an index serves the variables of all six
  // kinds at that index.
  uint8_t lock;
};
// Looked up by kind minus Q7CS_ITEM_VAR8, so the order must follow the item kinds.
constexpr VarKind kVarKinds[6] = {{Q7T_USINT, 1, 0x01}, {Q7T_UINT, 2, 0x02}, {Q7T_UDINT, 4, 0x04},
                                  {Q7T_ULINT, 8, 0x08}, {Q7T_TIME, 4, 0x10}, {Q7T_STRING, 0, 0x20}};

// Address of a raw item's value of `need` bytes, null when it leaves the raw area.
const uint8_t* raw_at(Q7Database* db, uint32_t offset, uint64_t need) {
  const uint8_t* raw = Q7DB_TableData(db, Q7TB_RAW);
  uint64_t size = Q7DB_TableBytes(db, Q7TB_RAW);
  // Added in 64 bits: in 32 bits an offset of 0xFFFFFFFF plus 4 would wrap to 3 and pass.
  if (!raw || uint64_t(offset) + need > size) return nullptr;
  return raw + offset;
}

// -1: the read fails; else the value's size written at out.
int variable(Q7Database* db, const Item& it, uint32_t room, uint8_t* out) {
  // The kind must lie between Q7CS_ITEM_VAR8 and Q7CS_ITEM_STRING, because the table is indexed
  // without a check.
  const VarKind& vk = kVarKinds[it.kind - Q7CS_ITEM_VAR8];
  // A raw item has no index and so no lock byte; it reports unlocked.
  uint8_t lock = 0;
  if (!it.raw) {
    const uint8_t* l = Q7DB_GetElement(db, Q7TB_LOCKS, it.index);
    lock = l && (*l & vk.lock) ? 1 : 0;
  }
  if (vk.width == 0) {  // STRING: lock flag, current length, characters, NUL
    const uint8_t* rec;
    if (it.raw) {
      // The record's size depends on its own first byte, so the start is bounded first and the
      // whole record second. Capacity 10 needs 13 bytes.
      const uint8_t* cap = raw_at(db, it.offset, 2);
      rec = cap ? raw_at(db, it.offset, uint64_t(cap[0]) + 3) : nullptr;
    } else {
      rec = static_cast<const uint8_t*>(Q7DB_GetVarPtr(db, Q7T_STRING, it.index));
    }
    if (!rec) return -1;
    // A length above the capacity is cut to it, so that the copy stays within the record.
    uint32_t len = rec[1] <= rec[0] ? rec[1] : rec[0];
    // space_needed could count just the 3 bytes of an empty string, so the real length is checked
    // here before anything is written: 10 characters take 13 bytes.
    if (len + 3 > room) return -1;
    out[0] = lock;
    out[1] = static_cast<uint8_t>(len);
    std::memcpy(out + 2, rec + 2, len);
    out[2 + len] = 0;
    return static_cast<int>(len + 3);
  }
  if (vk.width + 1 > room) return -1;
  const uint8_t* p = it.raw ? raw_at(db, it.offset, vk.width)
                            : static_cast<const uint8_t*>(Q7DB_GetVarPtr(db, vk.type, it.index));
  if (!p) return -1;
  out[0] = lock;
  put_be(out + 1, read_native(p, vk.width), vk.width);
  return static_cast<int>(vk.width + 1);
}

// Answers a length byte and that many bytes, and does not fail: an unknown item gets length 0. It
// also runs without a database, where values taken from the application read as zero.
int Q7Cs_ReadIdentification(Q7Database* db, uint16_t item, uint8_t* out) {
  uint8_t* v = out + 1;
  uint32_t len = 0;
  const Q7AppStatus* st = db ? Q7DB_GetStatus(db) : nullptr;
  switch (item) {
    // The top bit is set with or without an application.
    case Q7CS_IDENT_OPTIONS: len = put_be(v, (st ? st->options : 0) | 0x80000000u, 4); break;
    case Q7CS_IDENT_WORD2: len = put_be(v, 0xDE7FFFFFu, 4); break;
    case Q7CS_IDENT_WORD3: len = put_be(v, 0x0162978Fu, 4); break;
    case Q7CS_IDENT_WORD4: len = put_be(v, 0x00080606u, 4); break;
    case Q7CS_IDENT_FIRST_BLOCK:
    case Q7CS_IDENT_NEXT_BLOCK: {
      // Both requests move the shared cursor. A length of 0 tells the reader that the walk is
      // over.
      const char* name = item == Q7CS_IDENT_FIRST_BLOCK ? q7req::Q7Cs_FirstBlockName()
                                                        : q7req::Q7Cs_NextBlockName();
      if (name) {
        // 253 characters and the NUL make 254, which still fits the length byte.
        size_t n = strnlen(name, 253);
        std::memcpy(v, name, n);
        v[n] = 0;
        len = static_cast<uint32_t>(n + 1);
      }
      break;
    }
    case Q7CS_IDENT_PRODUCT:
      std::memcpy(v, kProduct, sizeof kProduct);
      len = sizeof kProduct;
      break;
    case Q7CS_IDENT_MAKER:
      std::memcpy(v, kMaker, sizeof kMaker);
      len = sizeof kMaker;
      break;
    case Q7CS_IDENT_LOCKS: {
      if (!st) {
        len = put_be(v, 0, 4);
        break;
      }
      len = put_be(v, st->lock_count, 4);
      const uint8_t* locks = Q7DB_TableData(db, Q7TB_LOCKS);
      uint32_t count = locks ? Q7DB_TableBytes(db, Q7TB_LOCKS) : 0;
      // Each locked entry takes 3 bytes behind the 4-byte count. From 4 the length grows to at
      // most 250, after 82 entries, and the two closing bytes make 252, which fits the length
      // byte. A longer list is cut short, while the count in front is still lock_count.
      for (uint32_t j = 0; j < count && j <= 0xFFFF && len <= 248; ++j) {
        if (!locks[j]) continue;
        len += put_be(v + len, j, 2);
        v[len++] = locks[j];
      }
      v[len++] = 0xFF;
      v[len++] = 0xFF;
      break;
    }
    case Q7CS_IDENT_DB_SIZE: len = put_be(v, db ? Q7DB_GetSize(db) : 0, 4); break;
    case Q7CS_IDENT_HEAP_FREE: len = put_be(v, heap_free(db), 4); break;
    case Q7CS_IDENT_RUN_SECONDS: len = put_be(v, st ? st->run_seconds : 0, 4); break;
    case Q7CS_IDENT_RUN_MS: len = put_be(v, st ? st->run_ms : 0, 4); break;
    case Q7CS_IDENT_ZERO: len = put_be(v, 0, 4); break;
    default: break;
  }
  out[0] = static_cast<uint8_t>(len);
  return static_cast<int>(len + 1);
}

// Builds one text with a blank before the first name and a comma before each later one: AB and CD
// give a text of length 6, and 8 bytes are returned with the length byte and the NUL. The text
// stays within 255 characters, so the item keeps to the 257 bytes that space_needed states.
int Q7Cs_ListMissingNames(Q7Database* db, uint8_t* out) {
  uint32_t len = 0;
  char* text = reinterpret_cast<char*>(out + 1);
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  uint32_t count = st ? st->missing_count : 0;
  for (uint32_t i = 0; i < count && i < Q7DB_MISSING_COUNT; ++i) {
    const char* name = Q7DB_GetMissingName(db, static_cast<int>(i));
    if (!name) break;
    size_t n = strnlen(name, Q7DB_MISSING_SIZE - 1);
    // The 1 is for the separator.
    if (len + 1 + n > 255) continue;  // a later, shorter name may still fit
    text[len] = len == 0 ? ' ' : ',';
    ++len;
    std::memcpy(text + len, name, n);
    len += static_cast<uint32_t>(n);
  }
  out[0] = static_cast<uint8_t>(len);
  text[len] = 0;
  return static_cast<int>(len + 2);
}

// A step that does not exist fails the read. One about to be deactivated still counts as active.
// The long form is the short one followed by the activation time.
int step_value(Q7Database* db, uint16_t index, uint8_t* out, bool with_time) {
  const uint8_t* e = Q7DB_GetElement(db, Q7TB_STEPS, index);
  if (!e) return -1;
  Q7SfcStep step;
  std::memcpy(&step, e, sizeof step);
  out[0] = step.state == Q7SFC_ACTIVE || step.state == Q7SFC_TO_DEACTIVATE ? 1 : 0;
  out[1] = static_cast<uint8_t>(step.mark);
  if (!with_time) return 2;
  put_be(out + 2, step.activationTime, 4);
  return 6;
}

// Index 128 to 143 asks for one of 16 breakpoint slots of 8 bytes, so 130 is found at byte 16; 1
// up to the stack depth asks for a call frame. What matches neither answers four zeros and does
// not fail the read. The caller has already made sure that the status exists.
int debugger_item(Q7Database* db, uint16_t index, uint8_t* out) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  std::memset(out, 0, 4);
  if (index >= 128 && index <= 143) {
    const uint8_t* slot = st->breakpoints + 8 * (index - 128);
    uint16_t program, position, kind;
    std::memcpy(&program, slot, 2);
    std::memcpy(&position, slot + 2, 2);
    std::memcpy(&kind, slot + 4, 2);
    // A one-shot breakpoint is not reported as a breakpoint.
    if (kind != Q7BP_ONE_SHOT) {
      // A trace breakpoint is told apart by the top bit of the program number: program 5 is sent
      // as 0x8005.
      put_be(out, kind == Q7BP_TRACE ? (program | 0x8000u) : program, 2);
      put_be(out + 2, position, 2);
      return 4;
    }
  }
  const Q7DbTable* calls = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  uint32_t depth = calls ? calls->used : 0;
  if (index >= 1 && index <= depth) {
    const uint8_t* e = Q7DB_GetElement(db, Q7TB_CALLSTACK, index - 1u);
    if (e) {
      Q7CallFrame f;
      std::memcpy(&f, e, sizeof f);
      put_be(out, f.program, 2);
      put_be(out + 2, static_cast<uint16_t>(f.resume - 2), 2);
    }
  }
  return 4;
}

// The flags alone take 2 bytes; while Q7ST_STEP is set, a program number and a position follow, 6
// in all. Both sizes match those of space_needed. Without an application the flags read as 0.
int status_flags(Q7Database* db, uint32_t room, uint8_t* out) {
  const Q7AppStatus* st = db ? Q7DB_GetStatus(db) : nullptr;
  if (!st) {
    out[0] = out[1] = 0;
    return 2;
  }
  put_be(out, st->flags, 2);
  if (!(st->flags & Q7ST_STEP)) return 2;
  if (room < 6) return -1;
  uint16_t program = st->paused_program;
  const Q7DbTable* calls = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  if (calls && calls->used > 0) {
    const uint8_t* e = Q7DB_GetElement(db, Q7TB_CALLSTACK, calls->used);
    if (e) {
      Q7CallFrame f;
      std::memcpy(&f, e, sizeof f);
      program = f.program;
    }
  }
  put_be(out + 2, program, 2);
  put_be(out + 4, st->debug_pos1, 2);
  return 6;
}

// Chunk k starts at byte 512 * k of the section, counted from the size word that opens it. A total
// of 1300 gives 512, 512 and, for k = 2, 276 bytes; from k = 3 on the chunk is empty but the total
// is still sent.
int Q7Cs_ReadResourceChunk(Q7Database* db, uint16_t k, uint8_t* out) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  const Q7CodeImage* image = Q7DB_GetImage(db);
  const uint8_t* section = image && (st->flags & Q7ST_RAW) ? Q7Code_GetResource(image) : nullptr;
  uint32_t total = 0, chunk = 0;
  const uint8_t* from = nullptr;
  if (section) {
    uint64_t at = uint64_t(section - image->bytes);
    uint32_t word = 0;
    if (Q7Code_Read32(image, at, &word)) {
      total = word;
      uint64_t start = uint64_t(k) * 512;
      // Tested before the subtraction below, which is unsigned and would wrap for a start past the
      // end.
      if (start < total) {
        uint64_t c = total - start < 512 ? total - start : 512;
        from = Q7Code_Bytes(image, at + start, c);
        // A size word that claims more than the image holds sends nothing.
        chunk = from ? static_cast<uint32_t>(c) : 0;
      }
    }
  }
  // The 8-byte head goes out even without a section, with a total of 0, so the item answers and
  // does not fail the read.
  put_be(out, total, 4);
  put_be(out + 4, chunk, 2);
  out[6] = out[7] = 0;
  if (chunk) std::memcpy(out + 8, from, chunk);
  return static_cast<int>(8 + chunk);
}

// Space an item kind needs, 0 for a kind the read cannot serve.
uint32_t space_needed(Q7Database* db, const Item& it) {
  // Exact for the fixed-size kinds, an upper bound for names, identification and resource chunks,
  // and just a minimum for a STRING. item_value compares it with the room left before a value is
  // written.
  switch (it.kind) {
    case Q7CS_ITEM_IDENT: return kIdentSpace;
    // A length byte, up to 15 characters and the NUL.
    case Q7CS_ITEM_APP_NAME: return 17;
    case Q7CS_ITEM_STATUS: {
      const Q7AppStatus* st = db ? Q7DB_GetStatus(db) : nullptr;
      return st && (st->flags & Q7ST_STEP) ? 6 : 2;
    }
    case Q7CS_ITEM_XTI: case Q7CS_ITEM_VERSION: case Q7CS_ITEM_BUILD_STAMP: case Q7CS_ITEM_CODE:
    case Q7CS_ITEM_PERIODS: return 4;
    case Q7CS_ITEM_VAR8: return 2;
    case Q7CS_ITEM_VAR16: return 3;
    case Q7CS_ITEM_VAR32: case Q7CS_ITEM_TIME: return 5;
    case Q7CS_ITEM_VAR64: return 9;
    case Q7CS_ITEM_STRING: return 3;  // and the current length, checked when read
    case Q7CS_ITEM_PROGRAM: return 2;
    case Q7CS_ITEM_ERROR: return 8;
    case Q7CS_ITEM_MISSING_NAMES: return 257;
    case Q7CS_ITEM_STEP: case Q7CS_ITEM_TRANSITION: case Q7CS_ITEM_ZEROS: return 2;
    case Q7CS_ITEM_DEBUGGER: return 4;
    case Q7CS_ITEM_FILLER: return 256;
    // A trace size of 0 would fail the read, because item_value takes 0 for a kind that cannot be
    // served.
    case Q7CS_ITEM_TRACE_STATUS: return Q7Trace_GetStatusSize(db);
    case Q7CS_ITEM_TRACE_SAMPLES: return Q7Trace_GetSamplesSize(db);
    // 8 bytes of head and a full chunk of 512.
    case Q7CS_ITEM_RESOURCE: return 520;
    case Q7CS_ITEM_STEP_TIME: return 6;
    default: return 0;
  }
}

bool needs_application(uint8_t kind) {
  // Relies on the numbering: kinds up to Q7CS_ITEM_XTI can be answered without a database. Errors
  // are the exception behind them, as the system queue is read without one.
  return !(kind <= Q7CS_ITEM_XTI || kind == Q7CS_ITEM_ERROR);
}

// -1 when the item fails the read; else its value size.
void take_error(Q7Database* db, uint8_t* out, Taken* taken);

int item_value(Q7Database* db, const Item& it, uint32_t room, uint8_t* out, Taken* taken) {
  // Comes before space_needed, which hands the database to the trace functions. When this or the
  // space check fails, nothing has been written or taken, so an error item that does not fit
  // leaves the queue alone.
  if (needs_application(it.kind) && !db) return -1;
  uint32_t need = space_needed(db, it);
  if (need == 0 || need > room) return -1;
  const Q7AppStatus* st = db ? Q7DB_GetStatus(db) : nullptr;
  // From here on, the kinds that need an application can use st without testing it.
  if (db && !st) return -1;
  switch (it.kind) {
    case Q7CS_ITEM_IDENT: return Q7Cs_ReadIdentification(db, it.index, out);
    case Q7CS_ITEM_APP_NAME: {
      if (!st) {
        out[0] = 0;
        out[1] = 0;
        return 2;
      }
      size_t n = strnlen(st->name, 15);
      out[0] = static_cast<uint8_t>(n);
      std::memcpy(out + 1, st->name, n);
      out[1 + n] = 0;
      return static_cast<int>(n + 2);
    }
    case Q7CS_ITEM_STATUS: return status_flags(db, room, out);
    case Q7CS_ITEM_XTI: std::memcpy(out, ".XTI", 4); return 4;
    case Q7CS_ITEM_VERSION: return static_cast<int>(put_be(out, st->version, 4));
    case Q7CS_ITEM_BUILD_STAMP: return static_cast<int>(put_be(out, st->build_stamp, 4));
    case Q7CS_ITEM_CODE:
      return static_cast<int>(
          put_be(out, it.index == 0 ? st->code_id : it.index == 1 ? st->code_crc : 0, 4));
    case Q7CS_ITEM_PERIODS: {
      // An index above 3 answers 0 and does not fail the read.
      uint32_t v = it.index == 0 ? st->last_period_us : it.index == 1 ? st->period_us
                 : it.index == 2 ? st->longest_period_us : it.index == 3 ? st->overruns : 0;
      return static_cast<int>(put_be(out, v, 4));
    }
    case Q7CS_ITEM_VAR8: case Q7CS_ITEM_VAR16: case Q7CS_ITEM_VAR32: case Q7CS_ITEM_VAR64:
    case Q7CS_ITEM_TIME: case Q7CS_ITEM_STRING: return variable(db, it, room, out);
    case Q7CS_ITEM_PROGRAM: {
      const Q7ProgramRecord* p = Q7DB_GetProgram(db, it.index);
      if (!p) return -1;
      return static_cast<int>(put_be(out, p->status, 2));
    }
    case Q7CS_ITEM_ERROR:
      take_error(db, out, taken);
      return 8;
    case Q7CS_ITEM_MISSING_NAMES: return Q7Cs_ListMissingNames(db, out);
    case Q7CS_ITEM_STEP: return step_value(db, it.index, out, false);
    case Q7CS_ITEM_TRANSITION: {
      const uint8_t* e = Q7DB_GetElement(db, Q7TB_TRANS, it.index);
      if (!e) return -1;
      Q7SfcTransition t;
      std::memcpy(&t, e, sizeof t);
      out[0] = t.value != 0 ? 1 : 0;
      out[1] = static_cast<uint8_t>(t.breakFlag);
      return 2;
    }
    case Q7CS_ITEM_TRACE_STATUS: return static_cast<int>(Q7Trace_GetStatus(db, out));
    case Q7CS_ITEM_TRACE_SAMPLES: return static_cast<int>(Q7Trace_GetSamples(db, out));
    case Q7CS_ITEM_ZEROS: out[0] = out[1] = 0; return 2;
    case Q7CS_ITEM_DEBUGGER: return debugger_item(db, it.index, out);
    case Q7CS_ITEM_FILLER: std::memset(out, 0xFF, 256); return 256;
    case Q7CS_ITEM_RESOURCE: return Q7Cs_ReadResourceChunk(db, it.index, out);
    case Q7CS_ITEM_STEP_TIME: return step_value(db, it.index, out, true);
    default: return -1;  // 8, 20-25, above 33
  }
}

// Takes the oldest error: the runtime's system queue first, then the application's.
void take_error(Q7Database* db, uint8_t* out, Taken* taken) {
  // The answer is code, argument and value, 8 bytes. A system error supplies the code alone, so
  // the other two stay 0.
  uint16_t code = 0, argument = 0;
  uint32_t value = 0;
  if (!Q7DB_PopSystemError(&code)) {
    // Cleared in case the failed pop left something in it.
    code = 0;
    // Only application entries can be put back; the system queue is never filled here.
    if (db && Q7DB_PopError(db, &code, &argument, &value) && taken->n < Q7DB_ERRORQ_ENTRIES)
      taken->entries[taken->n++] = Q7ErrorEntry{code, argument, value};
  }
  Q7_PutBE16(out, code);
  Q7_PutBE16(out + 2, argument);
  Q7_PutBE32(out + 4, value);
}

// The read failed: its entries go back in front of those still queued. Nothing else can
// queue meanwhile (the read runs under the cycle mutex), so they fit where they were.
void put_back(Q7Database* db, const Taken& taken) {
  if (!db || taken.n == 0) return;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  auto* q = reinterpret_cast<Q7ErrorEntry*>(Q7DB_TableData(db, Q7TB_ERRORS));
  // The queue is rebuilt in place, so a table too small for the full number of entries is left
  // alone.
  if (!st || !q || Q7DB_TableBytes(db, Q7TB_ERRORS) < Q7DB_ERRORQ_ENTRIES * 8) return;
  const uint32_t max = Q7DB_ERRORQ_ENTRIES;
  uint32_t left = st->error_count < max ? st->error_count : max;
  uint32_t back = taken.n;
  // Keeps the sum within the table: entries still queued stay, and of those taken the oldest go
  // back.
  if (left + back > max) back = max - left;
  // The ranges can overlap, hence memmove. With 3 entries left and 2 taken, the 3 move to places 2
  // to 4, the taken ones fill 0 and 1, and the count becomes 5.
  std::memmove(q + back, q, left * sizeof(Q7ErrorEntry));
  std::memcpy(q, taken.entries, back * sizeof(Q7ErrorEntry));
  st->error_count = static_cast<uint16_t>(left + back);
  // Taking the last entry may have cleared the flag, and now the queue is filled again.
  if (st->error_count) st->flags |= Q7ST_ERROR;
}

// The request is a count, then items of 3 bytes (kind, index) or, with the raw marker, 6 (marker,
// kind, offset). The answer is the count and, for each item, a 3-byte head and its value, so a
// single Q7CS_ITEM_VAR32 makes 1 + 3 + 5 = 9 bytes. The first item that fails ends the read with
// -1, whatever is in `out` by then.
int read_items(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out, Taken* taken) {
  if (n < 1) return -1;
  uint32_t count = data[0];
  // Covers heads and values; the count byte in front is not charged to it.
  uint32_t budget = q7req::kItemBudget;
  uint32_t len = 1, at = 1;
  for (uint32_t i = 0; i < count; ++i) {
    // The least an item can take is 3 bytes of head and one of value.
    if (budget < 4 || at >= n) return -1;
    Item it{};
    if (data[at] == Q7CS_ITEM_RAW) {
      if (at + 6 > n || !db || !has_raw(db)) return -1;
      it.kind = data[at + 1];
      it.raw = true;
      it.offset = Q7_GetBE32(data + at + 2);
      at += 6;
      out[len] = it.kind;
      // The head of a raw item has zeros where the index would be; the offset is not echoed.
      out[len + 1] = out[len + 2] = 0;
    } else {
      if (at + 3 > n) return -1;
      it.kind = data[at];
      it.index = Q7_GetBE16(data + at + 1);
      at += 3;
      std::memcpy(out + len, data + at - 3, 3);
    }
    // Behind the raw marker only the variable kinds read at the offset; others use index 0.
    if (it.raw && (it.kind < Q7CS_ITEM_VAR8 || it.kind > Q7CS_ITEM_STRING)) it.raw = false;
    uint32_t room = budget - 3;
    int v = item_value(db, it, room, out + len + 3, taken);
    // Checks the size really produced, since space_needed gave an estimate for some kinds. A
    // larger one would wrap the unsigned budget below.
    if (v < 0 || static_cast<uint32_t>(v) > room) return -1;
    budget -= 3 + static_cast<uint32_t>(v);
    len += 3 + static_cast<uint32_t>(v);
  }
  out[0] = static_cast<uint8_t>(count);
  return static_cast<int>(len);
}

}  // namespace

// `taken` lives here because read_items gives up at several points, and each of them has to lead
// to put_back. The caller gets -1 then, and what was written to `out` does not count.
int q7req::Q7Cs_ReadItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out) {
  Taken taken{};
  int len = read_items(db, data, n, out, &taken);
  if (len < 0) put_back(db, taken);
  return len;
}

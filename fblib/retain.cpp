// Retain storage: definitions of the retained cells, the stored and new images of the cell
// area, and the functions that declare cells and mark the retained data valid.
#include "fblib/retain.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "core/os/drv_sys.h"
#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"
#include "host/pac_sdk.h"

namespace {

constexpr int kBatteryArea = 0;
constexpr int kCells = 12000;
constexpr int kCells4 = 10000;
constexpr uint32_t kAreaBytes = 56000;
constexpr uint32_t kFirst8Page = 100;
constexpr uint8_t kArrayMark = 0x20;

struct Cell {
  uint8_t type;      // type code (+ kArrayMark for an array element); 0: no variable
  uint16_t var;      // the variable (an array element is its own variable index)
  uint16_t element;  // element number within its array
};

struct Retain {
  Cell cells[kCells + 1];
  uint16_t high4, high8;  // highest 4-byte and 8-byte cell defined
  std::atomic<uint8_t> in_use[RETAIN_PAGES];  // read by the redundancy server's thread too
  // Written by the cycle, tested and cleared by the redundancy stream's snapshot and set
  // again when the standby is lost: each mark is one atomic byte.
  std::atomic<uint8_t> to_send[RETAIN_PAGES];
  uint8_t stored[kAreaBytes];  // what battery memory holds
  uint8_t fresh[kAreaBytes];   // this cycle's values
  uint32_t flag_word;
  bool flag_dirty;    // to be written with the next pages
  std::atomic<bool> flag_changed;  // for the redundancy data stream
  bool loaded;
};

Retain g;
std::atomic<bool> g_damage_reported{false};

bool is_64(int t) { return t == Q7T_LINT || t == Q7T_LREAL || t == Q7T_ULINT; }
bool numeric_type(int t) {
  return (t >= Q7T_BOOL && t <= Q7T_TIME) || (t >= Q7T_SINT && t <= Q7T_ULINT);
}

bool cell_ok(int t, int64_t n) {
  if (!numeric_type(t) || n < 1 || n > kCells) return false;
  return !is_64(t) || n > kCells4;
}

uint32_t cell_address(int n) { return n <= kCells4 ? uint32_t(n - 1) * 4 : uint32_t(n - 5001) * 8; }
uint32_t cell_width(int n) { return n <= kCells4 ? 4 : 8; }
int cell_page(int n) { return int(cell_address(n) / RETAIN_PAGE_BYTES); }

void load_images() {
  pac_ReadMemory(0, g.stored, kAreaBytes, kBatteryArea);
  std::memcpy(g.fresh, g.stored, kAreaBytes);
  uint8_t w[4];
  pac_ReadMemory(RETAIN_FLAG_ADDRESS, w, 4, kBatteryArea);
  std::memcpy(&g.flag_word, w, 4);
  g.loaded = true;
}

bool declaring(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return drv_first_cycle.load() != 0 || (st && (st->options & Q7OPT_AFTER_CHANGE));
}

// The running values win after an on-line change.
bool restoring(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return !(st && (st->options & Q7OPT_AFTER_CHANGE));
}

void define(int n, uint8_t type, uint16_t var, uint16_t element) {
  g.cells[n] = Cell{type, var, element};
  int page = cell_page(n);
  g.in_use[page] = 1;
  g.to_send[page] = 1;
  if (n <= kCells4) {
    if (n > g.high4) g.high4 = uint16_t(n);
  } else if (n > g.high8) {
    g.high8 = uint16_t(n);
  }
}

// Cell n's stored value into the variable of type t at p.
void restore(int n, int t, uint8_t* p) {
  uint8_t cell[8] = {};
  std::memcpy(cell, g.stored + cell_address(n), cell_width(n));
  if (t == Q7T_REAL) {
    float f;
    std::memcpy(&f, cell, 4);
    if (std::isnan(f)) std::memset(cell, 0, 4);
  } else if (t == Q7T_LREAL) {
    double d;
    std::memcpy(&d, cell, 8);
    if (std::isnan(d)) std::memset(cell, 0, 8);
  }
  std::memcpy(p, cell, Q7DB_TypeSize(t));
}

// Cells first..last's current values into the new image; then every page in use among
// pages [page0, page1) that differs from the stored image is written and marked to send.
void gather(Q7Database* db, int first, int last) {
  for (int n = first; n <= last; ++n) {
    const Cell& c = g.cells[n];
    if (c.type == 0) continue;
    int t = c.type & ~kArrayMark;
    uint32_t width = 0;
    const uint8_t* p = fb::numeric(db, t, c.var, &width);
    if (!p) continue;  // checked at the declaration; a vanished variable keeps its cell
    uint8_t cell[8] = {};  // narrower values widened with zeros
    std::memcpy(cell, p, width);
    std::memcpy(g.fresh + cell_address(n), cell, cell_width(n));
  }
}

void write_pages(int page0, int page1) {
  for (int k = page0; k < page1; ++k) {
    if (!g.in_use[k]) continue;
    uint32_t at = uint32_t(k) * RETAIN_PAGE_BYTES;
    if (std::memcmp(g.fresh + at, g.stored + at, RETAIN_PAGE_BYTES) == 0) continue;
    std::memcpy(g.stored + at, g.fresh + at, RETAIN_PAGE_BYTES);
    pac_WriteMemory(at, g.stored + at, RETAIN_PAGE_BYTES, kBatteryArea);
    g.to_send[k] = 1;
  }
}

void write_flag_word() {
  uint8_t w[4];
  std::memcpy(w, &g.flag_word, 4);
  pac_WriteMemory(RETAIN_FLAG_ADDRESS, w, 4, kBatteryArea);
  g.flag_dirty = false;
}

void set_flag(uint32_t value) {
  if (!g.loaded) load_images();
  if (g.flag_word != value) g.flag_dirty = true;
  g.flag_word = value;
  g.flag_changed = true;
}

}  // namespace

void retain_reset() {
  g.high4 = g.high8 = 0;
  std::memset(g.cells, 0, sizeof g.cells);
  for (auto& u : g.in_use) u = 0;
  g.flag_dirty = false;
  g.flag_changed = true;
  // The images start from battery memory, so that a page written later keeps the cells
  // that this application version does not define (another version may use them).
  load_images();
  if (host_pac_memory_damaged(kBatteryArea) && !g_damage_reported.exchange(true))
    drv_report_error("Retain memory was damaged and starts empty: retained variables keep "
                     "their initial values");
}

void retain_cycle(Q7Database* db) {
  if (!db || (g.high4 == 0 && g.high8 == 0 && !g.flag_dirty)) return;
  // One cycle's pages and flag word reach battery memory together.
  host_pac_memory_begin(kBatteryArea);
  if (g.high4) {
    gather(db, 1, g.high4);
    write_pages(0, kFirst8Page);
  }
  if (g.high8) {
    gather(db, kCells4 + 1, g.high8);
    write_pages(kFirst8Page, RETAIN_PAGES);
  }
  if (g.flag_dirty) write_flag_word();
  host_pac_memory_end(kBatteryArea);
}

void retain_write_block(int k, const uint8_t* data) {
  if (k < 0 || k >= RETAIN_PAGES || !data) return;
  if (!g.loaded) load_images();
  uint32_t at = uint32_t(k) * RETAIN_PAGE_BYTES;
  std::memcpy(g.stored + at, data, RETAIN_PAGE_BYTES);
  std::memcpy(g.fresh + at, data, RETAIN_PAGE_BYTES);
  pac_WriteMemory(at, data, RETAIN_PAGE_BYTES, kBatteryArea);
}

void retain_mark_all_blocks() {
  for (int k = 0; k < RETAIN_PAGES; ++k) g.to_send[k] = g.in_use[k].load();
  g.flag_changed = true;
}

int retain_take_block(int k, uint8_t* out) {
  if (k < 0 || k >= RETAIN_PAGES || !out || !g.to_send[k].exchange(0)) return 0;
  std::memcpy(out, g.stored + uint32_t(k) * RETAIN_PAGE_BYTES, RETAIN_PAGE_BYTES);
  return 1;
}

int retain_take_flag(uint32_t* word) {
  if (!word || !g.flag_changed.exchange(false)) return 0;
  *word = retain_read_flag_word();
  return 1;
}

uint32_t retain_read_flag_word() {
  if (!g.loaded) load_images();
  return g.flag_word;
}

void retain_write_flag_word(uint32_t value) {
  set_flag(value);
  write_flag_word();
}

namespace fbh {

// RETAIN_VAR (type code, variable, cell, result).
FB_HANDLER(retain_var) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int t = fb::word(args, 0);
  uint16_t var = fb::word(args, 1);
  uint32_t result = fb::word(args, 3);
  fb::set_bool(db, result, false);
  int64_t n = fb::get_dint(db, fb::word(args, 2));
  if (!declaring(db) || !cell_ok(t, n)) return 0;
  uint8_t* p = fb::numeric(db, t, var, nullptr);
  if (!p) return 0;
  if (!g.loaded) load_images();
  define(int(n), uint8_t(t), var, 0);
  fb::set_bool(db, result, true);
  if (restoring(db)) restore(int(n), t, p);
  return 0;
}

// RETAIN_ARY (type code, array first element, array size, first cell, count, result).
FB_HANDLER(retain_ary) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int t = fb::word(args, 0);
  uint16_t first_var = fb::word(args, 1);
  uint32_t size = fb::word(args, 2);
  uint32_t result = fb::word(args, 5);
  fb::set_bool(db, result, false);
  int64_t first = fb::get_dint(db, fb::word(args, 3));
  int64_t count = fb::get_dint(db, fb::word(args, 4));
  if (!declaring(db) || count < 1 || count > size) return 0;
  if (!cell_ok(t, first) || !cell_ok(t, first + count - 1)) return 0;
  fb::Array a;
  if (t == Q7T_STRING || !fb::array(db, t, first_var, size, &a)) return 0;
  if (!g.loaded) load_images();
  for (int64_t i = 0; i < count; ++i)
    define(int(first + i), uint8_t(t + kArrayMark), uint16_t(first_var + i), uint16_t(i));
  fb::set_bool(db, result, true);
  if (restoring(db))
    for (int64_t i = 0; i < count; ++i) restore(int(first + i), t, a.at(uint32_t(i)));
  return 0;
}

FB_HANDLER(retain_flag_set) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  set_flag(RETAIN_VALID_MARK);
  fb::set_bool(db, fb::word(args, 0), true);
  return 0;
}

FB_HANDLER(retain_flag_clr) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  set_flag(0);
  fb::set_bool(db, fb::word(args, 0), true);
  return 0;
}

FB_HANDLER(retain_flag_get) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::set_bool(db, fb::word(args, 0), retain_read_flag_word() == RETAIN_VALID_MARK);
  return 0;
}

}  // namespace fbh

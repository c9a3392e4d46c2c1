// Block class registry: the handler table, the sources of named handlers, registration of
// classes (table 12), instances (13) with their data (14, 15), C functions (16), missing
// names (22) and the lifecycle command sequences.
#include "core/vm/q7_blocks.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"

namespace {

// ---- handler table -------------------------------------------------------------------------

// Entries are written before the count that publishes them, so a reader on the cycle thread
// never sees a number whose entry is not there yet.
std::atomic<Q7FbHandler> g_handlers[Q7FB_HANDLER_CAPACITY + 1];
// Numbers start at 1 and 0 means no handler, hence the extra slot in the array. Entries are never
// removed or moved, so a number written to a database table stays valid for the life of the
// process, but not beyond it.
std::atomic<uint32_t> g_handler_count{0};
std::mutex g_handler_lock;

// ---- built-in blocks -----------------------------------------------------------------------

constexpr Q7FbBuiltinInfo kBuiltins[Q7FB_BUILTIN_COUNT] = {
    {"R_TRIG", 4, 1, 0},          {"F_TRIG", 5, 1, 0},         {"RS", 2, 1, 0},
    {"SR", 3, 1, 0},              {"CTU", 6, 4, 0},            {"CTD", 7, 4, 0},
    {"CTUD", 8, 4, 0},            {"CMP", 13, 4, 0},           {"SEMA", 12, 1, 0},
    {"TON", 9, 12, 0},            {"TOF", 10, 12, 0},          {"TP", 11, 12, 0},
    {"BLINK", 19, 12, 0},         {"STACKINT", 14, 524, 0},    {"SERIO", 21, 48, 0},
    {"SERIO_B", 55, 48, 1},       {"AVERAGE", 17, 536, 0},     {"HYSTER", 16, 1, 0},
    {"LIM_ALRM", 18, 2, 0},       {"INTEGRAL", 20, 8, 0},      {"DERIVATE", 15, 20, 0},
    {"SIG_GEN", 1, 16, 0},        {"RAMP", 27, 20, 0},         {"CURVELIN", 44, 0, 1},
    {"SURFLIN", 45, 0, 1},        {"UNPACK8", 22, 0, 1},       {"TOFR", 23, 12, 0},
    {"TPR", 24, 12, 0},           {"PLS", 25, 12, 0},          {"FLIPFLOP", 26, 2, 0},
    {"BLINKA", 28, 12, 0},        {"DTAT", 29, 12, 0},         {"DTCURDATETIME", 46, 0, 1},
    {"DTEVERY", 30, 16, 0},       {"FIFO", 31, 24, 1},         {"LIFO", 32, 24, 1},
    {"ALARM_M", 33, 1, 0},        {"ALARM_A", 34, 1, 0},       {"LOGFILECSV", 35, 2, 0},
    {"TMU", 36, 12, 0},           {"TMUSEC", 52, 12, 0},       {"TMD", 37, 12, 0},
    {"MBSLAVEUDP", 38, 4, 0},     {"MBSLAVEUDPEX", 47, 4, 0},  {"MBSLAVERTU", 39, 576, 0},
    {"MBSLAVERTUEX", 48, 576, 0}, {"SIGPLAY", 40, 32, 0},      {"ISFCSTEP", 41, 12, 0},
    {"ISFCINITSTEP", 42, 12, 0},  {"AVERAGEL", 43, 1056, 0},   {"HYSTERACC", 54, 24, 0},
    {"MBMASTERTCP", 50, 332, 1},  {"MBMASTERRTU", 51, 332, 1}, {"MBSLAVETCP", 53, 68652, 1},
};

// The iterator contract of a source: first returns 0 when there is nothing to visit, next returns
// 0 once it has moved past the last entry. Here the position is simply an index into kBuiltins.
int builtin_first(int* i) { *i = 0; return 1; }
int builtin_next(int* i) { return ++*i < Q7FB_BUILTIN_COUNT; }
const char* builtin_name(int i) {
  return i >= 0 && i < Q7FB_BUILTIN_COUNT ? kBuiltins[i].name : nullptr;
}
// The owners of the built-in classes (the standard library, Modbus), as installed.
std::atomic<Q7FbBuiltinLookup> g_builtin_owners[2];

// A class no installed owner serves has no handler: an application naming it misses a block.
Q7FbHandler builtin_handler(int i) {
  if (i < 0 || i >= Q7FB_BUILTIN_COUNT) return nullptr;
  // Owners are asked in slot order, so slot 0 wins if both serve the same class id.
  for (auto& owner : g_builtin_owners)
    if (Q7FbBuiltinLookup lookup = owner.load())
      if (Q7FbHandler h = lookup(kBuiltins[i].class_id)) return h;
  return nullptr;
}
constexpr Q7FbSource kBuiltinSource = {nullptr, builtin_first, builtin_next,
                                       builtin_name, builtin_handler, nullptr};

// An empty source answers 0 at first, so a walk goes no further. It fills the slots of g_sources
// that have nothing installed.
int empty_first(int* i) { *i = 0; return 0; }
int empty_next(int* i) { return 0; }
const char* empty_name(int) { return nullptr; }
Q7FbHandler empty_handler(int) { return nullptr; }
constexpr Q7FbSource kEmptySource = {nullptr, empty_first, empty_next,
                                     empty_name, empty_handler, nullptr};

std::atomic<const Q7FbSource*> g_sources[Q7FB_SRC_COUNT] = {&kBuiltinSource, &kEmptySource,
                                                            &kEmptySource};

// A source can only name this many entries: a broken iterator cannot hang the build.
constexpr int kMaxEntriesPerSource = 65536;

// ---- helpers -------------------------------------------------------------------------------

constexpr uint32_t kMaxDataSize = 0x7FFFFFF8u;

// Command 2 / 3 answer rounded up to 8, kept within what a table can hold.
uint32_t rounded_size(Q7FbHandler h, int command, Q7Database* db = nullptr) {
  // Sums in 64 bits, so an answer near the 32-bit limit cannot wrap to a small size. An answer of
  // 12 becomes 16, 16 stays 16 and 0 stays 0; the cap is itself a multiple of 8.
  uint64_t v = h(command, db, nullptr, nullptr, nullptr, nullptr);
  v = (v + 7) & ~uint64_t(7);
  return v > kMaxDataSize ? kMaxDataSize : uint32_t(v);
}

// Names of classes fit 15 characters; a longer one could only match through a cut.
bool class_name_ok(const char* name) { return name && name[0] && strnlen(name, 16) <= 15; }

void copy_name(char out[16], const char* name) {
  std::memset(out, 0, 16);
  std::memcpy(out, name, strnlen(name, 15));
}

// Pointer to `size` bytes at database offset `off` when they lie inside table `id`; null
// for size 0 or anything outside.
uint8_t* in_table(Q7Database* db, int id, uint32_t off, uint32_t size) {
  // Both `off` and the table's buffer count from the start of the database. With a buffer at 1000
  // and 64 bytes in the table, 8 bytes at 1056 end exactly at 1064 and pass, while 16 bytes there
  // are refused. The 64-bit sums keep a damaged offset from wrapping past the test.
  const Q7DbTable* t = Q7DB_GetTable(db, id);
  if (!t || size == 0 || off < t->buffer) return nullptr;
  uint64_t end = uint64_t(t->buffer) + Q7DB_TableBytes(db, id);
  if (uint64_t(off) + size > end) return nullptr;
  // Inside the table's own bytes, which the layout keeps inside the block: no walk over the
  // whole layout on every block call.
  uint8_t* base = Q7DB_TableData(db, id);
  return base ? base + (off - t->buffer) : nullptr;
}

void status_or(Q7Database* db, uint16_t bits) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (st) st->flags = uint16_t(st->flags | bits);
}

// Looked up once: block calls ask for it on every call.
uint32_t missing_block_number() {
  // The static is set once even when threads arrive together, and can be kept because a handler's
  // number never changes.
  static const uint32_t n = Q7Fb_HandlerNumber(Q7Fb_MissingBlockHandler);
  return n;
}

// Limits `used` to the capacity, so a damaged count cannot lead the class loops beyond the table.
uint32_t class_count(Q7Database* db) {
  const Q7DbTable* t = Q7DB_GetTable(db, Q7TB_FBCLASSES);
  return t ? (t->used < t->capacity ? t->used : t->capacity) : 0;
}

// An instance entry's handler and data; false when it has no handler.
bool resolve_entry(Q7Database* db, const Q7FbInstance* e, Q7FbCallee* out) {
  *out = {};
  // The offsets come from the instance entry but the sizes from its class. A size of 0 or a range
  // outside the table leaves the pointer null, and the handler is still called, so handlers must
  // accept null data.
  out->handler = Q7Fb_HandlerByNumber(e->handler);
  if (!out->handler) return false;
  // The stand-by handler has no class: its class index 0 names nothing.
  if (e->handler != missing_block_number()) {
    if (const Q7FbClass* c = Q7Fb_GetClass(db, e->class_index)) {
      out->class_data = in_table(db, Q7TB_CLASSDATA, e->class_data, c->class_size);
      out->instance_data = in_table(db, Q7TB_INSTDATA, e->instance_data, c->instance_size);
    }
  }
  return true;
}

// Calls an instance entry with its data resolved; false when it has no handler.
bool call_entry(Q7Database* db, Q7FbInstance* e, int command, const uint16_t* args,
                const uint16_t* instr, uint32_t* answer) {
  // Leaves *answer untouched when there is no handler, so callers that read it set it to 0
  // beforehand.
  Q7FbCallee c;
  if (!resolve_entry(db, e, &c)) return false;
  uint32_t a = c.handler(command, db, c.class_data, c.instance_data, args, instr);
  if (answer) *answer = a;
  return true;
}

void send_all_instances(Q7Database* db, int command, uint32_t from, uint32_t to) {
  // An empty range, such as 1 to 0 for an application without instances, sends nothing.
  for (uint32_t n = from; n <= to; ++n)
    if (Q7FbInstance* e = Q7Fb_GetInstance(db, n)) call_entry(db, e, command, nullptr, nullptr, nullptr);
}

}  // namespace

// ---- handler table -------------------------------------------------------------------------

uint32_t Q7Fb_HandlerNumber(Q7FbHandler h) {
  if (!h) return 0;
  // First search without the lock, for the usual case of a handler already entered. The search is
  // repeated under the lock because another thread may have added the same handler in between, and
  // it must not get two numbers.
  uint32_t n = g_handler_count.load();
  for (uint32_t i = 1; i <= n; ++i)
    if (g_handlers[i].load(std::memory_order_relaxed) == h) return i;
  std::lock_guard<std::mutex> lock(g_handler_lock);
  n = g_handler_count.load();
  for (uint32_t i = 1; i <= n; ++i)
    if (g_handlers[i].load(std::memory_order_relaxed) == h) return i;
  // A full table gives 0, the same as no handler, so Q7Fb_ClassAction skips the class and
  // Q7Fb_LinkFunctions falls back to the stand-by.
  if (n >= Q7FB_HANDLER_CAPACITY) return 0;
  // With 5 handlers entered, the new one goes to slot 6 and only then does the count become 6. A
  // reader that still sees 5 treats number 6 as unknown.
  g_handlers[n + 1].store(h);
  g_handler_count.store(n + 1);
  return n + 1;
}

Q7FbHandler Q7Fb_HandlerByNumber(uint32_t n) {
  if (n == 0 || n > g_handler_count.load()) return nullptr;
  return g_handlers[n].load();
}

// ---- records -------------------------------------------------------------------------------

namespace {
// Element n of a table whose elements are records of type T; null when the table's element
// size is not the record's (a damaged "\q7.hot") or n is beyond it.
template <class T> T* record(Q7Database* db, int id, uint32_t n) {
  const Q7DbTable* t = Q7DB_GetTable(db, id);
  if (!t || t->element_size != sizeof(T)) return nullptr;
  return reinterpret_cast<T*>(Q7DB_GetElement(db, id, n));
}
}  // namespace

Q7FbClass* Q7Fb_GetClass(Q7Database* db, uint32_t n) {
  // Classes count from 0, while instances and C functions count from 1 with element 0 unused.
  if (!db || n >= class_count(db)) return nullptr;
  return record<Q7FbClass>(db, Q7TB_FBCLASSES, n);
}

Q7FbInstance* Q7Fb_GetInstance(Q7Database* db, uint32_t n) {
  return n == 0 ? nullptr : record<Q7FbInstance>(db, Q7TB_FBINSTANCES, n);
}

Q7CFunc* Q7Fb_GetCFunc(Q7Database* db, uint32_t n) {
  return n == 0 ? nullptr : record<Q7CFunc>(db, Q7TB_CFUNCS, n);
}

uint32_t Q7Fb_InstanceCount(Q7Database* db) {
  const Q7DbTable* t = db ? Q7DB_GetTable(db, Q7TB_FBINSTANCES) : nullptr;
  if (!t || t->used == 0) return 0;
  uint32_t used = t->used < t->capacity ? t->used : t->capacity;
  // Element 0 is counted in `used` but is no instance: a `used` of 4 means instances 1 to 3.
  return used ? used - 1 : 0;
}

int Q7Fb_CallInstance(Q7Database* db, uint32_t n, int command, const uint16_t* args,
                      const uint16_t* instr, uint32_t* answer) {
  // Cleared first, so the answer is 0 for an instance that cannot be called too. The return value
  // tells the cases apart: 1 when the handler ran, 0 when it did not.
  if (answer) *answer = 0;
  Q7FbInstance* e = Q7Fb_GetInstance(db, n);
  return e && call_entry(db, e, command, args, instr, answer) ? 1 : 0;
}

int Q7Fb_ResolveInstance(Q7Database* db, uint32_t n, Q7FbCallee* out) {
  *out = {};
  // Same look-up as a call, without making it. The pointers lead into the database tables and must
  // be resolved again after a rebuild, which hands out the offsets anew.
  Q7FbInstance* e = Q7Fb_GetInstance(db, n);
  return e && resolve_entry(db, e, out) ? 1 : 0;
}

int Q7Fb_CallCFunc(Q7Database* db, uint32_t n, int command, const uint16_t* args,
                   const uint16_t* instr, uint32_t* answer) {
  if (answer) *answer = 0;
  Q7CFunc* f = Q7Fb_GetCFunc(db, n);
  Q7FbHandler h = f ? Q7Fb_HandlerByNumber(f->handler) : nullptr;
  if (!h) return 0;
  // C functions own no data in the database, so both data pointers are null.
  uint32_t a = h(command, db, nullptr, nullptr, args, instr);
  if (answer) *answer = a;
  return 1;
}

// ---- sources -------------------------------------------------------------------------------

void Q7Fb_SetSource(int id, const Q7FbSource* source) {
  if (id < 0 || id >= Q7FB_SRC_COUNT) return;
  // Null puts the slot's default source back instead of leaving the slot empty.
  if (!source) source = id == Q7FB_SRC_BUILTIN ? &kBuiltinSource : &kEmptySource;
  g_sources[id].store(source);
}

const Q7FbSource* Q7Fb_GetSource(int id) {
  return id >= 0 && id < Q7FB_SRC_COUNT ? g_sources[id].load() : nullptr;
}

// Must come before the tables are sized and the classes registered. Without an owner
// builtin_handler returns null, and Q7Fb_ClassAction passes over such an entry in both steps.
void Q7Fb_SetBuiltinOwners(Q7FbBuiltinLookup std_blocks, Q7FbBuiltinLookup modbus_blocks) {
  g_builtin_owners[0] = std_blocks;
  g_builtin_owners[1] = modbus_blocks;
}

const Q7FbBuiltinInfo* Q7Fb_BuiltinInfo(int i) {
  return i >= 0 && i < Q7FB_BUILTIN_COUNT ? &kBuiltins[i] : nullptr;
}

// ---- enumeration ---------------------------------------------------------------------------

int Q7Fb_ClassAction(const char* name, Q7FbHandler h, int action, Q7FbEnumTarget* t) {
  // One visit of a walk; returning 1 ends it. Counting, registering and class sizes return 0 so
  // that the walk reaches the remaining entries, while the two searches return 1 at their first
  // match. An entry without a handler or with an unusable name is passed over for every action,
  // which keeps the count and the registration in step.
  if (!t || !h || !class_name_ok(name)) return 0;
  switch (action) {
    case Q7FBA_COUNT:
      ++t->total;
      return 0;
    case Q7FBA_REGISTER: {
      Q7DbTable* tb = Q7DB_GetTable(t->db, Q7TB_FBCLASSES);
      if (!tb || tb->used >= tb->capacity) return 0;  // no room: further classes skipped
      // Asked for before the element is touched, so a full handler table leaves the class table as
      // it was.
      uint32_t number = Q7Fb_HandlerNumber(h);
      if (number == 0) return 0;
      // The new element lies at `used`, just past what class_count covers, so Q7Fb_GetClass would
      // refuse it.
      auto* c = record<Q7FbClass>(t->db, Q7TB_FBCLASSES, tb->used);
      if (!c) return 0;
      std::memset(c, 0, sizeof *c);
      copy_name(c->name, name);
      c->handler = number;
      // Q7Fb_ExitAll tests this bit before it sends the class exit, and Q7Fb_BuildInstances copies
      // the flags into the instances of the class.
      c->flags = 1;
      // The handler gets the database here but null when the layout is sized. Both answers should
      // agree, since the space was reserved from the earlier one.
      c->class_size = rounded_size(h, Q7FB_CLASS_SIZE, t->db);
      c->instance_size = rounded_size(h, Q7FB_INSTANCE_SIZE, t->db);
      ++tb->used;
      tb->first_uninit = tb->used;
      ++t->total;
      return 0;
    }
    case Q7FBA_CLASS_DATA:
      t->total += rounded_size(h, Q7FB_CLASS_SIZE);
      return 0;
    case Q7FBA_INSTANCE_DATA: {
      // A class_id of 0 or more selects by the id the handler itself answers; a negative one
      // selects by exact name.
      bool match = t->class_id >= 0
                       ? h(Q7FB_CLASS_ID, nullptr, nullptr, nullptr, nullptr, nullptr) ==
                             uint32_t(t->class_id)
                       : t->name && std::strcmp(name, t->name) == 0;
      if (!match) return 0;
      t->total += rounded_size(h, Q7FB_INSTANCE_SIZE);
      t->found = h;
      return 1;
    }
    case Q7FBA_FIND:
      if (!t->name || std::strcmp(name, t->name) != 0) return 0;
      t->found = h;
      return 1;
    default:
      return 0;
  }
}

// A non-zero `builtin` walks the built-in source alone, 0 walks the sources from the maker's to
// the user's. Returns 0 when an action found its entry and 1 when the walk ran to the end.
int Q7Fb_EnumClasses(int action, Q7FbEnumTarget* target, int builtin) {
  const int first = builtin ? Q7FB_SRC_BUILTIN : Q7FB_SRC_MAKER;
  const int last = builtin ? Q7FB_SRC_BUILTIN : Q7FB_SRC_USER;
  for (int s = first; s <= last; ++s) {
    const Q7FbSource* src = g_sources[s].load();
    if (!src || !src->first || !src->next || !src->name || !src->handler) continue;
    // A source whose begin answers 0 is left out, and its end is not called either.
    if (src->begin && !src->begin()) continue;
    bool found = false;
    int i = 0;
    if (src->first(&i)) {
      int steps = 0;
      // first has already placed `i` on an entry, so the action runs before next is asked. After a
      // match next is not called again.
      do {
        if (Q7Fb_ClassAction(src->name(i), src->handler(i), action, target)) found = true;
      } while (!found && ++steps < kMaxEntriesPerSource && src->next(&i));
    }
    // Called after a match as well as after a full walk. The handler found is stored and called
    // later, so it must stay callable after end.
    if (src->end) src->end(0);
    if (found) return 0;
  }
  return 1;
}

// Needs no database, because its figures decide how large the tables are made. Each output may be
// null. Without an image the instance sum is 0, but the class figures are still computed.
void Q7Fb_LayoutSizes(const Q7CodeImage* image, uint64_t* class_count_out,
                      uint64_t* class_data, uint64_t* instance_data) {
  Q7FbEnumTarget t{};
  t.class_id = -1;
  Q7Fb_EnumClasses(Q7FBA_COUNT, &t, 1);
  Q7Fb_EnumClasses(Q7FBA_COUNT, &t, 0);
  if (class_count_out) *class_count_out = t.total;
  // The same target serves both passes, first counting classes and then adding bytes, so the total
  // restarts here.
  t.total = 0;
  Q7Fb_EnumClasses(Q7FBA_CLASS_DATA, &t, 1);
  Q7Fb_EnumClasses(Q7FBA_CLASS_DATA, &t, 0);
  if (class_data) *class_data = t.total;

  uint64_t sum = 0;
  uint16_t builtin, number;
  uint32_t parameter;
  Q7CodeClassIndex classes{};
  if (image) Q7Code_IndexClasses(image, &classes);
  for (uint32_t i = 1; image && Q7Code_GetInstance(image, i, &builtin, &number, &parameter);
       ++i) {
    Q7FbEnumTarget one{};
    one.class_id = -1;
    if (builtin) {
      // For a built-in instance the number in the image is the class id; otherwise it is looked up
      // in the image's class list to get a name.
      one.class_id = number;
      Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &one, 1);
    } else {
      const char* name = nullptr;
      uint16_t n, required;
      uint32_t rec = Q7Code_FindClassIndexed(image, &classes, number);
      if (rec && Q7Code_GetClass(image, rec, &name, &n, &required) && name) {
        one.name = name;
        Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &one, 0);
        // The build gives the number to the first registered class of that name, which is
        // a built-in when one has the name: reserve enough for either.
        Q7FbEnumTarget bi{};
        bi.class_id = -1;
        bi.name = name;
        Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &bi, 1);
        // If a user class of 40 bytes shares its name with a built-in of 16, 40 bytes are
        // reserved. A name that no source knows adds nothing.
        if (bi.total > one.total) one.total = bi.total;
      }
    }
    sum += one.total;
  }
  Q7Code_FreeClassIndex(&classes);
  if (instance_data) *instance_data = sum;
}

// ---- build ---------------------------------------------------------------------------------

int Q7Fb_RegisterClasses(const Q7CodeImage* image, Q7Database* db) {
  Q7DbTable* tb = Q7DB_GetTable(db, Q7TB_FBCLASSES);
  Q7AppStatus* st = Q7DB_GetStatus(db);
  if (!tb || !st) return 0;
  // Q7Fb_ClassAction appends at `used`, so the table is emptied first. This also drops the handler
  // numbers of a reloaded database, which belong to the process that wrote them.
  if (uint8_t* p = Q7DB_TableData(db, Q7TB_FBCLASSES)) std::memset(p, 0, Q7DB_TableBytes(db, Q7TB_FBCLASSES));
  tb->used = tb->first_uninit = 0;
  // Names are resolved afresh by this pass and the instance and function links after it: a
  // relink must not list a name twice, nor keep the mark of one that now resolves.
  if (Q7DbTable* m = Q7DB_GetTable(db, Q7TB_MISSING)) {
    if (uint8_t* p = Q7DB_TableData(db, Q7TB_MISSING)) std::memset(p, 0, Q7DB_TableBytes(db, Q7TB_MISSING));
    m->used = m->first_uninit = 0;
    st->missing_count = 0;
  }
  st->flags = uint16_t(st->flags & ~Q7ST_MISSING);

  Q7FbEnumTarget t{};
  t.db = db;
  t.class_id = -1;
  // Built-ins are registered first and therefore win the name match below over a later class with
  // the same name.
  Q7Fb_EnumClasses(Q7FBA_REGISTER, &t, 1);
  Q7Fb_EnumClasses(Q7FBA_REGISTER, &t, 0);
  uint32_t count = class_count(db);

  // The application's class list, by exact name; the first registered match wins.
  uint32_t records = image ? Q7Code_GetClassCount(image) : 0;
  for (uint32_t r = 1; r <= records; ++r) {
    const char* name = nullptr;
    uint16_t number = 0, required = 0;
    if (!Q7Code_GetClass(image, r, &name, &number, &required) || !name) break;
    bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
      Q7FbClass* c = Q7Fb_GetClass(db, i);
      // Stored names hold at most 15 characters and a terminator, so comparing 16 makes the match
      // exact: an application name of 16 or more characters matches none.
      if (c && strncmp(c->name, name, 16) == 0) {
        c->number = number;
        found = true;
      }
    }
    // A name that is not required is left out of the list, but any instance of it still gets the
    // stand-by handler.
    if (!found && required) Q7DB_AddMissingName(db, name);
  }

  // Class data, consecutive in table 14, then class init.
  const Q7DbTable* cd = Q7DB_GetTable(db, Q7TB_CLASSDATA);
  // Data is handed out in registration order. With the buffer at 4096 and sizes 16, 0 and 24, the
  // first class gets 4096, the second keeps offset 0 and the third gets 4112, ending at 4136.
  uint64_t pos = cd ? cd->buffer : 0;
  uint64_t end = cd ? uint64_t(cd->buffer) + Q7DB_TableBytes(db, Q7TB_CLASSDATA) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    Q7FbClass* c = Q7Fb_GetClass(db, i);
    c->class_data = 0;
    if (c->class_size > 0) {
      if (pos + c->class_size > end) {
        // A source answered differently than when the layout was computed: the class
        // gets no data it could overrun, and its instances the stand-by handler.
        c->class_size = 0;
        c->handler = missing_block_number();
      } else {
        c->class_data = uint32_t(pos);
        pos += c->class_size;
      }
    }
    // Looked up after the space check, which may have put the stand-by handler in place. A class
    // without data gets its init with a null pointer.
    Q7FbHandler h = Q7Fb_HandlerByNumber(c->handler);
    if (h) h(Q7FB_CLASS_INIT, db, in_table(db, Q7TB_CLASSDATA, c->class_data, c->class_size),
             nullptr, nullptr, nullptr);
  }
  return 0;
}

// Gives image instance n the entry n of table 13 and the next free piece of table 15.
// Q7Fb_RegisterClasses must have run, since the class numbers, handlers and offsets are taken from
// its entries. With `init` 0 no handler is called and no byte of table 15 is written here, so the
// data there stays as the caller left it.
int Q7Fb_BuildInstances(const Q7CodeImage* image, Q7Database* db, int init) {
  Q7DbTable* tb = Q7DB_GetTable(db, Q7TB_FBINSTANCES);
  if (!tb || !image) return 0;
  const Q7DbTable* idt = Q7DB_GetTable(db, Q7TB_INSTDATA);
  uint64_t pos = idt ? idt->buffer : 0;
  uint64_t end = idt ? uint64_t(idt->buffer) + Q7DB_TableBytes(db, Q7TB_INSTDATA) : 0;
  uint32_t count = class_count(db);
  uint32_t missing = missing_block_number();

  uint32_t n = 1;
  uint16_t builtin, number;
  uint32_t parameter;
  for (; n < tb->capacity && Q7Code_GetInstance(image, n, &builtin, &number, &parameter); ++n) {
    Q7FbInstance* e = Q7Fb_GetInstance(db, n);
    if (!e) break;
    // A rebuild keeps the background request of an instance that keeps its class.
    uint16_t kept = (!init && e->handler != 0 && e->handler != missing)
                        ? uint16_t(e->flags & Q7FBI_BACKGROUND) : 0;
    // Read now, like the flag above, because the memset below wipes the old entry.
    uint16_t old_class = e->class_index;
    Q7FbClass* c = nullptr;
    uint32_t ci = 0;
    for (uint32_t i = 0; i < count; ++i) {
      Q7FbClass* k = Q7Fb_GetClass(db, i);
      if (k && k->number == number) {
        c = k;
        ci = i;
        break;
      }
    }
    std::memset(e, 0, sizeof *e);
    // The instance's data must lie inside table 15 whatever the sources answered.
    if (c && c->handler != missing && pos + c->instance_size <= end) {
      e->class_index = uint16_t(ci);
      // The kept bit is carried over only when the class index is unchanged: an instance that
      // moves from class index 3 to 5 loses it.
      e->flags = uint16_t(c->flags | (old_class == ci ? kept : 0));
      e->handler = c->handler;
      e->class_data = c->class_data;
      e->instance_data = uint32_t(pos);
      e->parameter = parameter;
      pos += c->instance_size;
      if (init) {
        uint32_t wants = 0;
        // The entry must be complete by now, since call_entry finds the handler and the data
        // through it. Init comes before the background question, so the handler answers with its
        // data already set up.
        call_entry(db, e, Q7FB_INSTANCE_INIT, nullptr, nullptr, nullptr);
        call_entry(db, e, Q7FB_WANTS_BACKGROUND, nullptr, nullptr, &wants);
        if (wants) e->flags = uint16_t(e->flags | Q7FBI_BACKGROUND);
      }
    } else {
      // `pos` does not advance, so an unresolved instance takes no data space and the next
      // resolved one starts at the same offset.
      e->handler = missing;
      e->instance_data = uint32_t(pos);
      status_or(db, Q7ST_MISSING);
    }
  }
  // `n` is one past the last entry written: three instances give 4, which Q7Fb_InstanceCount turns
  // back into 3.
  tb->used = uint16_t(n);
  tb->first_uninit = tb->used;
  return 0;
}

void Q7Fb_HotRestartInstances(Q7Database* db, uint32_t old_count) {
  uint32_t count = Q7Fb_InstanceCount(db);
  // With 5 instances before and 8 now, 1 to 5 get the hot restart and 6 to 8 the init. With 8
  // before and 5 now, all 5 get the hot restart and the second range, 6 to 5, is empty.
  uint32_t old = old_count < count ? old_count : count;
  send_all_instances(db, Q7FB_HOT_RESTART, 1, old);
  send_all_instances(db, Q7FB_INSTANCE_INIT, old + 1, count);
}

void Q7Fb_ExitAll(Q7Database* db) {
  // Instances leave before their classes, so an instance's exit can still use the class data.
  send_all_instances(db, Q7FB_INSTANCE_EXIT, 1, Q7Fb_InstanceCount(db));
  uint32_t count = class_count(db);
  for (uint32_t i = 0; i < count; ++i) {
    Q7FbClass* c = Q7Fb_GetClass(db, i);
    Q7FbHandler h = c && (c->flags & 1) ? Q7Fb_HandlerByNumber(c->handler) : nullptr;
    if (h) h(Q7FB_CLASS_EXIT, db, in_table(db, Q7TB_CLASSDATA, c->class_data, c->class_size),
             nullptr, nullptr, nullptr);
  }
}

void Q7Fb_RunBackground(Q7Database* db) {
  uint32_t count = Q7Fb_InstanceCount(db);
  for (uint32_t n = 1; n <= count; ++n) {
    Q7FbInstance* e = Q7Fb_GetInstance(db, n);
    // The bit was set when the instance was built, so the others cost one test here and no handler
    // call.
    if (e && (e->flags & Q7FBI_BACKGROUND)) call_entry(db, e, Q7FB_BACKGROUND, nullptr, nullptr, nullptr);
  }
}

int Q7Fb_LinkFunctions(const Q7CodeImage* image, Q7Database* db) {
  Q7DbTable* tb = Q7DB_GetTable(db, Q7TB_CFUNCS);
  if (!tb || !image) return 0;
  uint32_t records = Q7Code_GetCFuncCount(image);
  uint32_t missing = Q7Fb_HandlerNumber(Q7Fb_MissingFunctionHandler);
  uint32_t n = 1;
  for (; n <= records && n < tb->capacity; ++n) {
    const char* name = Q7Code_GetCFuncName(image, n);
    Q7CFunc* f = Q7Fb_GetCFunc(db, n);
    if (!name || !f) break;
    std::memset(f, 0, sizeof *f);
    copy_name(f->name, name);
    Q7FbEnumTarget t{};
    t.name = f->name;
    t.class_id = -1;
    uint32_t number = 0;
    // Only the sources from the maker's to the user's are searched, not the built-in blocks. The
    // number stays 0 if nothing is found or the handler table is full, and both cases lead to the
    // stand-by function.
    if (Q7Fb_EnumClasses(Q7FBA_FIND, &t, 0) == 0 && t.found) number = Q7Fb_HandlerNumber(t.found);
    if (number) {
      f->handler = number;
      f->resolved = 1;
    } else {
      f->handler = missing;
      f->resolved = 0;
      Q7DB_AddMissingName(db, f->name);
      status_or(db, Q7ST_MISSING);
    }
  }
  tb->used = uint16_t(n);
  tb->first_uninit = tb->used;
  return 0;
}

// Q7Fb_Stop calls it before the first exit command, while all instances are still active.
void Q7Fb_PreExitHook(Q7Database*) {}

// ---- lifecycle -----------------------------------------------------------------------------

int Q7Fb_StartCold(const Q7CodeImage* image, Q7Database* db) {
  // The order matters: instances are matched to classes already registered, and registration
  // empties the list of missing names to which the function link then adds.
  Q7Fb_RegisterClasses(image, db);
  Q7Fb_BuildInstances(image, db, 1);
  return Q7Fb_LinkFunctions(image, db);
}

// `old_count` is the number of instances before the change. The caller must take it beforehand,
// because the build overwrites the table's count.
int Q7Fb_StartWarm(const Q7CodeImage* image, Q7Database* db, uint32_t old_count) {
  Q7Fb_RegisterClasses(image, db);
  Q7Fb_BuildInstances(image, db, 0);
  Q7Fb_HotRestartInstances(db, old_count);
  return Q7Fb_LinkFunctions(image, db);
}

void Q7Fb_Stop(Q7Database* db) {
  Q7Fb_PreExitHook(db);
  Q7Fb_ExitAll(db);
}

// ---- stand-by handlers ---------------------------------------------------------------------

uint32_t Q7Fb_MissingBlockHandler(int, Q7Database*, void*, void*, const uint16_t*,
                                  const uint16_t*) {
  // Answering 0 to each command also means no data size and no wish for background calls.
  return 0;
}

uint32_t Q7Fb_MissingFunctionHandler(int command, Q7Database* db, void*, void*,
                                     const uint16_t* args, const uint16_t* instr) {
  // Accepts whatever arguments the call has, as the real function's signature is unknown.
  if (command == Q7FB_CHECK_ARGS) return 1;
  if (!db || !args || !instr) return 0;
  // instr: function number, count, the count argument words, the output-type word. The
  // result variable is the last argument word.
  uint16_t count, type, index;
  // With a count of 3, args[2] holds the index of the result variable and args[3] its type.
  std::memcpy(&count, instr + 1, 2);
  // Without arguments there is no result word, and the read at count - 1 would fall before `args`.
  if (count == 0) return 0;
  std::memcpy(&type, args + count, 2);
  std::memcpy(&index, args + count - 1, 2);
  if (type == Q7T_STRING) {
    Q7Str_Clear(db, index);
    return 0;
  }
  // The result is set to zero over the width of its type, so the application does not go on with a
  // value left from earlier. A type not listed is left alone.
  uint32_t size = 0;
  switch (type) {
    case Q7T_BOOL: size = 1; break;
    case Q7T_DINT: case Q7T_REAL: case Q7T_TIME: size = 4; break;
    case Q7T_INT: size = 2; break;
    case Q7T_LINT: case Q7T_LREAL: size = 8; break;
    default: return 0;
  }
  if (void* p = Q7DB_GetVarPtr(db, type, index)) std::memset(p, 0, size);
  return 0;
}

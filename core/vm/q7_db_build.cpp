// VM database: layout from a code image, and the build of a fresh database.
#include <cstring>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "core/vm/q7_db_init.h"
#include "core/vm/q7_stf_entry.h"

namespace {

// Sizes the tables of a database from a code image, then fills a database that already has those
// tables. Q7DB_ComputeLayout only writes descriptors, while Q7DB_Build relies on the capacities in
// them and fills the entries. The build runs as a chain on one return code: the first step that
// fails ends it, and what was written before stays in place. The order matters, because program
// records, variable counts and string records must be in place before the steps that use them.
uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Sets an element table; false when the capacity does not fit its 16-bit field.
bool setElements(Q7DbTable& t, uint32_t element_size, uint64_t capacity) {
  if (capacity > 0xFFFF) return false;
  t.element_size = uint16_t(element_size);
  t.capacity = uint16_t(capacity);
  t.byte_size = 0;
  return true;
}

// Leaves element_size and capacity at the zeros from the layout's memset, so a table of 0 bytes
// also comes out as size 0 in tableSize.
bool setBytes(Q7DbTable& t, uint64_t bytes) {
  if (bytes > Q7DB_MAX_SIZE) return false;
  t.byte_size = uint32_t(bytes);
  return true;
}

// A nonzero byte_size wins over the element product. The widening to 64 bits comes before the
// multiplication, since two 16-bit factors near 65535 would overflow an int.
uint64_t tableSize(const Q7DbTable& t) {
  return t.byte_size ? uint64_t(t.byte_size) : uint64_t(t.element_size) * t.capacity;
}

}  // namespace

// Returns 0 or Q7E_GENERIC. An image that fails the check leaves all descriptors zero; a later
// failure leaves them partly filled, so they count only when the result is 0.
int Q7DB_ComputeLayout(const Q7CodeImage* im, Q7DbTable d[Q7TB_COUNT]) {
  std::memset(d, 0, sizeof(Q7DbTable) * Q7TB_COUNT);
  if (Q7Code_Check(im) != 0) return Q7E_GENERIC;

  Q7CodeCounts c[Q7CG_COUNT];
  // The lock table has one byte per index and is shared by the variable groups, so it takes the
  // largest capacity: groups of 100 and 300 entries give 300 locks.
  uint32_t largest = 0;
  for (int g = 0; g < Q7CG_COUNT; ++g) {
    Q7Code_GetCounts(im, Q7CodeGroup(g), &c[g]);
    if (c[g].capacity > largest) largest = c[g].capacity;
  }

  int32_t heap = Q7Code_GetHeapSize(im);
  uint64_t depth = Q7Code_GetCallDepth(im);
  uint64_t cyclic = Q7Code_GetCyclicProgramCount(im);
  Q7DbLayoutSizes fb = Q7DB_HookLayoutSizes(im);
  const uint8_t* links = nullptr;
  const uint8_t* vars = nullptr;
  Q7Code_GetExtLinks(im, &links, &vars);

  bool ok = true;
  ok &= setElements(d[Q7TB_STATUS], Q7DB_STATUS_SIZE, 1);
  ok &= setElements(d[Q7TB_ERRORS], sizeof(Q7ErrorEntry), Q7DB_ERRORQ_ENTRIES);
  // Must follow setElements, which resets byte_size to 0.
  d[Q7TB_ERRORS].byte_size = Q7DB_ERRORQ_ENTRIES * sizeof(Q7ErrorEntry);
  ok &= setElements(d[Q7TB_IMMEDIATE], 1, Q7DB_IMMEDIATE_SIZE);
  // A negative heap size counts as 0. Added as it is, it would wrap and make the table smaller
  // than the kernel block.
  ok &= setBytes(d[Q7TB_KERNEL], Q7DB_KERNEL_SIZE + uint64_t(heap > 0 ? heap : 0));
  ok &= setElements(d[Q7TB_PROGRAMS], Q7DB_PROGRAM_SIZE, Q7Code_GetProgramCapacity(im));
  ok &= setElements(d[Q7TB_LOCKS], 1, largest);
  ok &= setElements(d[Q7TB_VAR8], 1, c[Q7CG_VAR8].capacity);
  ok &= setElements(d[Q7TB_VAR16], 2, c[Q7CG_VAR16].capacity);
  ok &= setElements(d[Q7TB_VAR32], 4, c[Q7CG_VAR32].capacity);
  ok &= setElements(d[Q7TB_VAR64], 8, c[Q7CG_VAR64].capacity);
  ok &= setElements(d[Q7TB_TIME], 4, c[Q7CG_TIME].capacity);
  ok &= setElements(d[Q7TB_TIMERS], Q7DB_TIMER_SIZE, Q7Code_GetTimerCapacity(im));
  ok &= setElements(d[Q7TB_FBCLASSES], Q7DB_CLASS_SIZE, fb.class_count);
  ok &= setElements(d[Q7TB_FBINSTANCES], Q7DB_INSTANCE_SIZE, Q7Code_GetInstanceCapacity(im));
  ok &= setBytes(d[Q7TB_CLASSDATA], fb.class_data);
  // The image can demand a minimum above the computed size; the larger of the two wins, as with
  // the string buffer below.
  uint64_t inst = fb.instance_data;
  if (Q7Code_GetInstanceMinData(im) > inst) inst = Q7Code_GetInstanceMinData(im);
  ok &= setBytes(d[Q7TB_INSTDATA], inst);
  ok &= setElements(d[Q7TB_CFUNCS], Q7DB_CFUNC_SIZE, Q7Code_GetCFuncCapacity(im));
  ok &= setElements(d[Q7TB_STRINGS], 4, c[Q7CG_STRING].capacity);
  uint64_t strbuf = Q7Code_GetStringBufSum(im);
  if (Q7Code_GetStringBufMin(im) > strbuf) strbuf = Q7Code_GetStringBufMin(im);
  ok &= setBytes(d[Q7TB_STRBUF], strbuf);
  ok &= setElements(d[Q7TB_HANDLES], Q7DB_HANDLE_SIZE, Q7DB_HANDLE_COUNT);
  ok &= setElements(d[Q7TB_STEPS], Q7DB_STEP_SIZE, Q7Code_GetStepCapacity(im));
  ok &= setElements(d[Q7TB_TRANS], Q7DB_TRANS_SIZE, Q7Code_GetTransCapacity(im));
  ok &= setElements(d[Q7TB_MISSING], Q7DB_MISSING_SIZE, Q7DB_MISSING_COUNT);
  ok &= setBytes(d[Q7TB_IOAREA], Q7DB_HookIoAreaSize());
  ok &= setElements(d[Q7TB_TRACE], 1, Q7DB_TRACE_SIZE);
  ok &= setElements(d[Q7TB_TASKS], Q7DB_TASK_SIZE, Q7DB_TASK_COUNT);
  // One slice of `depth` frames for each cyclic program plus one in front that none of them gets.
  // Depth 8 with 3 cyclic programs gives 32 entries, and Q7DB_LoadPrograms hands out slices at 8,
  // 16 and 24.
  ok &= setElements(d[Q7TB_CALLSTACK], Q7DB_CALLFRAME_SIZE, depth * (cyclic + 1));
  ok &= setBytes(d[Q7TB_MODBUS], Q7DB_HookModbusSize(im));
  ok &= setElements(d[Q7TB_PUBLIC], Q7DB_PUBLIC_SIZE, Q7DB_PUBLIC_COUNT);
  ok &= setElements(d[Q7TB_EXTLINKS], Q7DB_EXTLINK_SIZE, links ? Q7DB_HookExtLinkCount(im) : 0);
  ok &= setElements(d[Q7TB_EXTVARS], Q7DB_EXTVAR_SIZE, vars ? Q7DB_HookExtVarCount(im) : 0);
  ok &= setBytes(d[Q7TB_RAW], Q7Code_GetRawSize(im));
  if (!ok) return Q7E_GENERIC;

  uint64_t total = Q7DB_HEADER_SIZE;
  // Each table is padded to a multiple of 8, so one of 13 bytes takes 16. The sum needs its own
  // limit check, because tables that fit one by one can still be too large together.
  for (int i = 0; i < Q7TB_COUNT; ++i) total += round8(tableSize(d[i]));
  if (total > Q7DB_MAX_SIZE) return Q7E_GENERIC;
  return 0;
}

void Q7DB_FillStatus(const Q7CodeImage* im, Q7AppStatus* st) {
  std::memset(st, 0, sizeof *st);
  Q7Code_GetAppName(im, st->name);
  st->period_us = Q7Code_GetPeriod(im);
  st->version = Q7Code_GetVersion(im);
  st->build_stamp = Q7Code_GetBuildStamp(im);
  st->code_id = Q7Code_GetCodeId(im);
  st->code_stamp = Q7Code_GetCodeStamp(im);
  uint16_t flags = Q7ST_INITIAL;
  if (Q7Code_GetStartStopped(im) == 0) flags |= Q7ST_RUNNING;
  if (Q7Code_HasRawSegment(im)) flags |= Q7ST_RAW;
  st->flags = flags;
  uint32_t image_options = Q7Code_GetOptions(im);
  uint32_t dir21 = Q7Code_GetFlags21(im);
  // The option word is assembled from three sources, so bit positions in the image do not carry
  // over. Image options of 3 set both Q7OPT_NO_IO_STEP and Q7OPT_EDGE_MEMORY.
  uint32_t options = 0;
  if (Q7Code_GetFlag12Clear(im)) options |= Q7OPT_DIR12_CLEAR;
  if (image_options & 1) options |= Q7OPT_NO_IO_STEP;
  if (dir21 & 1) options |= Q7OPT_DIR21_BIT0;
  if (image_options & 2) options |= Q7OPT_EDGE_MEMORY;
  if (dir21 & 2) options |= Q7OPT_DIR21_BIT1;
  st->options = options;
  st->code_crc = Q7Code_GetCodeCrc(im);
  st->call_depth = Q7Code_GetCallDepth(im);
  st->list_separator = ';';
  st->decimal_point = '.';
}

namespace {
// The dispatcher in the handler table's shape: `instr` is the function-number word.
uint32_t stf_dispatch_entry(int command, Q7Database* db, void*, void*, const uint16_t*,
                            const uint16_t* instr) {
  return command == Q7FB_RUN && db && instr ? Q7VM_CallStf(db, instr) : 0;
}
}  // namespace

uint32_t Q7KB_StfDispatchNumber() {
  // The static is initialised on the first call, so the number is looked up once and stays the
  // same for every database.
  static const uint32_t n = Q7Fb_HandlerNumber(stf_dispatch_entry);
  return n;
}

void Q7DB_FillKernelBlock(const Q7CodeImage* im, Q7Database* db) {
  Q7KernelBlock* kb = Q7DB_GetKernel(db);
  if (!kb) return;
  kb->magic = Q7KB_MAGIC;
  Q7DB_AttachImage(db, im);
  kb->code_stamp1 = Q7Code_GetCodeStamp1(im);
  kb->code_stamp2 = Q7Code_GetCodeStamp2(im);
  kb->further_block = Q7Code_GetFurtherBlockOffset(im);
  kb->check_value = Q7Code_GetCheckValue(im);
  kb->raw_kept = Q7Code_GetRawKept(im);
  kb->stf_dispatch = Q7KB_StfDispatchNumber();
  kb->string_tables = Q7Code_GetStringTableCount(im) > 0 ? 1 : 0;
  const uint8_t* first = Q7Code_GetStringTable(im, 1);
  // Stored as a byte offset from the start of the image, with 0 meaning no table.
  kb->string_table = first ? uint32_t(first - im->bytes) : 0;
}

int Q7DB_LoadPrograms(const Q7CodeImage* im, Q7Database* db) {
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_PROGRAMS);
  Q7DbTable* cs = Q7DB_GetTable(db, Q7TB_CALLSTACK);
  if (!t || !cs) return Q7E_GENERIC;
  uint32_t depth = Q7Code_GetCallDepth(im);
  uint32_t records = Q7Code_GetProgramRecordCount(im);
  // The last entry is capacity - 1; a record beyond it does not fit the table.
  if (t->capacity == 0 || records > uint32_t(t->capacity) - 1) return Q7E_GENERIC;
  // Starts one slice in, so with a nonzero depth a stack_slice of 0 can only mean that no slice
  // was assigned.
  uint64_t slice = depth;
  for (uint32_t n = 1; n <= records; ++n) {
    Q7CodeProgram pr;
    Q7ProgramRecord* rec = Q7DB_GetProgram(db, n);
    if (!rec || !Q7Code_GetProgram(im, n, &pr)) return Q7E_GENERIC;
    rec->code = pr.code_offset;
    rec->code_size = pr.code_size;
    rec->kind = pr.kind;
    rec->divider = 0;
    rec->stack_slice = 0;
    // Each cyclic program gets the next `depth` call-stack entries while they fit.
    if (pr.kind == 0 && uint64_t(cs->capacity) >= depth && uint64_t(cs->capacity) - depth >= slice) {
      // The value fits 16 bits because slice plus depth is within the table's capacity. With depth
      // 8 and capacity 32, a fourth cyclic program would need entry 32 and keeps 0, without an
      // error.
      rec->stack_slice = uint16_t(slice);
      slice += depth;
    }
  }
  // A relink loads over the previous code's records: those the new code no longer has must
  // not stay behind pointing into the new image.
  for (uint32_t n = records + 1; n < t->capacity; ++n)
    if (Q7ProgramRecord* rec = Q7DB_GetProgram(db, n)) *rec = Q7ProgramRecord{};
  // Entry 0 is counted although records start at 1: 5 records give 6.
  t->used = uint16_t(records + 1);
  t->first_uninit = t->used;
  return 0;
}

int Q7DB_LoadTaskLists(const Q7CodeImage* im, Q7Database* db) {
  Q7DbTable* t = Q7DB_GetTable(db, Q7TB_TASKS);
  if (!t) return Q7E_GENERIC;
  uint32_t n = Q7Code_GetTaskCount(im);
  uint32_t stored = n < t->capacity ? n : t->capacity;
  for (uint32_t i = 0; i < stored; ++i) {
    auto* e = reinterpret_cast<Q7TaskEntry*>(Q7DB_GetElement(db, Q7TB_TASKS, i));
    if (!e || !Q7Code_GetTask(im, i, &e->name, &e->programs)) return Q7E_GENERIC;
  }
  t->used = uint16_t(stored);
  t->first_uninit = t->used;
  // Surplus lists are reported only after those that fit have been stored. In Q7DB_Build this
  // error still stops the Modbus and external variable steps.
  return n > Q7DB_TASK_COUNT ? Q7E_TASK_LISTS : 0;
}

int Q7DB_Build(const Q7CodeImage* im, Q7Database* db, int io_flag) {
  if (!db || Q7Code_Check(im) != 0) return Q7E_GENERIC;
  Q7AppStatus* st = Q7DB_GetStatus(db);
  Q7DbTable* handles = Q7DB_GetTable(db, Q7TB_HANDLES);
  if (!st || !Q7DB_GetKernel(db)) return Q7E_GENERIC;
  handles->used = handles->first_uninit = handles->capacity;

  Q7DB_FillStatus(im, st);
  Q7DB_FillKernelBlock(im, db);

  int rc = Q7DB_LoadPrograms(im, db);
  if (rc == 0) rc = Q7DB_HookHeapSetup(im, db, 0);

  // Count checks, in the order 8, 16, 32, 64 bits, TIME, STRING.
  static constexpr int kTable[Q7CG_COUNT] = {Q7TB_VAR8, Q7TB_VAR16, Q7TB_VAR32,
                                             Q7TB_VAR64, Q7TB_TIME, Q7TB_STRINGS};
  for (int g = 0; rc == 0 && g < Q7CG_COUNT; ++g) {
    Q7DbTable* t = Q7DB_GetTable(db, kTable[g]);
    rc = Q7Code_CheckCount(im, Q7CodeGroup(g), t->capacity);
    if (rc) break;
    Q7CodeCounts c;
    Q7Code_GetCounts(im, Q7CodeGroup(g), &c);
    // Must be set before the initial values are loaded, since the loader passes over any index at
    // or above `used`.
    t->used = uint16_t(c.used);
    // A kept index beyond the table cannot be "initialised already".
    t->first_uninit = uint16_t(c.first_uninit < t->capacity ? c.first_uninit : t->capacity);
  }
  // Creates the string records and their pointers, which the initial texts loaded next are written
  // into.
  if (rc == 0) rc = Q7Code_LayoutStrings(im, db);
  if (rc == 0) {
    Q7DB_HookInitProgramStates(db);
    for (int g = 0; rc == 0 && g < Q7CG_COUNT; ++g)
      rc = Q7Code_LoadInitialValues(im, db, Q7CodeGroup(g), 1);
  }
  // A lower bound of 0 applies every raw record, whatever its offset.
  if (rc == 0) rc = Q7Code_ApplyRawData(im, db, 0);
  if (rc == 0) rc = Q7DB_HookBlocks(im, db);
  if (rc == 0 && io_flag) rc = Q7DB_HookSlotIoOpen(im, db);
  if (rc == 0) {
    Q7DbTable* tr = Q7DB_GetTable(db, Q7TB_TRACE);
    tr->used = tr->first_uninit = tr->capacity;
    rc = Q7DB_LoadTaskLists(im, db);
  }
  if (rc == 0) {
    Q7DbTable* cs = Q7DB_GetTable(db, Q7TB_CALLSTACK);
    // Slices were only reserved by offset in the program records; no frame is in use yet.
    cs->used = cs->first_uninit = 0;
    rc = Q7DB_HookModbusBuild(im, db);
  }
  if (rc == 0) {
    Q7DbTable* pub = Q7DB_GetTable(db, Q7TB_PUBLIC);
    pub->used = 0;
    rc = Q7DB_HookExtBuild(im, db);
  }
  return rc;
}

int Q7DB_BuildWithIo(const Q7CodeImage* im, Q7Database* db) { return Q7DB_Build(im, db, 1); }

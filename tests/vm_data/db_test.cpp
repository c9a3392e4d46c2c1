// VM database: layout and size, the build from builder images (initial values, strings,
// count errors, programs, task lists, raw area), the accessors and the error queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_db_init.h"
#include "core/vm/q7_str.h"
#include "stdlib/q7_stf.h"
#include "tests/vm_data/vm_data_support.h"
#include "tests/support/builtin_standins.h"

namespace {

// Rounds up to the next multiple of 8 and leaves exact multiples alone: 20 becomes 24, 24 stays
// 24.
uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Copies the characters into a std::string, so the tests compare contents and not pointers into
// the database.
std::string text(BuiltDb& b, uint32_t i) { return Q7Str_GetChars(b.db, i); }

// One image feeds every table with a known count, and the test then checks the descriptors, the
// table offsets and the total size against each other. Index 0 is a spare entry in the numbered
// tables, so a capacity is the highest index plus one: three BOOLs give 4, highest index 9 gives
// 10.
TEST(DbLayout, DescriptorsSizeAndLinks) {
  Q7ImageBuilder ib;
  ib.var_bool("B1");
  ib.var_bool("B2");
  ib.var_bool("B3");                       // table 6: 4 bytes -> 8
  ib.var_int("I");
  ib.var_lreal("R");
  ib.var_string("S1", 10);
  ib.var_string("S2", 4);
  ib.highest(Q7Group::Var32, 9);
  ib.highest_timer(3).highest_step(2).highest_transition(5);
  ib.cfunc("F1");
  ib.instance(5, 0, true);
  ib.program("A", {68});
  ib.program("B", {68});
  ib.program("S", {68}, 1);
  ib.ext_heap(200);
  ib.raw(100);
  ib.flags21(0);  // N = 21: every word the thresholds let the kernel read is written
  BuiltDb b(ib.build());
  ASSERT_EQ(b.layout_rc, 0);
  ASSERT_EQ(b.build_rc, 0);

  // A byte size of 0 marks tables whose extent follows from element size and capacity. The call
  // stack has 16 entries for each of 3 slices: the spare one and those of A and B. S is of kind 1
  // and adds none. The string buffer holds 10 + 3 and 4 + 3 bytes, and the kernel block is
  // followed by the 200 bytes of extra heap.
  struct Row { int id; uint16_t elem; uint16_t cap; uint32_t bytes; } rows[] = {
      {Q7TB_STATUS, 248, 1, 0},       {Q7TB_ERRORS, 8, 16, 128},
      {Q7TB_IMMEDIATE, 1, 1024, 0},   {Q7TB_KERNEL, 0, 0, 112 + 200},
      {Q7TB_PROGRAMS, 24, 4, 0},      {Q7TB_LOCKS, 1, 10, 0},
      {Q7TB_VAR8, 1, 4, 0},           {Q7TB_VAR16, 2, 2, 0},
      {Q7TB_VAR32, 4, 10, 0},         {Q7TB_VAR64, 8, 2, 0},
      {Q7TB_TIME, 4, 2, 0},           {Q7TB_TIMERS, 8, 4, 0},
      {Q7TB_FBINSTANCES, 20, 2, 0},   {Q7TB_CFUNCS, 24, 2, 0},
      {Q7TB_STRINGS, 4, 3, 0},        {Q7TB_STRBUF, 0, 0, 13 + 7},
      {Q7TB_HANDLES, 12, 128, 0},     {Q7TB_STEPS, 12, 3, 0},
      {Q7TB_TRANS, 4, 6, 0},          {Q7TB_MISSING, 16, 16, 0},
      {Q7TB_IOAREA, 0, 0, 1072},      {Q7TB_TRACE, 1, 960, 0},
      {Q7TB_TASKS, 8, 8, 0},          {Q7TB_CALLSTACK, 4, 16 * 3, 0},
      {Q7TB_PUBLIC, 36, 8192, 0},     {Q7TB_RAW, 0, 0, 100},
  };
  for (const Row& r : rows) {
    const Q7DbTable& t = b.table(r.id);
    EXPECT_EQ(t.element_size, r.elem) << "table " << r.id;
    EXPECT_EQ(t.capacity, r.cap) << "table " << r.id;
    EXPECT_EQ(t.byte_size, r.bytes) << "table " << r.id;
  }
  // These ids take no bytes for this image, so the walk below must pass them without moving the
  // offset.
  for (int id : {24, 25, 26, 31}) EXPECT_EQ(Q7DB_TableBytes(b.db, id), 0u) << id;

  // 640 plus every table rounded up to 8; each table starts where the previous one ends.
  uint64_t off = 640;
  for (int id = 0; id < Q7TB_COUNT; ++id) {
    uint64_t n = Q7DB_TableBytes(b.db, id);
    if (n) {
      // The start offset is compared just for tables that have bytes; an empty table has no
      // position to hold it to.
      EXPECT_EQ(b.table(id).buffer, off) << "table " << id;
    }
    // The padding counts towards the next start, so the 20-byte string buffer moves the offset on
    // by 24.
    off += round8(n);
  }
  EXPECT_EQ(Q7DB_GetSize(b.db), off);
  EXPECT_EQ(off % 8, 0u);
  // The three BOOLs need 4 bytes with the spare entry, yet the next table starts 8 further on.
  EXPECT_EQ(b.table(Q7TB_VAR8).buffer + 8, b.table(Q7TB_VAR16).buffer);
}

TEST(DbLayout, TablesThatWouldNotFitTheirFieldsAreRefused) {
  {
    Q7ImageBuilder ib;
    ib.highest(Q7Group::Var8, 65535);  // capacity 65536 does not fit 16 bits
    BuiltDb b(ib.build());
    EXPECT_EQ(b.layout_rc, 1);
  }
  {
    Q7ImageBuilder ib;
    // The depth fits 16 bits by itself. The product does not: one program plus the spare slice
    // makes 80000 entries.
    ib.call_depth(40000);
    ib.program("A", {68});  // 40000 x 2 call-stack entries
    BuiltDb b(ib.build());
    EXPECT_EQ(b.layout_rc, 1);
  }
  {
    Q7ImageBuilder ib;
    // The image has no programs at all; the requested minimum alone pushes the program table past
    // a 16-bit capacity.
    ib.min_programs(70000);
    BuiltDb b(ib.build());
    EXPECT_EQ(b.layout_rc, 1);
  }
  {
    Q7ImageBuilder ib;
    ib.ext_heap(0x7FFFFFFF);  // the database would exceed its limit
    BuiltDb b(ib.build());
    EXPECT_EQ(b.layout_rc, 1);
  }
  {
    Q7ImageBuilder ib;
    ib.signature("BAD");
    BuiltDb b(ib.build());
    EXPECT_EQ(b.layout_rc, 1);  // a failed check is 1 at the layout
  }
}

TEST(DbBuild, InitialValuesOfEveryType) {
  Q7ImageBuilder ib;
  Q7Var b1 = ib.var_bool("B", true);
  // The integer values are picked to expose a wrong width or sign: 250 read as signed 8-bit would
  // be -6, 65000 as signed 16-bit would be -536, and 4000000000 exceeds the signed 32-bit range.
  Q7Var si = ib.var_sint("SI", -3);
  Q7Var us = ib.var_usint("US", 250);
  Q7Var in = ib.var_int("IN", -30000);
  Q7Var ui = ib.var_uint("UI", 65000);
  Q7Var di = ib.var_dint("DI", -2000000000);
  // 1.5 here and -2.25 below have exact binary forms, so plain equality is a valid comparison
  // after the round trip.
  Q7Var re = ib.var_real("RE", 1.5f);
  Q7Var ud = ib.var_udint("UD", 4000000000u);
  Q7Var l1 = ib.var_lint("L1", -1234567890123LL);
  Q7Var l2 = ib.var_ulint("L2", 0xFEDCBA9876543210ull);
  Q7Var lr = ib.var_lreal("LR", -2.25);
  Q7Var t = ib.var_time("T", 86400000u);
  // Declared without an initial value; it must read as zero, not as a neighbour's value.
  Q7Var none = ib.var_dint("NOINIT");
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);

  EXPECT_EQ(b.get<uint8_t>(Q7T_BOOL, b1), 1);
  EXPECT_EQ(b.get<int8_t>(Q7T_SINT, si), -3);
  EXPECT_EQ(b.get<uint8_t>(Q7T_USINT, us), 250);
  EXPECT_EQ(b.get<int16_t>(Q7T_INT, in), -30000);
  EXPECT_EQ(b.get<uint16_t>(Q7T_UINT, ui), 65000);
  EXPECT_EQ(b.get<int32_t>(Q7T_DINT, di), -2000000000);
  EXPECT_EQ(b.get<float>(Q7T_REAL, re), 1.5f);
  EXPECT_EQ(b.get<uint32_t>(Q7T_UDINT, ud), 4000000000u);
  EXPECT_EQ(b.get<uint32_t>(Q7T_DINT, none), 0u);
  EXPECT_EQ(b.get<uint32_t>(Q7T_TIME, t), 86400000u);
  // The 12-byte records of the 64-bit list put every second value off an 8-byte boundary.
  EXPECT_EQ(b.get<int64_t>(Q7T_LINT, l1), -1234567890123LL);
  EXPECT_EQ(b.get<uint64_t>(Q7T_ULINT, l2), 0xFEDCBA9876543210ull);
  EXPECT_EQ(b.get<double>(Q7T_LREAL, lr), -2.25);
  // The image address cancels out, which leaves the image offset of the second record's value: the
  // list start, one 12-byte record, then 4 bytes before the value. This guards the test's own
  // premise. If the builder placed that value on a multiple of 8, the reads above would no longer
  // cover the unaligned case.
  EXPECT_NE((b.bytes.data() + ib.value_list(Q7Group::Var64) + 12 + 4 - b.bytes.data()) % 8, 0);
}

TEST(DbBuild, InitialValueRecordsOutsideTheUsedCountAreNotApplied) {
  Q7ImageBuilder ib;
  Q7Var a = ib.var_dint("A", 1);
  ib.var_dint("B", 2);
  ib.highest(Q7Group::Var32, 5);
  ib.highest_used(Q7Group::Var32, 1);  // only A is in use
  // Index 4 is within the declared range 0 to 5 but beyond the used count, as is B at index 2.
  // Both records are in the image and both must be skipped.
  ib.initial_value(Q7Group::Var32, 4, 99);
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  // The used count includes the spare entry 0, so highest used index 1 gives 2.
  EXPECT_EQ(b.table(Q7TB_VAR32).used, 2);
  EXPECT_EQ(b.get<int32_t>(Q7T_DINT, a), 1);
  EXPECT_EQ(b.get<int32_t>(Q7T_DINT, 2), 0);
  EXPECT_EQ(b.get<int32_t>(Q7T_DINT, 4), 0);
}

TEST(DbBuild, StringCapacitiesLayoutAndTruncation) {
  Q7ImageBuilder ib;
  Q7Var s1 = ib.var_string("S1", 5, "hello world");  // cut to 5
  Q7Var s2 = ib.var_string("S2", 20, "abc");
  Q7Var s3 = ib.var_string("S3", 1);
  // 255 is the largest capacity and length that the one-byte fields of a record can express.
  Q7Var s4 = ib.var_string("S4", 255, std::string(255, 'z'));
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  EXPECT_EQ(text(b, s1), "hello");
  EXPECT_EQ(text(b, s2), "abc");
  EXPECT_EQ(text(b, s3), "");
  EXPECT_EQ(text(b, s4), std::string(255, 'z'));
  EXPECT_EQ(Q7Str_GetCapacity(b.db, s2), 20);

  // Records lie one behind the other, capacity + 3 bytes each, capacity byte first.
  uint8_t* r1 = Q7DB_GetStringRecord(b.db, s1);
  // The first record starts the buffer with no gap, which makes the fixed distances below
  // meaningful.
  ASSERT_EQ(r1, Q7DB_TableData(b.db, Q7TB_STRBUF));
  // S1 takes 5 + 3 = 8 bytes and S2 takes 20 + 3 = 23. The three extra bytes are the capacity, the
  // length and the closing NUL.
  EXPECT_EQ(Q7DB_GetStringRecord(b.db, s2), r1 + 8);
  EXPECT_EQ(Q7DB_GetStringRecord(b.db, s3), r1 + 8 + 23);
  EXPECT_EQ(r1[0], 5);
  EXPECT_EQ(r1[1], 5);
  // The text starts at byte 2, after capacity and length, so the NUL of a full 5-character string
  // is at byte 7.
  EXPECT_EQ(r1[2 + 5], 0);
  EXPECT_EQ(Q7DB_TableBytes(b.db, Q7TB_STRBUF), 8u + 23 + 4 + 258);
  int lock = -1;
  uint32_t size = 0;
  EXPECT_EQ(Q7DB_GetVarPtrAndLock(b.db, Q7T_STRING, s2, &lock, &size), r1 + 8);
  // The size reported for a string is that of the whole record, 20 + 3, not its current length of
  // 3.
  EXPECT_EQ(size, 23u);
  EXPECT_EQ(lock, 0);
  // Valid string indexes here are 1 to 4; the spare entry 0 and the first index past the end both
  // give null.
  EXPECT_EQ(Q7DB_GetStringRecord(b.db, 0), nullptr);
  EXPECT_EQ(Q7DB_GetStringRecord(b.db, 5), nullptr);

  // The image's minimum string buffer is kept when it is the larger.
  Q7ImageBuilder big;
  big.var_string("S", 4);
  // The single record needs just 4 + 3 = 7 bytes, so the minimum decides the size.
  big.string_buffer_min(1000);
  BuiltDb b2(big.build());
  ASSERT_EQ(b2.build_rc, 0);
  EXPECT_EQ(Q7DB_TableBytes(b2.db, Q7TB_STRBUF), 1000u);

  // A pointer moved outside table 18 (a tampered database) names no record.
  uint32_t bad = b.table(Q7TB_STRBUF).buffer + Q7DB_TableBytes(b.db, Q7TB_STRBUF) - 4;
  // The new offset is 4 bytes before the end of the buffer, inside the run of 'z' in S4. Taken as
  // a capacity byte, 'z' is 122 and would ask for a 125-byte record where 4 bytes remain.
  std::memcpy(Q7DB_GetElement(b.db, Q7TB_STRINGS, s4), &bad, 4);
  EXPECT_EQ(Q7DB_GetStringRecord(b.db, s4), nullptr);
}

TEST(DbBuild, CountSectionErrors) {
  // Each group has an error code of its own, so the return value tells which count was wrong.
  struct Case { Q7Group g; int expect; } cases[] = {
      {Q7Group::Var8, 9},   {Q7Group::Var16, 10}, {Q7Group::Var32, 11},
      {Q7Group::Var64, 19}, {Q7Group::Time, 13},  {Q7Group::String, 20},
  };
  for (const Case& c : cases) {
    Q7ImageBuilder ib;
    ib.highest(c.g, 3);
    ib.highest_used(c.g, 4);
    BuiltDb b(ib.build());
    // The layout accepts these images; the mismatch between highest and highest used index is
    // reported by the build.
    ASSERT_EQ(b.layout_rc, 0);
    EXPECT_EQ(b.build_rc, c.expect) << int(c.g);
  }
  // TIME: the highest used index must lie below the highest index itself.
  Q7ImageBuilder ib;
  // The loop's 4 against 3 would fail under either rule. Equal values separate them: 3 against 3
  // is refused, 2 against 3 passes.
  ib.highest(Q7Group::Time, 3);
  ib.highest_used(Q7Group::Time, 3);
  EXPECT_EQ(BuiltDb(ib.build()).build_rc, 13);
  ib.highest_used(Q7Group::Time, 2);
  EXPECT_EQ(BuiltDb(ib.build()).build_rc, 0);
  // Without TIME variables the builder declares highest index 1: no error.
  EXPECT_EQ(BuiltDb(Q7ImageBuilder().build()).build_rc, 0);
}

TEST(DbBuild, StatusRecordAndKernelBlock) {
  Q7ImageBuilder ib;
  ib.app("PLANT", 3).period_ms(20).build_stamp(77).code_id(0xABCD).code_stamp(5);
  ib.code_stamps(101, 202).check_value(0x55AA).options(3).flags21(1);
  ib.string_tables({{'t', 0}});
  ib.raw(16, 8);
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  Q7AppStatus* st = b.status();
  EXPECT_STREQ(st->name, "PLANT");
  // The image gives the period in milliseconds and the status record holds microseconds: 20
  // becomes 20000.
  EXPECT_EQ(st->period_us, 20000u);
  EXPECT_EQ(st->version, 3u);
  EXPECT_EQ(st->build_stamp, 77u);
  EXPECT_EQ(st->code_id, 0xABCDu);
  EXPECT_EQ(st->code_stamp, 5u);
  // The code CRC is the last 4 bytes of the image.
  EXPECT_EQ(st->code_crc, q7img::peek32(b.bytes, b.bytes.size() - 4));
  EXPECT_EQ(st->flags, 0x8400 | Q7ST_RUNNING | Q7ST_RAW);
  // No word 12 at all (N below 10): option 4; image options 1 and 2; word 21 bit 0.
  EXPECT_EQ(st->options, 0x0004u | 0x0008 | 0x0080 | 0x0020);
  EXPECT_EQ(st->call_depth, 16);
  EXPECT_EQ(st->list_separator, ';');
  EXPECT_EQ(st->decimal_point, '.');
  EXPECT_EQ(b.table(Q7TB_HANDLES).used, 128);

  Q7KernelBlock* kb = Q7DB_GetKernel(b.db);
  EXPECT_EQ(kb->magic, 0x8000026u);
  EXPECT_EQ(kb->code_stamp1, 101u);
  EXPECT_EQ(kb->code_stamp2, 202u);
  EXPECT_EQ(kb->check_value, 0x55AAu);
  EXPECT_EQ(kb->raw_kept, 8u);
  EXPECT_EQ(kb->string_tables, 1u);
  // The kernel block stores an image offset, not a pointer, and Q7DB_CodeAt turns it into an
  // address.
  EXPECT_EQ(Q7DB_CodeAt(b.db, kb->string_table)[0], 't');
  EXPECT_EQ(Q7DB_GetImage(b.db), &b.image);

  Q7ImageBuilder stopped;
  stopped.start_stopped();
  // With neither a running start nor a raw area, just the base bits 0x8400 remain. The temporary
  // database lives until the end of the full expression, so reading through its status pointer
  // here is valid.
  EXPECT_EQ(BuiltDb(stopped.build()).status()->flags, 0x8400);
}

// The kernel block names the standard-function dispatcher by a handler number of its own:
// it is no block's handler, and calling it runs the function as OP_CALL_STF does.
TEST(DbBuild, KernelBlockNamesTheStandardFunctionDispatcher) {
  BuiltDb b(Q7ImageBuilder().build());
  ASSERT_EQ(b.build_rc, 0);
  const Q7FbSource* src = Q7Fb_GetSource(Q7FB_SRC_BUILTIN);
  std::vector<uint32_t> blocks;
  int i = 0;
  // Walks the registered classes through the source's own iterator, collecting each handler's
  // number to compare with the dispatcher's.
  for (int more = src->first(&i); more; more = src->next(&i))
    blocks.push_back(Q7Fb_HandlerNumber(src->handler(i)));
  // Without this count an iterator that stopped early would let the comparison below pass on too
  // few classes.
  ASSERT_EQ(blocks.size(), size_t(Q7FB_BUILTIN_COUNT));
  uint32_t n = Q7DB_GetKernel(b.db)->stf_dispatch;
  for (uint32_t blk : blocks) EXPECT_NE(n, blk);
  Q7FbHandler h = Q7Fb_HandlerByNumber(n);
  ASSERT_NE(h, nullptr);
  // A number outside the table: both paths fail with error 17 naming it.
  const uint16_t words[] = {0xFFFF, 0};
  uint32_t direct = Q7Stf_Dispatch(b.db, words);
  uint16_t code, arg;
  uint32_t value;
  // Removes the error of the direct call, so that the next pop can return nothing but the one
  // raised through the handler.
  ASSERT_EQ(Q7DB_PopError(b.db, &code, &arg, &value), 1);
  EXPECT_EQ(h(Q7FB_RUN, b.db, nullptr, nullptr, words + 2, words), direct);
  ASSERT_EQ(Q7DB_PopError(b.db, &code, &arg, &value), 1);
  EXPECT_EQ(code, 17);
  EXPECT_EQ(arg, 0xFFFF);
  // Only a run with a function-number word calls it.
  EXPECT_EQ(h(Q7FB_CLASS_ID, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST(DbBuild, ProgramsGetTheirCallStackSlices) {
  Q7ImageBuilder ib;
  ib.call_depth(4);
  ib.program("A", {68});
  ib.program("SFC", {68}, 1);
  ib.program("B", {68, 68});
  ib.program("C", {68});
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  EXPECT_EQ(b.table(Q7TB_CALLSTACK).capacity, 4 * 4);
  EXPECT_EQ(b.table(Q7TB_PROGRAMS).used, 5);
  // The first 4 entries form slice 0. Programs A, B and C get slices at 4, 8 and 12 in record
  // order, while the kind 1 program gets 0 and does not use up a slice. That makes 4 slices of
  // depth 4, the capacity checked above.
  uint16_t slices[] = {4, 0, 8, 12};
  for (uint32_t n = 1; n <= 4; ++n) {
    Q7ProgramRecord* p = Q7DB_GetProgram(b.db, n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stack_slice, slices[n - 1]) << n;
    EXPECT_EQ(p->code, ib.program_code(uint16_t(n)));
  }
  EXPECT_EQ(Q7DB_GetProgram(b.db, 3)->code_size, 4u);
  EXPECT_EQ(Q7DB_GetProgram(b.db, 2)->kind, 1);
  EXPECT_EQ(Q7DB_GetProgram(b.db, 0), nullptr);
  EXPECT_EQ(Q7DB_GetProgram(b.db, 5), nullptr);

  // More program records than the table holds: 1.
  Q7ImageBuilder over;
  over.program("A", {68});
  over.program("B", {68});
  // Highest program number 1 leaves room for one program beside the spare entry, but the image
  // carries two records.
  over.highest_program(1);
  EXPECT_EQ(BuiltDb(over.build()).build_rc, 1);
}

TEST(DbBuild, TaskLists) {
  Q7ImageBuilder ib;
  ib.program("P", {68});
  ib.task("@@B", {1});  // the first list is the cyclic one, whatever its name
  ib.task("@@E", {1});
  ib.task("@@B", {1});
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  EXPECT_EQ(b.table(Q7TB_TASKS).used, 3);
  int n = -1;
  EXPECT_EQ(Q7VM_FindTaskList(b.db, "@@E", &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Q7VM_FindTaskList(b.db, "@@B", &n), 0);
  EXPECT_EQ(n, 2);  // never entry 0
  // A failed search sets the index to 0, which is also the cyclic list's entry, so a caller must
  // look at the return value.
  EXPECT_EQ(Q7VM_FindTaskList(b.db, "@@X", &n), 1);
  EXPECT_EQ(n, 0);

  Q7ImageBuilder nine;
  nine.program("P", {68});
  // The table holds 8 lists. The ninth fails the build with 36, and the first eight stay in place.
  for (int i = 0; i < 9; ++i) nine.task("T" + std::to_string(i), {1});
  BuiltDb b9(nine.build());
  EXPECT_EQ(b9.build_rc, 36);
  EXPECT_EQ(b9.table(Q7TB_TASKS).used, 8);
}

TEST(DbAccess, RawAreaIndirection) {
  Q7ImageBuilder ib;
  // Four fillers bring the two offset variables to indexes 5 and 6.
  for (int i = 1; i <= 4; ++i) ib.var_dint("D" + std::to_string(i));
  Q7Var five = ib.var_dint("D5", 10);  // its value is a byte offset into the raw area
  Q7Var far = ib.var_dint("D6", 62);   // 62 + 4 leaves a 64-byte area
  ib.raw(64);
  ib.raw_init(10, {0x78, 0x56, 0x34, 0x12});
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  uint8_t* raw = Q7DB_TableData(b.db, Q7TB_RAW);
  EXPECT_EQ(Q7DB_GetVarPtr32(b.db, five), raw + 10);
  // D5 holds 10, so the read goes to raw bytes 10 to 13, stored low byte first: 78 56 34 12 gives
  // 0x12345678.
  EXPECT_EQ(b.get<uint32_t>(Q7T_DINT, five), 0x12345678u);
  EXPECT_EQ(Q7DB_GetVarPtr8(b.db, five), raw + 10);
  // This accessor does not follow the offset; it returns the variable's own element, which holds
  // the value 10.
  EXPECT_EQ(Q7DB_GetVarPtrAndLock(b.db, Q7T_DINT, five, nullptr, nullptr),
            Q7DB_GetElement(b.db, Q7TB_VAR32, five));
  EXPECT_EQ(Q7DB_GetVarPtr32(b.db, far), nullptr);
  // Two bytes at 62 end exactly at 64, so the same offset that is refused for 32 bits is accepted
  // for 16.
  EXPECT_NE(Q7DB_GetVarPtr16(b.db, far), nullptr);

  // A record that would leave the area fails the build, never written in part.
  Q7ImageBuilder bad;
  bad.raw(8);
  // Offset 6 plus 3 bytes ends at 9, one past the 8-byte area.
  bad.raw_init(6, {1, 2, 3});
  EXPECT_EQ(BuiltDb(bad.build()).build_rc, 1);
}

TEST(DbAccess, VariablePointersLocksAndRanges) {
  Q7ImageBuilder ib;
  Q7Var d = ib.var_dint("D", 9);
  Q7Var t = ib.var_time("T", 5);
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  // The lock byte shares the variable's index, and its bit 0x04 stands for the 32-bit table.
  Q7DB_GetElement(b.db, Q7TB_LOCKS, d)[0] = 0x04;
  int lock = -1;
  uint32_t size = 0;
  // REAL and DINT share the 32-bit table, so asking for a DINT's index as REAL gives the same
  // element and the same lock.
  void* p = Q7DB_GetVarPtrAndLock(b.db, Q7T_REAL, d, &lock, &size);
  EXPECT_EQ(p, Q7DB_GetElement(b.db, Q7TB_VAR32, d));
  EXPECT_EQ(lock, 1);
  EXPECT_EQ(size, 4u);
  Q7DB_GetVarPtrAndLock(b.db, Q7T_TIME, t, &lock, &size);
  EXPECT_EQ(lock, 0);  // the 32-bit lock bit does not lock TIME
  EXPECT_EQ(Q7DB_GetVarPtr(b.db, Q7T_DINT, 0), nullptr);
  EXPECT_EQ(Q7DB_GetVarPtr(b.db, Q7T_DINT, d + 1), nullptr);
  EXPECT_EQ(Q7DB_GetVarPtr(b.db, 6, d), nullptr);  // no such type code
  EXPECT_EQ(Q7DB_GetVarPtrAndLock(b.db, 99, d, &lock, &size), nullptr);
  // A refused type also resets the size, so the 4 left by the calls above does not survive.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Q7DB_FromOffset(b.db, Q7DB_GetSize(b.db)), nullptr);
  // The offset itself is inside the database, but 8 bytes from there would run 4 past its end.
  EXPECT_EQ(Q7DB_FromOffset(b.db, Q7DB_GetSize(b.db) - 4, 8), nullptr);
  EXPECT_EQ(Q7DB_ToOffset(b.db, p), b.table(Q7TB_VAR32).buffer + 4u * d);
}

TEST(DbErrors, QueueKeepsSixteenAndPoppingAllClearsTheFlag) {
  BuiltDb b(Q7ImageBuilder().build());
  ASSERT_EQ(b.build_rc, 0);
  // One push more than the queue's 16 entries; the different code, argument and value per entry
  // show up any mix-up in order.
  for (uint16_t i = 1; i <= 17; ++i) Q7DB_PushError(b.db, 100 + i, i, i * 1000u);
  EXPECT_EQ(b.status()->error_count, 16);
  EXPECT_TRUE(b.status()->flags & Q7ST_ERROR);
  uint16_t code, arg;
  uint32_t value;
  for (uint16_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(Q7DB_PopError(b.db, &code, &arg, &value), 1);
    EXPECT_EQ(code, 100 + i);  // oldest first; the 17th was dropped
    EXPECT_EQ(arg, i);
    EXPECT_EQ(value, i * 1000u);
    // The flag stays set while entries remain and clears with the sixteenth pop, not before.
    EXPECT_EQ(bool(b.status()->flags & Q7ST_ERROR), i < 16);
  }
  EXPECT_EQ(Q7DB_PopError(b.db, &code, &arg, &value), 0);
  // Popping an empty queue zeroes all three outputs instead of leaving the last error in them.
  EXPECT_EQ(code | arg | value, 0u);
  Q7DB_PushError(nullptr, 1, 0, 0);  // ignored
  EXPECT_EQ(Q7DB_PopSystemError(&code), 0);
}

TEST(DbErrors, MissingNames) {
  BuiltDb b(Q7ImageBuilder().build());
  ASSERT_EQ(b.build_rc, 0);
  Q7DB_AddMissingName(b.db, "ABCDEFGHIJKLMNO");        // 15: fits
  Q7DB_AddMissingName(b.db, "ABCDEFGHIJKLMNOPQRST");   // 20: 13 and ".."
  EXPECT_STREQ(Q7DB_GetMissingName(b.db, 0), "ABCDEFGHIJKLMNO");
  EXPECT_STREQ(Q7DB_GetMissingName(b.db, 1), "ABCDEFGHIJKLM..");
  EXPECT_EQ(Q7DB_GetMissingName(b.db, 2), nullptr);
  // Two entries are taken, so 14 of these 20 are stored and the rest dropped. Equal names are not
  // merged; otherwise the count would stop at 3.
  for (int i = 0; i < 20; ++i) Q7DB_AddMissingName(b.db, "X");
  EXPECT_EQ(b.status()->missing_count, 16);
  EXPECT_STREQ(Q7DB_GetMissingName(b.db, 15), "X");
  EXPECT_EQ(Q7DB_GetMissingName(b.db, 16), nullptr);
  EXPECT_EQ(Q7DB_GetMissingName(b.db, -1), nullptr);
}

TEST(DbAccess, PauseAndImageTokens) {
  BuiltDb b(Q7ImageBuilder().build());
  ASSERT_EQ(b.build_rc, 0);
  Q7VM_SetPaused(b.db, 1);
  EXPECT_FALSE(b.status()->flags & Q7ST_RUNNING);
  Q7VM_SetPaused(b.db, 0);
  EXPECT_TRUE(b.status()->flags & Q7ST_RUNNING);
  EXPECT_EQ(Q7DB_GetBase(b.db), b.db);

  // The kernel block refers to the image by a token, which lets a released image be recognised;
  // attaching the same image again must yield a different token.
  uint32_t token = Q7DB_GetKernel(b.db)->code_image;
  EXPECT_NE(token, 0u);
  Q7DB_ReleaseImage(&b.image);
  EXPECT_EQ(Q7DB_GetImage(b.db), nullptr);  // the old token went stale
  EXPECT_EQ(Q7DB_CodeAt(b.db, 0), nullptr);
  Q7DB_AttachImage(b.db, &b.image);
  EXPECT_NE(Q7DB_GetKernel(b.db)->code_image, token);
  EXPECT_EQ(Q7DB_GetImage(b.db), &b.image);
  EXPECT_EQ(Q7DB_CodeAt(b.db, uint32_t(b.bytes.size()) - 4, 4),
            b.bytes.data() + b.bytes.size() - 4);
  // Starting one byte later, the 4 requested bytes would end one past the image, so the range is
  // refused as a whole.
  EXPECT_EQ(Q7DB_CodeAt(b.db, uint32_t(b.bytes.size()) - 3, 4), nullptr);
}

}  // namespace

namespace {

TEST(DbBuild, BlocksAndFunctionsThatCannotBeResolvedAreListedAsMissing) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  Q7ImageBuilder ib;
  ib.block_class("TON", 9);
  ib.block_class("NOSUCHBLOCK", 200);
  // The false flag makes the difference from the block above: this one cannot be resolved either,
  // but it is not listed.
  ib.block_class("OPTIONAL", 201, false);
  ib.instance(9, 0, true);
  ib.cfunc("NOSUCHFUNCTION1");  // 15 characters, the most a name field holds
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);  // unresolved names do not fail the build
  EXPECT_GT(b.table(Q7TB_FBCLASSES).capacity, 0);
  EXPECT_TRUE(b.status()->flags & Q7ST_MISSING);
  std::vector<std::string> missing;
  for (int i = 0; Q7DB_GetMissingName(b.db, i); ++i) missing.push_back(Q7DB_GetMissingName(b.db, i));
  // The order is part of the check: the missing block comes before the missing function. TON
  // resolves through the registry and does not appear.
  EXPECT_EQ(missing, (std::vector<std::string>{"NOSUCHBLOCK", "NOSUCHFUNCTION1"}));
}

TEST(DbBuild, InitialValuesFromAFirstIndexOn) {
  // A relink applies initial values only from the old first-uninitialised index on.
  Q7ImageBuilder ib;
  for (int i = 1; i <= 4; ++i) ib.var_int("I" + std::to_string(i), int16_t(10 * i));
  ib.var_string("S1", 4, "old");
  ib.var_string("S2", 4, "new");
  BuiltDb b(ib.build());
  ASSERT_EQ(b.build_rc, 0);
  // Wiping the values first makes it visible which ones the reload writes and which it leaves
  // alone.
  for (uint32_t i = 1; i <= 4; ++i) std::memset(Q7DB_GetVarPtr16(b.db, i), 0, 2);
  Q7Str_Clear(b.db, 1);
  Q7Str_Clear(b.db, 2);
  // The start index is inclusive: entries 3 and 4 get 30 and 40 back, while entry 2 stays 0.
  EXPECT_EQ(Q7Code_LoadInitialValues(&b.image, b.db, Q7CG_VAR16, 3), 0);
  EXPECT_EQ(Q7Code_LoadInitialValues(&b.image, b.db, Q7CG_STRING, 2), 0);
  EXPECT_EQ(b.get<int16_t>(Q7T_INT, 2), 0);
  EXPECT_EQ(b.get<int16_t>(Q7T_INT, 3), 30);
  EXPECT_EQ(b.get<int16_t>(Q7T_INT, 4), 40);
  EXPECT_EQ(text(b, 1), "");
  EXPECT_EQ(text(b, 2), "new");
  // Laying the strings out again over live values keeps them.
  EXPECT_EQ(Q7Code_LayoutStrings(&b.image, b.db), 0);
  EXPECT_EQ(text(b, 2), "new");
}

}  // namespace

// Images composed by the test builder, read back by the kernel's reader and database build.
// Where the two disagree one of them misreads the format.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_olc.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/support/builtin_standins.h"

namespace {

// The view holds the vector's own data pointer, so the vector has to outlive it and must not be
// reassigned or resized while the view is in use.
Q7CodeImage view(const std::vector<uint8_t>& img) {
  return Q7CodeImage{img.data(), uint32_t(img.size())};
}

// Returns the check's error code, 0 when the image is accepted; the damage table below expects
// codes 1 to 4.
int check(const std::vector<uint8_t>& img) {
  Q7CodeImage im = view(img);
  return Q7Code_Check(&im);
}

// A database laid out, linked and built from an image; rc is the build's result.
struct Built {
  // The storage that `im` points into, so it has to stay unchanged as long as the object is used.
  std::vector<uint8_t> img;
  Q7CodeImage im{};
  // Backing memory of the database, kept in 64-bit words so that the Q7Database placed over it
  // starts on an 8-byte boundary.
  std::vector<uint64_t> block;
  Q7Database* db = nullptr;
  // Stays at -1 until the constructor has a result; 0 means built.
  int rc = -1;

  explicit Built(std::vector<uint8_t> bytes) : img(std::move(bytes)) {
    // Taken from the member, not from the parameter, which is already moved from at this point.
    im = view(img);
    // The table layout is worked out on the stack first, because the size of the database block
    // depends on it.
    Q7DbTable d[Q7TB_COUNT];
    // Any layout failure is reported as 1 and leaves `db` null, so a test must see rc 0 before it
    // calls get() or table().
    if (Q7DB_ComputeLayout(&im, d) != 0) { rc = 1; return; }
    // Rounds the byte size up to whole words, so 17 bytes would take (17 + 7) / 8 = 3 words. The
    // block starts zero-filled.
    block.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
    db = reinterpret_cast<Q7Database*>(block.data());
    // The computed tables have to be in the block before the link step, which gets nothing but the
    // database pointer.
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    rc = Q7DB_Build(&im, db, 0);
  }
  ~Built() { Q7DB_ReleaseImage(&im); }
  // Copies sizeof(T) bytes from the variable's address, so T must have the variable's width. The
  // copy also works at odd addresses, such as offset 5 of a raw area. A null address gives a zero
  // value, so an expected 0 alone does not prove that the variable exists.
  template <typename T>
  T get(const Q7Var& v) {
    T out{};
    void* p = Q7DB_GetVarPtr(db, v.type, v.index);
    if (p) std::memcpy(&out, p, sizeof out);
    return out;
  }
  const Q7DbTable& table(int id) { return *Q7DB_GetTable(db, id); }
};

// A minimal program body for tests that need a program to exist but do not look at its code.
std::vector<uint16_t> oneWord() { return {0}; }

}  // namespace

TEST(BuilderCheck, DefaultImageIsValidAndBuilds) {
  Q7ImageBuilder b;
  std::vector<uint8_t> img = b.build();
  EXPECT_EQ(check(img), 0);
  // The size field is reached through the header's application-information offset, so this also
  // confirms that the header points at that section.
  EXPECT_EQ(q7img::peek32(img, q7img::app_field(img, Q7AppField::Size)), img.size());
  // No TIME variable: the highest TIME index is 1, so that the TIME count check passes.
  EXPECT_EQ(q7img::peek16(img, b.where(Q7Hdr::Counts) + 48), 1);
  Built db(img);
  EXPECT_EQ(db.rc, 0);
}

TEST(BuilderCheck, ApplicationInformationReachesTheStatusRecord) {
  // The name has 15 characters: with its NUL it exactly fills the 16 bytes between the Name field
  // at 0 and the BuildStamp field at 16.
  Q7ImageBuilder b;
  b.app("FIFTEEN_CHARS_X", 7).period_ms(100).build_stamp(0x11223344).code_id(0xC0DE)
      .code_stamps(0xA1, 0xA2).code_stamp(0x5757).start_stopped();
  b.program("MAIN", oneWord());
  Built db(b.build());
  ASSERT_EQ(db.rc, 0);
  Q7AppStatus* st = Q7DB_GetStatus(db.db);
  EXPECT_STREQ(st->name, "FIFTEEN_CHARS_X");
  EXPECT_EQ(st->version, 7u);
  // The image holds microseconds: 100 ms * 1000 = 100000.
  EXPECT_EQ(st->period_us, 100000u);
  EXPECT_EQ(st->build_stamp, 0x11223344u);
  EXPECT_EQ(st->code_id, 0xC0DEu);
  EXPECT_EQ(st->code_stamp, 0x5757u);
  EXPECT_EQ(st->flags & Q7ST_RUNNING, 0);  // starts stopped
  const auto& img = db.img;
  EXPECT_EQ(st->code_crc, q7img::peek32(img, img.size() - 4));
  // The stored field is 32 bits wide and the CRC 16, so equality also requires the upper half to
  // be 0. The CRC covers everything except its own four bytes.
  EXPECT_EQ(st->code_crc, Q7Builder_Crc16(img.data(), img.size() - 4));
  Q7KernelBlock* kb = Q7DB_GetKernel(db.db);
  EXPECT_EQ(kb->code_stamp1, 0xA1u);
  EXPECT_EQ(kb->code_stamp2, 0xA2u);
}

// Every type with an initial value, read back through the database.
TEST(BuilderCheck, VariablesOfEveryTypeGetTheirInitialValues) {
  Q7ImageBuilder b;
  // BOOL, SINT and USINT share the 8-bit group and are numbered together: X is 1, S8 is 2, U8 is 3
  // and NONE8 below becomes 4.
  Q7Var x = b.var_bool("X", true), s8 = b.var_sint("S8", -5), u8 = b.var_usint("U8", 250);
  Q7Var none8 = b.var_bool("NONE8");
  Q7Var i16 = b.var_int("I16", -30000), u16 = b.var_uint("U16", 65000);
  Q7Var d = b.var_dint("D", -123456789), ud = b.var_udint("UD", 4000000000u);
  Q7Var r = b.var_real("R", 1.5f);
  // Both values need more than 32 bits, so an initial value cut to its low half would show up on
  // reading back.
  Q7Var l = b.var_lint("L", -(int64_t(1) << 40)), ul = b.var_ulint("UL", ~uint64_t(0) - 1);
  Q7Var lr = b.var_lreal("LR", -2.25);
  Q7Var t = b.var_time("T", 86400000u);
  Q7Var s = b.var_string("S", 20, "hello");
  Q7Var e = b.var_string("E", 3);

  EXPECT_EQ(x.index, 1);
  EXPECT_EQ(none8.index, 4);
  EXPECT_EQ(i16.index, 1);
  // R follows D and UD in the 32-bit group, which makes it number 3; LR is third in the 64-bit
  // group in the same way, after L and UL.
  EXPECT_EQ(r.index, 3);
  EXPECT_EQ(b["LR"].index, 3);
  EXPECT_EQ(b["LR"].type, Q7BT_LREAL);

  Built db(b.build());
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(db.get<uint8_t>(x), 1);
  EXPECT_EQ(db.get<int8_t>(s8), -5);
  EXPECT_EQ(db.get<uint8_t>(u8), 250);
  // Declared without an initial value, so it must read as 0 and not pick up a neighbour's value.
  EXPECT_EQ(db.get<uint8_t>(none8), 0);
  EXPECT_EQ(db.get<int16_t>(i16), -30000);
  EXPECT_EQ(db.get<uint16_t>(u16), 65000);
  EXPECT_EQ(db.get<int32_t>(d), -123456789);
  EXPECT_EQ(db.get<uint32_t>(ud), 4000000000u);
  EXPECT_EQ(db.get<float>(r), 1.5f);
  EXPECT_EQ(db.get<int64_t>(l), -(int64_t(1) << 40));
  EXPECT_EQ(db.get<uint64_t>(ul), ~uint64_t(0) - 1);
  EXPECT_EQ(db.get<double>(lr), -2.25);
  EXPECT_EQ(db.get<uint32_t>(t), 86400000u);

  // A string record starts with the capacity byte and the length byte, and the text follows from
  // byte 2.
  const uint8_t* rs = Q7DB_GetStringRecord(db.db, s.index);
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs[0], 20);
  EXPECT_EQ(rs[1], 5);
  // Six bytes are compared for a text of five, so the terminating NUL is checked too.
  EXPECT_EQ(std::memcmp(rs + 2, "hello", 6), 0);
  const uint8_t* re = Q7DB_GetStringRecord(db.db, e.index);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re[0], 3);
  EXPECT_EQ(re[1], 0);
  // Table capacities follow the highest indexes; the string buffer holds capacity + 3 each.
  EXPECT_EQ(db.table(Q7TB_VAR8).capacity, 5);
  EXPECT_EQ(db.table(Q7TB_TIME).capacity, 3);  // highest TIME index 2 above the used 1
  // S needs 20 + 3 = 23 bytes and E needs 3 + 3 = 6. This is a lower bound, so a larger buffer
  // passes as well.
  EXPECT_GE(Q7DB_TableBytes(db.db, Q7TB_STRBUF), 23u + 6u);
}

// Damage of the format fields and structure: the check names what is wrong.
TEST(BuilderCheck, DamagedImagesFailTheCheckWithTheNamedError) {
  // The image gets every section that the cases below redirect, so that each header word they
  // overwrite belongs to a section that is present.
  Q7ImageBuilder b;
  b.var_dint("D", 1);
  b.program("MAIN", oneWord());
  b.cfunc("FN");
  b.block_class("CLS", 3);
  b.instance(3);
  b.task("", {1});
  b.raw(16).raw_init(0, {1, 2});
  b.ext_heap(64);
  const std::vector<uint8_t> good = b.build();
  // The undamaged image must pass first; otherwise a failing case would say nothing about its own
  // damage.
  ASSERT_EQ(check(good), 0);

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int expect;
  };
  // Code 1 stands for structure and size errors, 2 for the format word, 3 for the signature and 4
  // for the version text. Cases expecting 0 are changes the check tolerates: 0xFFF1 passes as
  // format 1, and a version text starting with "1.0" passes whatever follows.
  const std::vector<Case> cases = {
      {"format version 2", [](auto& i) { q7img::set_format(i, 2); }, 2},
      {"format high bits ignored", [](auto& i) { q7img::set_format(i, 0xFFF1); }, 0},
      {"signature text", [](auto& i) { q7img::set_signature(i, "Q7RTJ"); }, 3},
      {"signature longer", [](auto& i) { q7img::set_signature(i, "Q7RTIX"); }, 3},
      {"version 2.00", [](auto& i) { q7img::set_version(i, "2.00"); }, 4},
      {"version 1.0 and more", [](auto& i) { q7img::set_version(i, "1.0z-beta"); }, 0},
      {"truncated by one", [](auto& i) { q7img::truncate(i, i.size() - 1); }, 1},
      {"size field one more", [](auto& i) { q7img::set_size_field(i, uint32_t(i.size() + 1)); }, 1},
      {"cut to the header", [](auto& i) { q7img::cut_consistently(i, 64); }, 1},
      {"cut in half", [](auto& i) { q7img::cut_consistently(i, i.size() / 2); }, 1},
      {"empty", [](auto& i) { i.clear(); }, 1},
      {"signature past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Signature); }, 1},
      {"app info past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::AppInfo); }, 1},
      {"C functions past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::CFuncs); }, 1},
      {"classes past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Classes); }, 1},
      {"tasks past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Tasks); }, 1},
      {"instances past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Instances); }, 1},
      {"counts past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Counts); }, 1},
      {"initial past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Initial); }, 1},
      {"directory past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::Directory); }, 1},
      {"program header past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::ProgHeader); }, 1},
      {"program table past end", [](auto& i) { q7img::offset_past_end(i, Q7Hdr::ProgTable); }, 1},
      {"section at 0xFFFFFFFF", [](auto& i) { q7img::set_header(i, Q7Hdr::Counts, 0xFFFFFFFFu); }, 1},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so that no damage carries over to the next one.
    std::vector<uint8_t> img = good;
    c.damage(img);
    EXPECT_EQ(check(img), c.expect) << c.what;
    if (c.expect != 0) {
      // An image the check refuses must not build either. The exact build code is left open, since
      // a layout failure is reported as 1 whatever its cause.
      EXPECT_NE(Built(img).rc, 0) << c.what;
    }
  }
}

// A count section whose highest used index does not fit its table fails the build with the
// group's error; TIME compares against the highest index itself.
TEST(BuilderCheck, CountChecksNameTheGroup) {
  struct Case { Q7Group g; uint16_t highest, used; int expect; };
  const Case cases[] = {
      {Q7Group::Var8, 3, 4, 9},   {Q7Group::Var8, 3, 3, 0},    {Q7Group::Var16, 2, 3, 10},
      {Q7Group::Var32, 0, 1, 11}, {Q7Group::Var64, 5, 6, 19},  {Q7Group::Time, 4, 4, 13},
      {Q7Group::Time, 4, 3, 0},   {Q7Group::String, 1, 2, 20},
  };
  for (const auto& c : cases) {
    Q7ImageBuilder b;
    // Both values are set directly and no variable is declared, because the defaults derived from
    // declarations would always agree with each other.
    b.highest(c.g, c.highest).highest_used(c.g, c.used);
    Built db(b.build());
    // None of the expected codes is 1, the value Built gives for a failed layout, so each refusal
    // comes from the build step itself.
    EXPECT_EQ(db.rc, c.expect) << "group " << int(c.g) << " highest " << c.highest;
  }
}

TEST(BuilderCheck, ProgramsAndTaskListsReachTheirTables) {
  Q7ImageBuilder b;
  uint16_t main = b.program("MAIN", {1, 2, 3});
  uint16_t sub = b.program("SUB", {4}, 1);
  b.call_depth(0);
  b.task("CYCLIC", {main});
  // The list names SUB before MAIN, unlike the order in which the programs were declared.
  b.task("@@B", {sub, main});
  Built db(b.build());
  ASSERT_EQ(db.rc, 0);
  Q7ProgramRecord* p1 = Q7DB_GetProgram(db.db, main);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->code, b.program_code(main));
  // Three code words of 2 bytes each.
  EXPECT_EQ(p1->code_size, 6u);
  EXPECT_EQ(p1->kind, 0);
  EXPECT_EQ(Q7DB_GetProgram(db.db, sub)->kind, 1);
  // The third word lies 4 bytes into the code, which confirms both the offset and the word order.
  EXPECT_EQ(q7img::peek16(db.img, b.program_code(main) + 4), 3);
  EXPECT_EQ(Q7DB_GetStatus(db.db)->call_depth, 16);
  // Preset to a value that is no list number, so a look-up that leaves it untouched cannot pass
  // for a hit.
  int n = -1;
  EXPECT_EQ(Q7VM_FindTaskList(db.db, "@@B", &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_NE(Q7VM_FindTaskList(db.db, "CYCLIC", &n), 0);  // the cyclic list has no name look-up
}

TEST(BuilderCheck, NineTaskListsFailTheBuildWith36) {
  Q7ImageBuilder b;
  uint16_t p = b.program("P", oneWord());
  for (int i = 0; i < 8; ++i) b.task("T" + std::to_string(i), {p});
  // Eight lists are the most that build. build() is const, so the same builder can take the ninth
  // list afterwards.
  EXPECT_EQ(Built(b.build()).rc, 0);
  b.task("T8", {p});
  EXPECT_EQ(Built(b.build()).rc, 36);
}

TEST(BuilderCheck, NamedSectionsAndDirectoryReadBack) {
  Q7ImageBuilder b;
  EXPECT_EQ(b.cfunc("F_ONE"), 1);
  EXPECT_EQ(b.cfunc("F_TWO"), 2);
  // Above the two declared functions: indexes 0 to 4 give the capacity of 5 expected below.
  b.highest_cfunc(4);
  b.block_class("MY_CLASS", 9, false);
  b.instance(9, 0x1234);
  b.instance(9);
  b.instance_data_min(100);
  b.check_value(0xBEEF).ext_heap(256).min_programs(10);
  std::vector<uint8_t> img = b.build();
  Q7CodeImage im = view(img);
  ASSERT_EQ(Q7Code_Check(&im), 0);
  EXPECT_EQ(Q7Code_GetCFuncCapacity(&im), 5u);
  EXPECT_STREQ(Q7Code_GetCFuncName(&im, 2), "F_TWO");
  const char* name = nullptr;
  // Preset to the opposite of the expected value, as is `builtin` below, so that an output left
  // unwritten is noticed.
  uint16_t num = 0, req = 1;
  // Looked up by position 1 in the section; 9 is the class number that the instances refer to.
  ASSERT_TRUE(Q7Code_GetClass(&im, 1, &name, &num, &req));
  EXPECT_STREQ(name, "MY_CLASS");
  EXPECT_EQ(num, 9);
  EXPECT_EQ(req, 0);
  EXPECT_EQ(Q7Code_GetInstanceCount(&im), 2u);
  uint16_t builtin = 1, cls = 0;
  uint32_t param = 0;
  ASSERT_TRUE(Q7Code_GetInstance(&im, 1, &builtin, &cls, &param));
  EXPECT_EQ(builtin, 0);
  EXPECT_EQ(cls, 9);
  EXPECT_EQ(param, 0x1234u);
  EXPECT_EQ(Q7Code_GetInstanceMinData(&im), 100u);
  EXPECT_EQ(Q7Code_GetCheckValue(&im), 0xBEEFu);
  EXPECT_EQ(Q7Code_GetHeapSize(&im), 256);
  EXPECT_EQ(Q7Code_GetMinPrograms(&im), 10u);
  // No program is declared, so this capacity comes from the minimum program count alone.
  EXPECT_EQ(Q7Code_GetProgramCapacity(&im), 10u);

  // An extension section pointed past the end is damage; a value word is not an offset.
  b.string_tables({{'a', 0}});
  std::vector<uint8_t> bad = b.build();
  ASSERT_EQ(check(bad), 0);
  EXPECT_EQ(q7img::dir_word(bad, Q7DW_CHECK_VALUE), 0xBEEFu);
  q7img::set_dir_word(bad, Q7DW_STRING_TABLES, uint32_t(bad.size()) + 8);
  EXPECT_EQ(check(bad), 1);

  // N = 16 shows the heap (word 18 needs 16) but not the minimum program count (needs 17).
  b.dir_count(16);
  img = b.build();
  // The view has to be taken again, because assigning to `img` may have moved or freed the bytes
  // it pointed to.
  im = view(img);
  ASSERT_EQ(Q7Code_Check(&im), 0);
  EXPECT_EQ(Q7Code_GetHeapSize(&im), 256);
  EXPECT_EQ(Q7Code_GetMinPrograms(&im), 0u);
}

TEST(BuilderCheck, RawSegmentInitialDataLandsInTheArea) {
  Q7ImageBuilder b;
  Q7Var off = b.var_dint("AT", 5);
  // The first record is little-endian and reads as 0x12345678 at offset 5, the value held by AT.
  // The second fills bytes 30 and 31, ending exactly at the area's size of 32; it also lies above
  // the kept boundary of 8 and must still be copied.
  b.raw(32, 8).raw_init(5, {0x78, 0x56, 0x34, 0x12}).raw_init(30, {0xAA, 0xBB});
  Built db(b.build());
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(db.table(Q7TB_RAW).byte_size, 32u);
  EXPECT_NE(Q7DB_GetStatus(db.db)->flags & Q7ST_RAW, 0);
  EXPECT_EQ(Q7DB_GetKernel(db.db)->raw_kept, 8u);
  // With a raw area a 32-bit index designates the offset held in that variable.
  EXPECT_EQ(db.get<uint32_t>(off), 0x12345678u);
  EXPECT_EQ(Q7DB_TableData(db.db, Q7TB_RAW)[31], 0xBB);
}

TEST(BuilderCheck, RawVariablesAddressTheirOffset) {
  Q7ImageBuilder b;
  b.raw(16).raw_init(2, {0x34, 0x12}).raw_init(8, {1});
  // W is declared as a 32-bit variable with initial value 2, while the handle carries type UINT.
  // Reading it therefore goes through offset 2 and finds 34 12, which is 0x1234.
  Q7Var w = b.raw_var("W", Q7BT_UINT, 2);
  Q7Var f = b.raw_var("F", Q7BT_BOOL, 8);
  EXPECT_EQ(b["F"].type, Q7BT_BOOL);
  Built db(b.build());
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(db.get<uint16_t>(w), 0x1234);
  EXPECT_EQ(db.get<uint8_t>(f), 1);
}

TEST(BuilderCheck, WriteToPlacesTheFileBelowRoot) {
  // The clock value keeps runs apart, so a file left by an earlier run cannot satisfy this one.
  std::string root = testing::TempDir() + "builder_root_" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<uint8_t> img = Q7ImageBuilder().build();
  ASSERT_TRUE(q7img::write_to(root, "\\System_Disk\\Trelvane\\q7.cod", img));
  FILE* f = std::fopen((root + "/System_Disk/Trelvane/q7.cod").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  // Compares the length only, not the content.
  EXPECT_EQ(size_t(std::ftell(f)), img.size());
  std::fclose(f);
  std::filesystem::remove_all(root);
}

// An update image keeps every capacity of the running one and adds behind it.
TEST(BuilderCheck, NextVersionKeepsTheLayoutAndAddsBehind) {
  Q7ImageBuilder b;
  b.room(4);
  b.var_dint("A", 1);
  b.var_time("T", 5);
  b.cfunc("F");
  b.instance(4, 7, true);
  b.program("MAIN", oneWord());
  std::vector<uint8_t> v1 = b.build();

  Q7ImageBuilder u = b.next_version();
  // Takes one of the four spare indexes; the capacity was fixed by next_version() and must not
  // follow the new declaration.
  Q7Var nb = u.var_dint("B", 2);
  u.instance(4, 8, true);
  EXPECT_EQ(nb.index, 2);
  std::vector<uint8_t> v2 = u.build();

  Q7CodeImage i1 = view(v1), i2 = view(v2);
  ASSERT_EQ(Q7Code_Check(&i1), 0);
  ASSERT_EQ(Q7Code_Check(&i2), 0);
  for (int g = 0; g < Q7CG_COUNT; ++g) {
    Q7CodeCounts c1{}, c2{};
    ASSERT_TRUE(Q7Code_GetCounts(&i1, Q7CodeGroup(g), &c1));
    ASSERT_TRUE(Q7Code_GetCounts(&i2, Q7CodeGroup(g), &c2));
    EXPECT_EQ(c1.capacity, c2.capacity) << "group " << g;
    // The update may raise the first uninitialised index but not lower it, since the running
    // variables have to stay in existence.
    EXPECT_GE(c2.first_uninit, c1.first_uninit) << "group " << g;
  }
  Q7CodeCounts c32{};
  Q7Code_GetCounts(&i2, Q7CG_VAR32, &c32);
  EXPECT_EQ(c32.capacity, 6u);      // 1 declared + 4 spare + index 0
  EXPECT_EQ(c32.first_uninit, 3u);  // both DINTs exist
  EXPECT_EQ(Q7Code_GetInstanceCapacity(&i1), Q7Code_GetInstanceCapacity(&i2));
  // This is the highest kept instance number itself, whereas first_uninit above is one past the
  // highest kept index.
  EXPECT_EQ(Q7Code_GetInstanceKept(&i2), 2);
  EXPECT_EQ(Q7Code_GetCFuncCapacity(&i1), Q7Code_GetCFuncCapacity(&i2));
  EXPECT_EQ(Q7Code_GetProgramCapacity(&i1), Q7Code_GetProgramCapacity(&i2));
  EXPECT_NE(Q7Code_GetCodeStamp1(&i2), 0u);
  EXPECT_EQ(Q7Code_GetCodeStamp1(&i1), Q7Code_GetCodeStamp1(&i2));
  EXPECT_EQ(Built(v2).rc, 0);
}

// Built-in blocks bind by their class id; a required class no source offers is missing.
TEST(BuilderCheck, BlockInstancesBindToTheirClasses) {
  // Declared first so that it is destroyed last, after the database whose classes were bound with
  // it in place.
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  Q7ImageBuilder b;
  uint16_t t1 = b.builtin("TON", "T1");
  uint16_t t2 = b.builtin("TON", "T2", 77);
  uint16_t r = b.builtin("R_TRIG", "EDGE");
  uint16_t x = b.block("NOT_THERE", "X1");
  EXPECT_EQ(b.builtin("NO_SUCH_BUILTIN"), 0);
  EXPECT_EQ(b.names().at("T2"), t2);
  Built db(b.build());
  // A missing required class does not fail the build. It shows only in the instance's class index
  // of 0, the status flag and the list of missing names checked below.
  ASSERT_EQ(db.rc, 0);
  for (uint16_t n : {t1, t2, r}) {
    Q7FbInstance* in = Q7Fb_GetInstance(db.db, n);
    ASSERT_NE(in, nullptr) << n;
    // The instance holds an index into the database's class table, so the class is identified by
    // its name and not by comparing numbers.
    Q7FbClass* c = Q7Fb_GetClass(db.db, in->class_index);
    ASSERT_NE(c, nullptr) << n;
    EXPECT_STREQ(c->name, n == r ? "R_TRIG" : "TON");
  }
  EXPECT_EQ(Q7Fb_GetInstance(db.db, t2)->parameter, 77u);
  EXPECT_EQ(Q7Fb_GetInstance(db.db, x)->class_index, 0);
  EXPECT_NE(Q7DB_GetStatus(db.db)->flags & Q7ST_MISSING, 0);
  ASSERT_NE(Q7DB_GetMissingName(db.db, 0), nullptr);
  EXPECT_STREQ(Q7DB_GetMissingName(db.db, 0), "NOT_THERE");
}

// The update images next_version() makes follow the rule the on-line change checks enforce;
// the usual ways of breaking that rule are refused with their codes.
TEST(BuilderCheck, UpdateImagesPassTheOnlineChangeCheck) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  // The running application, with a STRING capacity and an instance parameter to vary.
  auto app = [](uint8_t cap, uint32_t param) {
    Q7ImageBuilder b;
    // Room for new strings and instances is the buffer and instance-data minimums.
    b.room(3).string_buffer_min(200).instance_data_min(256);
    b.var_dint("A", 1);
    b.var_string("S", cap, "abc");
    b.builtin("TON", "T1", param);
    b.program("MAIN", oneWord());
    b.program("SUB", oneWord(), 1);
    return b;
  };
  Q7ImageBuilder b = app(10, 5);
  Built db(b.build());
  ASSERT_EQ(db.rc, 0);

  auto checkUpdate = [&](const Q7ImageBuilder& u) {
    std::vector<uint8_t> img = u.build();
    Q7CodeImage im = view(img);
    // Preset to a non-zero value, so that a check that never writes its code is not taken for
    // acceptance.
    uint16_t code = 0xFFFF;
    Q7VM_CheckTables(&im, db.db, 0, &code);
    Q7DB_ReleaseImage(&im);
    return int(code);
  };

  EXPECT_EQ(checkUpdate(b.next_version()), 0);

  Q7ImageBuilder grown = b.next_version();
  grown.var_dint("B", 2);
  // The new string needs 30 + 3 = 33 bytes next to the 13 of S, which fits the 200-byte buffer
  // minimum of the running application.
  grown.var_string("S2", 30, "new");
  grown.builtin("TON", "T2");
  grown.program("MORE", oneWord());
  EXPECT_EQ(checkUpdate(grown), 0);

  Q7ImageBuilder wider = b.next_version();
  // The running image has highest index 1 + 3 spare = 4. Any other value changes the table's
  // capacity, even without a new variable.
  wider.highest(Q7Group::Var32, 9);
  EXPECT_EQ(checkUpdate(wider), Q7OLC_VAR32_CAPACITY);

  Q7ImageBuilder crowded = b.next_version();
  // Drops the update's 256-byte floor. The three new instances use exactly the three spare
  // numbers, so the instance count still fits and the data size is what gets refused.
  crowded.instance_data_min(0);
  for (int i = 0; i < 3; ++i) crowded.builtin("AVERAGEL");
  EXPECT_EQ(checkUpdate(crowded), Q7OLC_INSTDATA_SIZE);

  // These two updates are composed from scratch, because the builder only adds behind existing
  // entries and cannot alter S or T1 in a copy. Everything else matches the running image, so the
  // single difference decides the code.
  EXPECT_EQ(checkUpdate(app(11, 5)), Q7OLC_STRING_LENGTH);
  EXPECT_EQ(checkUpdate(app(10, 6)), Q7OLC_INSTANCE_PARAM);
}

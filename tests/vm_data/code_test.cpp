// Code-image reader: the whole-image check, damaged images, the directory thresholds and the
// program accessors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"
#include "tests/builder/q7_image_builder.h"

namespace {

int check(const std::vector<uint8_t>& img) {
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  return Q7Code_Check(&im);
}

// A small application with something in every section the kernel walks.
Q7ImageBuilder fullApp() {
  Q7ImageBuilder b;
  b.app("FULL");
  b.var_dint("D", 7);
  b.var_lint("L", -5);
  b.var_string("S", 8, "abc");
  b.cfunc("MYFUNC");
  b.block_class("MYBLOCK", 100);
  b.instance(100, 42);
  b.program("MAIN", {68});
  b.task("", {1});
  b.task("@@B", {1});
  b.raw(64);
  b.raw_init(4, {1, 2, 3});
  b.string_tables({{'x', 0}});
  b.io_config({0, 0, 0, 0});
  return b;
}

TEST(CodeCheck, FormatAndSignature) {
  struct Case {
    const char* what;
    std::function<void(Q7ImageBuilder&)> set;
    int expect;
  } cases[] = {
      {"valid", [](Q7ImageBuilder&) {}, 0},
      {"format 2", [](Q7ImageBuilder& b) { b.format_word(2); }, 2},
      {"format bits above 0-3 ignored", [](Q7ImageBuilder& b) { b.format_word(0x51); }, 0},
      {"signature", [](Q7ImageBuilder& b) { b.signature("Q7RTX"); }, 3},
      {"signature prefix", [](Q7ImageBuilder& b) { b.signature("Q7RTIX"); }, 3},
      {"version 1.0x passes", [](Q7ImageBuilder& b) { b.signature_version("1.0x"); }, 0},
      {"version 1.09 passes", [](Q7ImageBuilder& b) { b.signature_version("1.09"); }, 0},
      {"version 2.00", [](Q7ImageBuilder& b) { b.signature_version("2.00"); }, 4},
      {"version 1.1", [](Q7ImageBuilder& b) { b.signature_version("1.10"); }, 4},
      {"size field", [](Q7ImageBuilder& b) { b.size_field(12345); }, 1},
  };
  for (const Case& c : cases) {
    Q7ImageBuilder b = fullApp();
    c.set(b);
    EXPECT_EQ(check(b.build()), c.expect) << c.what;
  }
}

TEST(CodeCheck, DamagedImagesAreRefusedAsStructural) {
  Q7ImageBuilder b = fullApp();
  const std::vector<uint8_t> good = b.build();
  ASSERT_EQ(check(good), 0);

  for (Q7Hdr s : {Q7Hdr::Signature, Q7Hdr::AppInfo, Q7Hdr::CFuncs, Q7Hdr::Classes, Q7Hdr::Tasks,
                  Q7Hdr::Instances, Q7Hdr::Counts, Q7Hdr::Initial, Q7Hdr::Directory,
                  Q7Hdr::IoConfig, Q7Hdr::ProgHeader, Q7Hdr::ProgTable}) {
    std::vector<uint8_t> img = good;
    q7img::offset_past_end(img, s, 2);
    EXPECT_EQ(check(img), 1) << "section at header offset " << uint32_t(s);
  }

  std::vector<uint8_t> img = good;
  q7img::truncate(img, img.size() - 1);  // size field no longer equals the buffer
  EXPECT_EQ(check(img), 1);
  img = good;
  q7img::cut_consistently(img, 60);  // shorter than the header
  EXPECT_EQ(check(img), 1);
  img = good;
  q7img::set_header(img, Q7Hdr::Counts, 0);  // no count section
  EXPECT_EQ(check(img), 1);

  // Named records must hold their NUL inside the 16-byte field.
  img = good;
  uint32_t cls = q7img::header(img, Q7Hdr::Classes);
  for (int i = 0; i < 16; ++i) q7img::poke8(img, cls + 4 + 4 + i, 'A');
  EXPECT_EQ(check(img), 1);

  // A count of records that runs past the end.
  img = good;
  q7img::poke16(img, q7img::header(img, Q7Hdr::CFuncs) + 2, 60000);
  EXPECT_EQ(check(img), 1);

  // A program whose code runs past the image, or starts on an odd byte.
  img = good;
  uint32_t pt = q7img::header(img, Q7Hdr::ProgTable);
  q7img::poke32(img, pt + 4, uint32_t(img.size()));
  EXPECT_EQ(check(img), 1);
  img = good;
  q7img::poke32(img, pt, q7img::peek32(img, pt) + 1);
  EXPECT_EQ(check(img), 1);

  // A task record whose length runs past the end, and one shorter than its head.
  img = good;
  uint32_t tasks = q7img::header(img, Q7Hdr::Tasks);
  q7img::poke16(img, tasks, 0xFFF0);
  EXPECT_EQ(check(img), 1);
  img = good;
  q7img::poke16(img, tasks, 2);
  EXPECT_EQ(check(img), 1);

  // A raw-data record longer than what is left of the image.
  img = good;
  uint32_t raw = b.raw_segment();
  ASSERT_NE(raw, 0u);
  q7img::cut_consistently(img, raw + 8 + 3);
  EXPECT_EQ(check(img), 1);

  // A value list without its end record.
  img = good;
  uint32_t list = b.value_list(Q7Group::Var32);
  ASSERT_NE(list, 0u);
  q7img::cut_consistently(img, list + 6);
  EXPECT_EQ(check(img), 1);
}

// Every entry of a counted directory table is checked, the last one included.
TEST(CodeCheck, ACountedTableEntryPastTheImageIsRefused) {
  for (uint32_t word : {uint32_t(Q7DW_VALUE_TABLES), uint32_t(Q7DW_STRING_TABLES),
                        uint32_t(Q7DW_PROFILES)}) {
    Q7ImageBuilder b;
    b.dir_counted(word, {{'a', 0}, {'b', 0}, {'c', 0}});
    const std::vector<uint8_t> good = b.build();
    ASSERT_EQ(check(good), 0) << word;
    uint32_t table = q7img::dir_word(good, word);
    ASSERT_NE(table, 0u);
    ASSERT_EQ(q7img::peek16(good, table + 2), 3);
    for (uint32_t entry = 1; entry <= 3; ++entry) {
      std::vector<uint8_t> img = good;
      q7img::poke32(img, table + 4 * entry, uint32_t(img.size()));
      EXPECT_EQ(check(img), 1) << "word " << word << ", entry " << entry;
      q7img::poke32(img, table + 4 * entry, uint32_t(img.size()) - 1);  // the last byte
      EXPECT_EQ(check(img), 0) << "word " << word << ", entry " << entry;
    }
  }
}

TEST(CodeCheck, EveryTruncationIsRefusedWithoutReadingOutside) {
  // The image under the check is a heap copy of exactly its size, so a read past the end
  // is caught by the sanitizer builds.
  const std::vector<uint8_t> good = fullApp().build();
  for (size_t n = 0; n < good.size(); n += 7) {
    std::vector<uint8_t> img(good.begin(), good.begin() + long(n));
    q7img::set_size_field(img, uint32_t(n));
    EXPECT_NE(check(img), 0) << "cut at " << n;
  }
}

TEST(CodeReader, DirectoryWordsCountOnlyFromTheirThreshold) {
  {
    Q7ImageBuilder b;
    b.ext_heap(4096).min_programs(40).dir_count(16);
    std::vector<uint8_t> img = b.build();
    Q7CodeImage im{img.data(), uint32_t(img.size())};
    ASSERT_EQ(Q7Code_Check(&im), 0);
    EXPECT_EQ(Q7Code_GetHeapSize(&im), 4096);
    EXPECT_EQ(Q7Code_GetMinPrograms(&im), 0u);
    b.dir_count(17);
    img = b.build();
    im = Q7CodeImage{img.data(), uint32_t(img.size())};
    EXPECT_EQ(Q7Code_GetMinPrograms(&im), 40u);
    EXPECT_EQ(Q7Code_GetProgramCapacity(&im), 40u);
  }
  {
    Q7ImageBuilder b;
    b.dir_section(Q7DW_EXT_LINKS, {1, 2, 3, 4}).dir_value(Q7DW_EXT_VARS, 0).dir_count(4);
    std::vector<uint8_t> img = b.build();
    Q7CodeImage im{img.data(), uint32_t(img.size())};
    ASSERT_EQ(Q7Code_Check(&im), 0);
    const uint8_t* links = &img[0];
    const uint8_t* vars = &img[0];
    EXPECT_EQ(Q7Code_GetExtLinks(&im, &links, &vars), 0);
    EXPECT_EQ(links, nullptr);
    EXPECT_EQ(vars, nullptr);
    b.dir_section(Q7DW_EXT_VARS, {5, 6});
    img = b.build();
    im = Q7CodeImage{img.data(), uint32_t(img.size())};
    EXPECT_EQ(Q7Code_GetExtLinks(&im, &links, &vars), 1);
    EXPECT_EQ(links[0], 1);
    EXPECT_EQ(vars[0], 5);
  }
  {
    // Word 12 clear or N below 10 gives option 4; word 21's bits need N 19 and 20.
    struct Case { uint32_t n; uint32_t w12; bool clear; uint32_t flags21; } cases[] = {
        {9, 1, true, 0}, {10, 1, false, 0}, {10, 0, true, 0},
        {19, 1, false, 1}, {20, 1, false, 3},
    };
    for (const Case& c : cases) {
      Q7ImageBuilder b;
      b.flags12(c.w12).flags21(3).dir_count(c.n);
      std::vector<uint8_t> img = b.build();
      Q7CodeImage im{img.data(), uint32_t(img.size())};
      ASSERT_EQ(Q7Code_Check(&im), 0) << c.n;
      EXPECT_EQ(Q7Code_GetFlag12Clear(&im), c.clear) << c.n;
      EXPECT_EQ(Q7Code_GetFlags21(&im), c.flags21) << c.n;
    }
  }
  {
    // A count that claims words beyond the image reads them as absent.
    Q7ImageBuilder b;
    b.check_value(0x1234).dir_count(1000);
    std::vector<uint8_t> img = b.build();
    Q7CodeImage im{img.data(), uint32_t(img.size())};
    ASSERT_EQ(Q7Code_Check(&im), 0);
    EXPECT_EQ(Q7Code_GetCheckValue(&im), 0x1234u);
    EXPECT_EQ(Q7Code_GetDirWord(&im, 999, 1), 0u);
  }
}

TEST(CodeReader, CountedTables) {
  Q7ImageBuilder b;
  b.string_tables({{'a', 0}, {'b', 0}});
  std::vector<uint8_t> img = b.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  ASSERT_EQ(Q7Code_Check(&im), 0);
  EXPECT_EQ(Q7Code_GetStringTable(&im, 0), nullptr);
  ASSERT_NE(Q7Code_GetStringTable(&im, 2), nullptr);
  EXPECT_EQ(*Q7Code_GetStringTable(&im, 2), 'b');
  EXPECT_EQ(Q7Code_GetStringTable(&im, 3), nullptr);
  EXPECT_EQ(Q7Code_GetProfileTable(&im, 1), nullptr);  // section absent
}

TEST(CodeReader, ProgramsAndApplicationInformation) {
  Q7ImageBuilder b;
  b.app("ABCDEFGHIJKLMNO", 7).period_ms(50).code_id(0xC0DE).code_stamps(11, 22);
  b.program("P1", {68});
  b.program("SFC", {68}, 1);
  b.program("P3", {68, 68});
  std::vector<uint8_t> img = b.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  ASSERT_EQ(Q7Code_Check(&im), 0);
  char name[16];
  Q7Code_GetAppName(&im, name);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");  // 15 characters fit the field
  EXPECT_EQ(Q7Code_GetVersion(&im), 7);
  EXPECT_EQ(Q7Code_GetPeriod(&im), 50000u);
  EXPECT_EQ(Q7Code_GetCodeId(&im), 0xC0DEu);
  EXPECT_EQ(Q7Code_GetCodeStamp2(&im), 22u);
  EXPECT_EQ(Q7Code_GetCallDepth(&im), 16);  // depth 0 in the header
  EXPECT_EQ(Q7Code_GetProgramRecordCount(&im), 3u);
  EXPECT_EQ(Q7Code_GetCyclicProgramCount(&im), 2u);
  Q7CodeProgram p;
  ASSERT_TRUE(Q7Code_GetProgram(&im, 3, &p));
  EXPECT_EQ(p.code_offset, b.program_code(3));
  EXPECT_EQ(p.code_size, 4u);
  EXPECT_FALSE(Q7Code_GetProgram(&im, 4, &p));
  EXPECT_EQ(Q7Code_GetCodeCrc(&im), q7img::peek32(img, img.size() - 4));
}

}  // namespace

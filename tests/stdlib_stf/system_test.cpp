// System and resource functions: the message formatter, errors of the application's own,
// status figures, publication, the device identification, and the value tables, string
// tables and time profiles of the code image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/vm/q7_database.h"
#include "core/vm/q7_exec_debug.h"
#include "stdlib/q7_stf.h"
#include "stdlib/stf_system.h"
#include "tests/stdlib_stf/stf_fixture.h"

namespace {

std::vector<std::string> g_texts;
struct DeviceId { std::string vendor, product, revision; std::vector<uint16_t> words; };
std::vector<DeviceId> g_ids;
void Capture(const char* text) { g_texts.push_back(text); }
// Needs terminated, non-null texts, because a std::string is built from each. The words are
// copied, so several calls can be compared after the cycle.
void CaptureId(const char* v, const char* p, const char* r, const uint16_t* w, uint32_t n) {
  g_ids.push_back({v, p, r, std::vector<uint16_t>(w, w + n)});
}
const Q7StfServices kCapture = {Capture, CaptureId};

class StfSystem : public ::testing::Test {
 protected:
  // The captured lists are globals and outlive a test; without clearing them, counts such as "two
  // messages" would include those of earlier tests.
  void SetUp() override {
    g_texts.clear();
    g_ids.clear();
    Q7Stf_SetServices(&kCapture);
  }
  void TearDown() override { Q7Stf_SetServices(nullptr); }
};

// Low byte first: 0x0102 is stored as 02 01. The tables built below depend on this order.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, uint16_t(x));
  Put16(v, uint16_t(x >> 16));
}
// A length byte and then the characters, with no terminator. The length byte limits a text to 255
// characters.
void PutText(std::vector<uint8_t>& v, const std::string& s) {
  v.push_back(uint8_t(s.size()));
  v.insert(v.end(), s.begin(), s.end());
}

// An unknown conversion is copied as it stands, and so is what follows it: "%ld and %d" comes out
// unchanged although "%d" alone is known. A precision switches off zero padding, so "%08.3d" of 5
// is five spaces and "005".
TEST_F(StfSystem, LogMessageUsesItsOwnFormatter) {
  struct Case { const char* format; int32_t a, b, c, d; std::string want; };
  const Case cases[] = {
      {"T=%d ms, %s", 5, 0, 0, 0, "T=5 ms, %s"},
      {"%5.2x", 10, 0, 0, 0, "   0a"},
      {"%-6d|", -42, 0, 0, 0, "-42   |"},
      {"%+d %u %X %o %c", 7, -1, 255, 8, "+7 4294967295 FF 10 %c"},
      {"100%% %n", 1, 0, 0, 0, "100% %n"},
      {"%08.3d|%05d", 5, -3, 0, 0, "     005|-0003"},
      {"%#x %#o %#X", 255, 8, 0, 0, "0xff 010 0"},
      {"%c%c", 'O', 'K', 0, 0, "OK"},
      {"%ld and %d", 1, 2, 0, 0, "%ld and %d"},
      {"%*d", 1, 0, 0, 0, "%*d"},
      {"end %", 1, 0, 0, 0, "end %"},
      {"% d|%+d", 4, -4, 0, 0, " 4|-4"},
      {"%d", INT32_MIN, 0, 0, 0, "-2147483648"},
      {"%.0d|", 0, 0, 0, 0, "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    g_texts.clear();
    RunApp app;
    // R starts TRUE so that the FALSE expected after a logged message is known to come from the
    // call.
    app.b.var_bool("R", true);
    app.b.var_string("F", 200, c.format);
    app.b.var_dint("A", c.a);
    app.b.var_dint("B", c.b);
    app.b.var_dint("C", c.c);
    app.b.var_dint("D", c.d);
    app.program("P", StfCall(80, "R, F, A, B, C, D"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    ASSERT_EQ(g_texts.size(), 1u);
    EXPECT_EQ(g_texts[0], c.want);
    EXPECT_EQ(app.get("R"), 0);
  }
  // Long texts are cut to 511 characters; a locked result means nothing is logged.
  g_texts.clear();
  RunApp app;
  app.b.var_bool("R");
  app.b.var_string("F", 255, std::string(255, 'x'));
  app.b.var_dint("A", 1234567890);
  // Two fields of 400 digits make 800 characters from a short format, which is what reaches the
  // limit of 511; the 255 characters of F alone stay below it.
  app.b.var_string("F2", 20, "%0400d%0400d");
  app.program("P", StfLine(80, "R, F2, A, A, A, A") + "\n" + StfCall(80, "R, F, A, A, A, A"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  ASSERT_EQ(g_texts.size(), 2u);
  EXPECT_EQ(g_texts[0].size(), 511u);
  EXPECT_EQ(g_texts[1], std::string(255, 'x'));
  // Both calls write R, so one lock silences both. Without it this cycle would bring the count to
  // 4.
  app.lock(app.b["R"].index) = 0x01;
  app.cycle();
  EXPECT_EQ(g_texts.size(), 2u);
}

TEST_F(StfSystem, RaiseErrorSysInfoAndPublication) {
  RunApp app;
  app.b.var_bool("R");
  // The code is wider than 16 bits on purpose: the queued error carries 5, the low half of
  // 0x10005.
  app.b.var_dint("CODE", 0x10005);
  app.b.var_dint("ARG", 7);
  app.b.var_dint("VAL", -1);
  app.b.var_dint("SEL");
  app.b.var_dint("INFO");
  app.b.var_bool("IN");
  app.b.var_bool("PUB", true);
  // The three calls run in every cycle, so one program serves the whole test. The error queue is
  // examined only after the first cycle.
  app.program("P", StfLine(94, "R, CODE, ARG, VAL") + "\n" + StfLine(113, "INFO, SEL") + "\n" +
                       StfCall(156, "PUB, IN"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_FALSE(app.stopped());
  EXPECT_EQ(app.get("R"), 1);
  auto errs = app.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, 5);
  EXPECT_EQ(errs[0].argument, 7);
  EXPECT_EQ(errs[0].value, 0xFFFFFFFFu);
  // The flag works the other way round from the input: IN FALSE sets Q7ST_PUBLIC_ALT and answers
  // FALSE, IN TRUE clears it and answers TRUE.
  EXPECT_EQ(app.get("PUB"), 0);
  EXPECT_NE(app.st()->flags & Q7ST_PUBLIC_ALT, 0);
  app.set("IN", 1);
  app.cycle();
  EXPECT_EQ(app.get("PUB"), 1);
  EXPECT_EQ(app.st()->flags & Q7ST_PUBLIC_ALT, 0);

  struct Info { int32_t selector; int64_t want; };
  // These figures are written straight into the state and then read over many cycles, so the test
  // counts on a cycle leaving them alone.
  app.st()->period_us = 10500;
  app.st()->longest_period_us = 2999;
  app.st()->lock_count = 3;
  app.st()->run_seconds = 77;
  app.st()->last_period_us = 12345;
  app.st()->overruns = 4;
  app.st()->version = 0x0102;
  app.st()->build_stamp = 0x5EED5EED;
  app.st()->code_crc = 0xBEEF;
  app.st()->code_id = 0xC0DE1234;
  Q7Breakpoint bp[3] = {{1, 2, 1, 0}, {1, 4, 3, 0}, {1, 6, 2, 0}};
  std::memcpy(app.st()->breakpoints, bp, sizeof bp);
  // The periods come in pairs, microseconds and then whole milliseconds, cut and not rounded:
  // 10500 gives 10, 12345 gives 12 and 2999 gives 2. Selectors outside the list, such as -1 and
  // 21, answer 0.
  const Info infos[] = {{0, 10500}, {1, 10}, {2, 12345}, {3, 12}, {4, 2999}, {5, 2}, {7, 4},
                        {9, 0x0102}, {10, 0x5EED5EED}, {11, 0xBEEF}, {12, 0xC0DE1234},
                        {13, 0}, {14, 0}, {15, Q7DB_GetSize(app.db())},
                        {16, 77}, {17, 0}, {18, 0}, {19, 3}, {20, 2}, {21, 0}, {-1, 0}};
  for (const Info& i : infos) {
    SCOPED_TRACE(i.selector);
    app.set("SEL", uint32_t(i.selector));
    app.cycle();
    // Compared as 32-bit patterns, because 0xC0DE1234 does not fit a signed DINT and would
    // otherwise differ by its sign.
    EXPECT_EQ(uint32_t(app.get("INFO")), uint32_t(i.want));
  }
  // The cycle's own figures: the tick it runs on, and the cycles executed before it.
  app.set("SEL", 6);
  app.cycle();
  EXPECT_EQ(uint32_t(app.get("INFO")), app.tick());
  app.st()->cycle_count = 41;
  app.set("SEL", 8);
  app.cycle();
  EXPECT_EQ(app.get("INFO"), 41);
}

// The limits are the function's own and not those of the variables: 60 characters of vendor text
// arrive as 51, and ten words as eight. A smaller count is kept, so the second call passes three
// words.
TEST_F(StfSystem, DeviceIdentification) {
  RunApp app;
  app.b.var_bool("R");
  app.b.var_string("V", 80, std::string(60, 'v'));
  app.b.var_string("P", 20, "Q7-X");
  app.b.var_string("REV", 20, "");
  for (int i = 0; i < 10; ++i) app.b.var_uint("W" + std::to_string(i), uint16_t(100 + i));
  app.program("P1", StfLine(218, "R, V, P, REV, W0, 10") + "\n" + StfCall(218, "R, V, P, REV, W0, 3"));
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("R"), 1);
  ASSERT_EQ(g_ids.size(), 2u);
  EXPECT_EQ(g_ids[0].vendor, std::string(51, 'v'));
  EXPECT_EQ(g_ids[0].product, "Q7-X");
  EXPECT_EQ(g_ids[0].revision, "");
  EXPECT_EQ(g_ids[0].words, (std::vector<uint16_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(g_ids[1].words, (std::vector<uint16_t>{100, 101, 102}));
}

// K picks the table and N the column, both counted from 0: with K 0 and N 1, X gets 20. Each
// variable besides X shows one rule: S the cut to its capacity, FORCED the lock, SKIPPED the 0x80
// mark in an item's type.
TEST_F(StfSystem, ValueTables) {
  RunApp app;
  Q7Var x = app.b.var_dint("X", -1);
  Q7Var s = app.b.var_string("S", 2, "zz");
  Q7Var forced = app.b.var_dint("FORCED", 5);
  Q7Var skipped = app.b.var_int("SKIPPED", 9);
  app.b.var_bool("R");
  app.b.var_dint("K");
  app.b.var_dint("N", 1);
  app.program("P", StfCall(158, "R, K, N"));
  // One table of 3 columns; its items follow the offset list inside the same entry, so their
  // offsets are the table's own plus their place in it (learnt from a first build).
  auto table = [&](uint32_t at) {
    std::vector<uint8_t> t;
    const uint32_t items = 5;
    Put16(t, items);
    Put16(t, 3);
    std::vector<std::vector<uint8_t>> item(items);
    Put16(item[0], Q7BT_DINT); Put16(item[0], x.index); Put32(item[0], 0);
    for (uint32_t v : {10u, 20u, 30u}) Put32(item[0], v);
    Put16(item[1], Q7BT_STRING); Put16(item[1], s.index); Put32(item[1], 0);
    PutText(item[1], "a"); PutText(item[1], "bbb"); PutText(item[1], "c");
    Put16(item[2], Q7BT_DINT); Put16(item[2], forced.index); Put32(item[2], 0);
    for (uint32_t v : {1u, 2u, 3u}) Put32(item[2], v);
    Put16(item[3], 0x80 | Q7BT_INT); Put16(item[3], skipped.index); Put32(item[3], 0);
    for (uint16_t v : {1, 2, 3}) Put16(item[3], v);
    // A second item for X: if it were applied, X would end as 7 instead of the column's value.
    Put16(item[4], Q7BT_DINT); Put16(item[4], x.index); Put32(item[4], 8);  // raw: none here
    for (uint32_t v : {7u, 7u, 7u}) Put32(item[4], v);
    uint32_t off = at + 4 + 4 * items;
    for (auto& i : item) {
      Put32(t, off);
      off += uint32_t(i.size());
    }
    for (auto& i : item) t.insert(t.end(), i.begin(), i.end());
    return t;
  };
  // The first build only shows where the table lands. Its size does not depend on `at`, so the
  // second build puts it in the same place and the offsets fit.
  app.b.value_tables({table(0)});
  std::vector<uint8_t> first = app.b.build();
  const uint32_t sec = q7img::dir_word(first, Q7DW_VALUE_TABLES);
  app.b.value_tables({table(q7img::peek32(first, sec + 4))});
  ASSERT_EQ(app.start(), 0);
  app.lock(forced.index) = 0x04;
  app.cycle();
  EXPECT_EQ(app.get("R"), 1);
  EXPECT_EQ(app.get("X"), 20);
  EXPECT_EQ(app.str("S"), "bb");  // cut to the capacity
  EXPECT_EQ(app.get("FORCED"), 5);
  EXPECT_EQ(app.get("SKIPPED"), 9);
  // Column and table numbers outside the image's tables: FALSE, nothing written.
  struct Bad { int32_t k, n; };
  for (Bad b : {Bad{0, 3}, Bad{1, 0}, Bad{-1, 0}, Bad{0, -1}}) {
    app.set("K", uint32_t(b.k));
    app.set("N", uint32_t(b.n));
    // X is cleared before each refused call, so that any value written by mistake would show.
    app.set("X", 0);
    app.cycle();
    EXPECT_EQ(app.get("R"), 0);
    EXPECT_EQ(app.get("X"), 0);
  }
  app.set("K", 0);
  app.set("N", 2);
  app.cycle();
  EXPECT_EQ(app.get("X"), 30);
  EXPECT_EQ(app.str("S"), "c");
}

// Numbers outside the selected table and numbers without a text both empty R, and a failed
// selection keeps the table chosen before.
TEST_F(StfSystem, StringTables) {
  // Builds the first and last number, one offset per number, then the texts. Offsets count from
  // the table's start and 0 means no text: with three entries the texts begin at 8 + 12 = 20, so
  // "ten" is at 20 and "twelve" at 24. At least one text is needed, or the last number would fall
  // below the first.
  auto strtable = [](uint32_t first, std::vector<std::string> texts) {
    std::vector<uint8_t> t;
    Put32(t, first);
    Put32(t, first + uint32_t(texts.size()) - 1);
    uint32_t off = 8 + 4 * uint32_t(texts.size());
    std::vector<uint8_t> body;
    for (const std::string& s : texts) {
      if (s.empty()) {
        Put32(t, 0);
        continue;
      }
      Put32(t, off + uint32_t(body.size()));
      PutText(body, s);
    }
    t.insert(t.end(), body.begin(), body.end());
    return t;
  };
  RunApp app;
  app.b.var_string("R", 20, "old");
  app.b.var_dint("N", 10);
  app.b.var_dint("K", 2);
  app.b.var_bool("OK");
  app.b.string_tables({strtable(10, {"ten", "", "twelve"}), strtable(1, {"one"})});
  app.program("P", StfCall(176, "R, N"));
  // OK is both the request and the answer: the selection runs only while OK is TRUE, and a refusal
  // sets it to FALSE, which also ends the request.
  app.program("SEL", "JMPF OK, skip\n" + StfLine(175, "OK, K") + "\nskip:\nRET");
  ASSERT_EQ(app.start(), 0);
  struct Case { int32_t n; const char* want; };
  for (Case c : {Case{10, "ten"}, Case{11, ""}, Case{12, "twelve"}, Case{9, ""}, Case{13, ""},
                 Case{-1, ""}}) {
    SCOPED_TRACE(c.n);
    app.set("N", uint32_t(c.n));
    app.cycle();
    EXPECT_EQ(app.str("R"), c.want);
  }
  app.set("OK", 1);  // select table 2
  app.set("N", 1);
  // Two cycles, so that P reads at least once after the selection, whichever program runs first.
  app.cycle();
  app.cycle();
  EXPECT_EQ(app.get("OK"), 1);
  EXPECT_EQ(app.str("R"), "one");
  // N is still 1, a number only table 2 has; falling back to table 1 would give an empty R.
  app.set("K", 3);  // no table 3: FALSE, the selection stays
  app.set("OK", 1);
  app.cycle();
  app.cycle();
  EXPECT_EQ(app.get("OK"), 0);
  EXPECT_EQ(app.str("R"), "one");
}

TEST_F(StfSystem, TimeProfiles) {
  // Builds the point count and then a time and the bit pattern of a REAL for each point. Times
  // must be given in rising order; equal ones make a step.
  auto profile = [](std::vector<std::pair<uint32_t, float>> points) {
    std::vector<uint8_t> p;
    Put32(p, uint32_t(points.size()));
    for (auto [t, v] : points) {
      Put32(p, t);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      Put32(p, bits);
    }
    return p;
  };
  RunApp app;
  app.b.var_real("R", 99.0f);
  app.b.var_dint("K", 1);
  app.b.var_time("T");
  // Profile 1 is a ramp, so time 250 of 1000 gives 2.5, and past its end the last value 10 holds.
  // Profile 2 has a single point and answers 0, not its 3. Profile 3 jumps at 100, where the later
  // point wins: 8, not 5.
  app.b.profiles({profile({{0, 0.0f}, {1000, 10.0f}}), profile({{0, 3.0f}}),
                  profile({{0, 0.0f}, {100, 5.0f}, {100, 8.0f}, {200, 8.0f}})});
  app.program("P", StfCall(177, "R, K, T"));
  ASSERT_EQ(app.start(), 0);
  struct Case { int32_t k; uint32_t t; float want; };
  for (Case c : {Case{1, 250, 2.5f}, Case{1, 5000, 10.0f}, Case{1, 0, 0.0f}, Case{2, 0, 0.0f},
                 Case{3, 100, 8.0f}, Case{3, 150, 8.0f}, Case{3, 50, 2.5f}, Case{4, 10, 0.0f},
                 Case{0, 10, 0.0f}}) {
    SCOPED_TRACE(testing::Message() << c.k << " " << c.t);
    // Profiles count from 1; 0 and 4 lie outside the three and answer 0.
    app.set("K", uint32_t(c.k));
    app.set("T", c.t);
    app.cycle();
    EXPECT_EQ(app.real("R"), c.want);
  }
  uint32_t duration = 0;
  // The duration is the time of the last point, 200 here. The single-point profile is not found at
  // all, which agrees with the 0 it gave above.
  const uint8_t* p = Q7Stf_FindProfile(app.db(), 3, &duration);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(duration, 200u);
  EXPECT_EQ(Q7Stf_FindProfile(app.db(), 2, &duration), nullptr);
}

}  // namespace

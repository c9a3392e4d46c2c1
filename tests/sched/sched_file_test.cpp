// The schedule file: what a good file gives the channel tables, every way a file is refused
// (with the line and the reason), what is not an error, and the installed file as the
// redundancy stream reads and installs it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "platform/sched.h"
#include "tests/lifecycle/life_support.h"
#include "tests/sched/sched_file_builder.h"

namespace {

using schedtest::SchedFile;

// The Monday example: channel 1, period 0, weekday list 1 on Monday, table 1 slot 1 from 8:00
// to 17:30 with TRUE, 100, 2.5.
SchedFile MondayFile() {
  SchedFile f;
  f.Channel(1).Defaults(1, false, -1, "-1.5").Period0(1).Weekdays(1, 0, 1, 0x02, 1);
  f.Slot(1, 0, 1, 1, 8, 0, 17, 30, true, 100, "2.5");
  return f;
}

int Parse(const std::string& text, SchedTable* table, SchedError* error) {
  // The reader is given the text's own bytes, not a copy, so the text has to live until
  // sched_parse returns. A temporary passed by the caller does.
  SchedReader r{nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0, 0};
  return sched_parse(&r, table, error);
}

// Shared by the tests here, so it may still hold an earlier file's values. The tests read it only
// after a parse that returned 0.
SchedTable g_table;

// n fields of "0" as one text.
std::string Zeros(int n) {
  std::string s = "0";
  for (int i = 1; i < n; ++i) s += ",0";
  return s;
}

TEST(SchedFile, AGoodFileFillsTheChannelTables) {
  SchedFile f = MondayFile();
  // The year 1999 in both dates makes a period yearly. Its end may then be the smaller number: 1
  // November to 31 March runs over the new year.
  f.Channel(7).Defaults(7, true, 5, "1e2").Period(7, 2, {1999, 11, 1}, {1999, 3, 31});
  f.Special(7, 2, 3, {2005, 12, 24}, 4);  // any year in a yearly period
  f.Special(7, 2, 4, {2026, 13, 1}, 1);   // no such month: not in use, no error
  f.Special(7, 2, 5, {2026, 1, 1}, 6);    // no such table: not in use
  SchedError e{};
  ASSERT_EQ(Parse(f.Text(), &g_table, &e), 0) << e.line << ": " << e.text;
  const SchedTable& t = g_table;
  EXPECT_EQ(t.enable[0], 1);
  EXPECT_EQ(t.enable[1], 0);
  // The highest enabled channel as its number, 7, while the arrays count channels from 0 and hold
  // it at index 6.
  EXPECT_EQ(t.highest, 7);
  const SchedChannel& c1 = t.channel[0];
  EXPECT_EQ(c1.period_enable[0], 1);
  EXPECT_EQ(c1.default_dint, -1);
  EXPECT_FLOAT_EQ(c1.default_real, -1.5f);
  EXPECT_EQ(c1.period[0].list_enable[0], 1);
  EXPECT_EQ(c1.period[0].weekday[0][1], 1);
  EXPECT_EQ(c1.period[0].weekday[0][2], 0);
  // Tables are stored from 0: table 1 in the file becomes 0 here, and table 4 of the special date
  // below becomes 3.
  EXPECT_EQ(c1.period[0].list_table[0], 0);
  const SchedSlot& s = c1.period[0].slot[0][0];
  // Times are stored as hour * 100 + minute, so 17:30 becomes 1730.
  EXPECT_EQ(s.start, 800);
  EXPECT_EQ(s.end, 1730);
  EXPECT_EQ(s.out_bool, 1);
  EXPECT_EQ(s.out_dint, 100);
  EXPECT_FLOAT_EQ(s.out_real, 2.5f);
  // Slot 2 was never filled and its enable field is 0, so both its times hold the unused mark.
  EXPECT_EQ(c1.period[0].slot[0][1].start, SCHED_SLOT_UNUSED);
  EXPECT_EQ(c1.period[0].slot[0][1].end, SCHED_SLOT_UNUSED);

  const SchedChannel& c7 = t.channel[6];
  EXPECT_EQ(c7.default_dint, 5);
  EXPECT_FLOAT_EQ(c7.default_real, 100.0f);
  // Periods keep their own number as index, since period 0 exists. Channels, lists, tables and
  // slots are shifted down by one.
  const SchedPeriod& p = c7.period[2];
  EXPECT_EQ(p.yearly, 1);
  EXPECT_EQ(p.start, 19991101u);
  EXPECT_EQ(p.end, 19990331u);
  // The remainder drops the year and keeps 12 * 100 + 24 = 1224, so the test does not fix which
  // year is stored for a yearly period.
  EXPECT_EQ(p.special[2] % 10000, 1224u);
  EXPECT_EQ(p.special_table[2], 3);
  EXPECT_EQ(p.special[3], 0u);
  EXPECT_EQ(p.special[4], 0u);
}

TEST(SchedFile, NumbersAreReadAsTheFormatReadsThem) {
  struct Case {
    const char* dint;
    const char* real;
    bool good;
    int32_t d;
    float r;
  } cases[] = {
      {"+7", "+.5", true, 7, 0.5f},
      {"12.9", "1.", true, 12, 1.0f},        // leading digits; a trailing point
      {"-2147483648", "-3e2", true, INT32_MIN, -300.0f},
      {"2147483648", "0", false, 0, 0},     // beyond 32 bits
      {"99999999999999", "0", false, 0, 0},
      {"0", "1e39", false, 0, 0},            // beyond the REAL range
      {"0", "1e-50", true, 0, 0.0f},         // too small: 0
      {"", "0", false, 0, 0},                // an empty field is no number
      {"-", "0", false, 0, 0},
      {"E5", "0", false, 0, 0},
      {"0", "--1", false, 0, 0},
      {"0", ".", false, 0, 0},
  };
  for (const Case& c : cases) {
    SchedFile f = MondayFile();
    // Fields 7 and 8 of line A are the channel's default DINT and REAL. Both are replaced in a
    // fresh file, so a row fails only through its own two texts.
    f.SetField(SchedFile::LineA(1), 7, c.dint).SetField(SchedFile::LineA(1), 8, c.real);
    SchedError e{};
    int rc = Parse(f.Text(), &g_table, &e);
    ASSERT_EQ(rc == 0, c.good) << c.dint << " / " << c.real << ": " << e.text;
    if (!c.good) {
      EXPECT_EQ(e.line, uint32_t(SchedFile::LineA(1))) << c.dint << " / " << c.real;
      // The d and r of a refused row are placeholders and are not compared.
      continue;
    }
    EXPECT_EQ(g_table.channel[0].default_dint, c.d) << c.dint;
    EXPECT_FLOAT_EQ(g_table.channel[0].default_real, c.r) << c.real;
  }
}

// Each case damages a good file; the whole file is refused on the line given, with a reason
// that names what is wrong.
TEST(SchedFile, ABadFileIsRefusedWithItsLineAndReason) {
  const int a = SchedFile::LineA(1);
  const int slots = SchedFile::LineTable(1, 0, 1);
  const std::string good = MondayFile().Text();
  auto line_start = [&](int line) {
    size_t at = 0;
    for (int i = 1; i < line; ++i) at = good.find("\r\n", at) + 2;
    return at;
  };
  struct Case {
    const char* name;
    // Called in the loop below, so each damaged file is built when its case runs. The lambdas hold
    // references to the locals above, which outlive the loop.
    std::function<std::string()> text;
    // The line expected in the error, counted from 1. An empty file has no line to name and gives
    // 0.
    int line;
    // A piece of the error text, searched for within it, so the wording around it is free to
    // change.
    const char* reason;
  } cases[] = {
      {"a letter", [&] { return MondayFile().SetField(a, 7, "1x").Text(); }, a, "character"},
      {"a blank", [&] { return MondayFile().SetField(a, 7, " 1").Text(); }, a, "character"},
      {"an LF alone", [&] { std::string t = good; t.erase(line_start(40) - 2, 1); return t; },
       39, "LF without CR"},
      {"a CR alone", [&] { std::string t = good; t.erase(line_start(40) - 1, 1); return t; },
       39, "CR not followed by LF"},
      {"no CR LF at the end", [&] { return good.substr(0, good.size() - 2); }, 562, "CR LF"},
      {"a short file", [&] { return good.substr(0, line_start(300)); }, 300, "ends after 299"},
      {"an empty file", [&] { return std::string(); }, 0, "empty"},
      {"a line of 2399", [&] { return MondayFile().Title(std::string(2399, 'x')).Text(); }, 1,
       "longer than 2398"},
      {"a field of 16", [&] { return MondayFile().SetField(2, 1, "0000000000000001").Text(); },
       2, "longer than 15"},
      {"281 fields", [&] { return MondayFile().SetField(slots, 120, Zeros(162)).Text(); }, slots,
       "more than 280"},
      {"a field too few", [&] { return MondayFile().SetLine(a, "0,0,0,0,0,0,0").Text(); }, a,
       "7 fields where 8"},
      {"a flag of 2", [&] { return MondayFile().SetField(2, 3, "2").Text(); }, 2, "0 or 1"},
      {"a slot ending as it starts",
       [&] { return MondayFile().Slot(1, 0, 1, 2, 9, 0, 9, 0, true, 1, "1").Text(); }, slots,
       "ends no later"},
      {"a start minute of 60",
       [&] { return MondayFile().Slot(1, 0, 1, 2, 9, 60, 10, 0, true, 1, "1").Text(); }, slots,
       "start minute"},
      {"an end hour of 25",
       [&] { return MondayFile().Slot(1, 0, 1, 2, 9, 0, 25, 0, true, 1, "1").Text(); }, slots,
       "end hour"},
      {"a month of 13",
       [&] { return MondayFile().Period(1, 1, {2026, 13, 1}, {2026, 12, 31}).Text(); },
       SchedFile::LineC(1, 1), "start month"},
      {"a start year of 2012",
       [&] { return MondayFile().Period(1, 1, {2012, 1, 1}, {2026, 12, 31}).Text(); },
       SchedFile::LineC(1, 1), "start year"},
      {"an end before the start",
       [&] { return MondayFile().Period(1, 3, {2026, 6, 1}, {2026, 6, 1}).Text(); },
       SchedFile::LineC(1, 3), "not later"},
      {"an end year of 1999 alone",
       [&] { return MondayFile().Period(1, 4, {2026, 6, 1}, {1999, 6, 30}).Text(); },
       SchedFile::LineC(1, 4), "end year"},
      {"a weekday table of 6, disabled channel",
       [&] { return MondayFile().Weekdays(9, 3, 2, 0x7F, 6).Text(); },
       SchedFile::LineWeekdays(9, 3, 2), "table"},
      {"a special date's empty field, disabled channel",
       [&] { return MondayFile().Special(10, 0, 2, {2026, 1, 1}, 1)
                 .SetField(SchedFile::LineSpecials(10, 0), 9, "").Text(); },
       SchedFile::LineSpecials(10, 0), "field 9"},
  };
  for (const Case& c : cases) {
    SchedError e{};
    EXPECT_EQ(Parse(c.text(), &g_table, &e), 1) << c.name;
    EXPECT_EQ(e.line, uint32_t(c.line)) << c.name << ": " << e.text;
    EXPECT_NE(std::string(e.text).find(c.reason), std::string::npos) << c.name << ": " << e.text;
  }
}

// Only the enabled channel's enabled periods have their dates and slots checked; the field
// counts and the lexical rules hold everywhere, and lines after the last are not read.
TEST(SchedFile, WhatIsNotCheckedIsNoError) {
  SchedFile f = MondayFile();
  f.SetField(SchedFile::LineC(1, 2), 2, "13");                  // period 2 disabled
  // Slot fills in the slot but does not enable the channel or the period, so the equal start and
  // end go unchecked.
  f.Slot(2, 0, 1, 1, 9, 0, 9, 0, true, 1, "1");                 // channel 2 disabled
  f.SetField(SchedFile::LineTable(1, 1, 3), 2, "99");           // period 1 disabled
  // These are the table, year, month and day of special date 1, whose enable in field 1 stays 0.
  // The refused case with an empty field 9 differs in that its special date 2, fields 6 to 10, is
  // enabled.
  for (int k = 2; k <= 5; ++k) f.SetField(SchedFile::LineSpecials(1, 0), k, "");  // not in use
  // The longest line allowed; one character more is refused in the test above.
  f.Title(std::string(2398, '#'));
  SchedError e{};
  EXPECT_EQ(Parse(f.Text() + "garbage without an end", &g_table, &e), 0) << e.line << ": "
                                                                           << e.text;
}

class InstalledFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host_fleet_open(), 0); }
  void TearDown() override { host_fleet_close(); }
  int16_t Register8215() {
    // Starts at a value no test expects, so a read that leaves it untouched cannot pass for 0 or
    // 1.
    int16_t v = -1;
    UserShare_Get_Short(SCHED_RELOAD_REGISTER, &v);
    return v;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the folder outlasts the
  // open fleet memory.
  TempRoot root_;
};

TEST_F(InstalledFile, TheRedundancyStreamReadsAndInstallsIt) {
  // A line of n one-digit fields takes 2n + 1 bytes with its CR LF, which makes the whole file
  // about 89,000 bytes, well within this buffer.
  uint8_t buffer[200000];
  uint32_t size = 0;
  EXPECT_EQ(sched_read_installed_file(buffer, sizeof buffer, &size), 0);  // none yet

  std::vector<uint8_t> good = MondayFile().Bytes();
  // Cleared first, so the 1 read below can only come from the install.
  UserShare_Set_Short(SCHED_RELOAD_REGISTER, 0);
  SchedError e{};
  ASSERT_EQ(sched_install_file(good.data(), uint32_t(good.size()), &e), 0) << e.text;
  EXPECT_EQ(root_.read(kSchedInstalledFile), good);
  EXPECT_EQ(Register8215(), 1);
  ASSERT_EQ(sched_read_installed_file(buffer, sizeof buffer, &size), 1);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), good);
  // A buffer one byte too small gives 0, the same answer as no file, and not a shortened copy.
  EXPECT_EQ(sched_read_installed_file(buffer, uint32_t(good.size() - 1), &size), 0);

  // A bad file is refused and changes nothing.
  UserShare_Set_Short(SCHED_RELOAD_REGISTER, 0);
  std::vector<uint8_t> bad = MondayFile().SetField(2, 1, "x").Bytes();
  EXPECT_EQ(sched_install_file(bad.data(), uint32_t(bad.size()), &e), 1);
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(root_.read(kSchedInstalledFile), good);
  // It was set back to 0 after the good install, so a refused file that still announced itself
  // would show here.
  EXPECT_EQ(Register8215(), 0);
}

}  // namespace

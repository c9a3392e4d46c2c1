/*
 * Keeps the schedule file as text fields, one vector per line, and joins them only when the text
 * or bytes are asked for. The constructor lays the lines down in order and the line functions
 * compute positions from the same counts, so a change to one must be matched in the other. The
 * calls that fill channels, periods, lists and slots go through SetField, and a later call
 * overwrites an earlier one. No value or index is checked: a test may write any bad value, but the
 * line and field it names must exist.
 */
#include "tests/sched/sched_file_builder.h"

namespace schedtest {

namespace {

std::vector<std::string> Zeros(int n) { return std::vector<std::string>(size_t(n), "0"); }

std::string Join(const std::vector<std::string>& fields) {
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) s += (i ? "," : "") + fields[i];
  return s;
}

}  // namespace

// Two lines precede channel 1 and each channel takes 56, so channel 10 starts at 3 + 56 * 9 = 507
// and ends at 562.
int SchedFile::LineA(int channel) { return 3 + 56 * (channel - 1); }
int SchedFile::LineC(int channel, int period) { return LineA(channel) + 1 + period; }
// Line A, line B and C1..C4 come first, then ten lines for each period 0 to 4.
int SchedFile::LineLists(int channel, int period) { return LineA(channel) + 6 + 10 * period; }
int SchedFile::LineWeekdays(int channel, int period, int list) {
  return LineLists(channel, period) + list;
}
int SchedFile::LineSpecials(int channel, int period) { return LineLists(channel, period) + 4; }
int SchedFile::LineTable(int channel, int period, int table) {
  return LineLists(channel, period) + 4 + table;
}

SchedFile::SchedFile() {
  lines_.push_back({"schedule for the tests"});
  lines_.push_back(Zeros(10));
  for (int c = 1; c <= 10; ++c) {
    lines_.push_back(Zeros(8));                  // A
    for (int i = 0; i < 5; ++i) lines_.push_back(Zeros(6));  // B, C1..C4
    for (int p = 0; p < 5; ++p) {
      lines_.push_back(Zeros(4));
      // Field 8 is a table number from 1 to 5, so it starts at 1, not 0.
      for (int l = 0; l < 3; ++l) lines_.push_back({"0", "0", "0", "0", "0", "0", "0", "1"});
      lines_.push_back(Zeros(250));
      for (int t = 0; t < 5; ++t) lines_.push_back(Zeros(120));
    }
  }
}

SchedFile& SchedFile::Title(const std::string& text) {
  lines_[0] = {text};
  return *this;
}

SchedFile& SchedFile::Channel(int channel, bool on) { return SetField(2, channel, on ? "1" : "0"); }

SchedFile& SchedFile::Defaults(int channel, bool b, int32_t d, const std::string& r) {
  SetField(LineA(channel), 6, b ? "1" : "0");
  SetField(LineA(channel), 7, std::to_string(d));
  return SetField(LineA(channel), 8, r);
}

SchedFile& SchedFile::Period0(int channel) { return SetField(LineA(channel), 1, "1"); }

SchedFile& SchedFile::Period(int channel, int period, Date start, Date end) {
  SetField(LineA(channel), period + 1, "1");
  const int line = LineC(channel, period);
  const int v[6] = {start.year, start.month, start.day, end.year, end.month, end.day};
  for (int k = 0; k < 6; ++k) SetField(line, k + 1, std::to_string(v[k]));
  return *this;
}

SchedFile& SchedFile::Weekdays(int channel, int period, int list, uint8_t days, int table) {
  SetField(LineLists(channel, period), list, "1");
  const int line = LineWeekdays(channel, period, list);
  // Mask 0x02 puts a 1 in field 2 only.
  for (int d = 0; d < 7; ++d) SetField(line, d + 1, (days >> d) & 1 ? "1" : "0");
  return SetField(line, 8, std::to_string(table));
}

SchedFile& SchedFile::Special(int channel, int period, int index, Date date, int table) {
  SetField(LineLists(channel, period), 4, "1");
  const int line = LineSpecials(channel, period), f = 5 * (index - 1);
  const int v[5] = {1, table, date.year, date.month, date.day};
  for (int k = 0; k < 5; ++k) SetField(line, f + k + 1, std::to_string(v[k]));
  return *this;
}

SchedFile& SchedFile::Slot(int channel, int period, int table, int slot, int sh, int sm, int eh,
                           int em, bool b, int32_t d, const std::string& r) {
  // Slot 2 gives f = 8 and fills fields 9 to 16.
  const int line = LineTable(channel, period, table), f = 8 * (slot - 1);
  const std::string v[8] = {"1", std::to_string(sh), std::to_string(sm), std::to_string(eh),
                            std::to_string(em), b ? "1" : "0", std::to_string(d), r};
  for (int k = 0; k < 8; ++k) SetField(line, f + k + 1, v[k]);
  return *this;
}

SchedFile& SchedFile::SetLine(int line, const std::string& text) {
  // The text becomes a single field even if it holds commas, so a later SetField on this line can
  // reach only field 1.
  lines_[size_t(line - 1)] = {text};
  return *this;
}

SchedFile& SchedFile::SetField(int line, int field, const std::string& text) {
  lines_[size_t(line - 1)][size_t(field - 1)] = text;
  return *this;
}

std::string SchedFile::Text() const {
  std::string s;
  for (const auto& fields : lines_) s += Join(fields) + "\r\n";
  return s;
}

std::vector<uint8_t> SchedFile::Bytes() const {
  std::string s = Text();
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace schedtest

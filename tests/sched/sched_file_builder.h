// Schedule files for the tests, written line by line from the file's layout: 562 CR LF lines,
// a title, the channel enables, then 56 lines per channel. A new builder is a valid file with
// every channel disabled; each call enables and fills what it names. Any line or field can be
// replaced afterwards to damage the file on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace schedtest {

struct Date {
  int year, month, day;
};

class SchedFile {
 public:
  SchedFile();

  // Line numbers (1-based) of a channel's (1..10) lines.
  static int LineA(int channel);
  static int LineC(int channel, int period);            // periods 1..4
  static int LineLists(int channel, int period);        // P1: the four list enables
  static int LineWeekdays(int channel, int period, int list);  // lists 1..3
  static int LineSpecials(int channel, int period);
  static int LineTable(int channel, int period, int table);    // tables 1..5

  SchedFile& Title(const std::string& text);
  SchedFile& Channel(int channel, bool on = true);
  SchedFile& Defaults(int channel, bool b, int32_t d, const std::string& r);
  // Period 0 (no dates) or a period 1..4 with its date range.
  SchedFile& Period0(int channel);
  SchedFile& Period(int channel, int period, Date start, Date end);
  // A weekday list 1..3: days as a mask (bit 0 Sunday .. bit 6 Saturday) and its table 1..5.
  SchedFile& Weekdays(int channel, int period, int list, uint8_t days, int table);
  // A special date 1..50 of a period, looked up in table 1..5 (enables the special list).
  SchedFile& Special(int channel, int period, int index, Date date, int table);
  // Slot 1..15 of a table from start to end (hour, minute), with its outputs.
  SchedFile& Slot(int channel, int period, int table, int slot, int sh, int sm, int eh, int em,
                  bool b, int32_t d, const std::string& r);

  // Replaces a whole line (without its CR LF), or field k (1-based) of a field line.
  SchedFile& SetLine(int line, const std::string& text);
  SchedFile& SetField(int line, int field, const std::string& text);

  std::string Text() const;  // every line with CR LF
  std::vector<uint8_t> Bytes() const;

 private:
  std::vector<std::vector<std::string>> lines_;  // fields per line; line 1 holds the title
};

}  // namespace schedtest

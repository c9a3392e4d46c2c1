// Seeds of the schedule targets: good (and a few bad) schedule files as tests/sched/ builds
// them, and scripts (fuzz/q7_fuzz_net.h) that speak to the schedule service as the schedule
// tool of tests/sched/ does.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"
#include "tests/sched/sched_file_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using schedtest::SchedFile;

bool Write(const std::string& dir, const std::string& name, const Bytes& b) {
  return q7fuzz::SaveSeed(dir, name, b);
}

// The Monday file of the tests: channel 1, period 0, weekday list 1 on Monday, table 1 slot 1
// from 8:00 to 17:30.
SchedFile MondayFile() {
  SchedFile f;
  f.Channel(1).Defaults(1, false, -1, "-1.5").Period0(1).Weekdays(1, 0, 1, 0x02, 1);
  f.Slot(1, 0, 1, 1, 8, 0, 17, 30, true, 100, "2.5");
  return f;
}

// Every channel on, every period with a range (two yearly), lists, special dates and slots
// in each, so that every check of an enabled channel is reached.
SchedFile FullFile() {
  SchedFile f;
  for (int c = 1; c <= 10; ++c) {
    f.Channel(c).Defaults(c, c & 1, -c, "1e2").Period0(c);
    f.Period(c, 1, {2026, 1, 1}, {2026, 12, 31}).Period(c, 2, {2026, 6, 1}, {2026, 8, 31});
    f.Period(c, 3, {1999, 11, 1}, {1999, 3, 31}).Period(c, 4, {1999, 7, 1}, {2030, 7, 31});
    for (int p = 0; p < 5; ++p) {
      for (int l = 1; l <= 3; ++l) f.Weekdays(c, p, l, uint8_t(0x7F >> l), l + 1);
      f.Special(c, p, 1, {2026, 12, 24}, 5).Special(c, p, 2, {2005, 2, 29}, 4);
      for (int t = 1; t <= 5; ++t) {
        f.Slot(c, p, t, 1, 0, 0, 24, 0, true, 7, "+.5");
        f.Slot(c, p, t, 15, 8, 0, 17, 30, false, -2147483647, "-3.25E-2");
      }
    }
  }
  return f.Title("trelvane schedule");
}

void FileSeeds(const std::string& dir) {
  Write(dir, "empty_channels.txt", SchedFile().Bytes());
  Write(dir, "monday.txt", MondayFile().Bytes());
  SchedFile seven = MondayFile();
  seven.Channel(7).Defaults(7, true, 5, "1e2").Period(7, 2, {1999, 11, 1}, {1999, 3, 31});
  seven.Special(7, 2, 3, {2005, 12, 24}, 4).Special(7, 2, 4, {2026, 13, 1}, 1);
  Write(dir, "yearly_specials.txt", seven.Bytes());
  Write(dir, "full.txt", FullFile().Bytes());
  // Refused: an LF alone, a slot that ends as it starts.
  std::string lf = MondayFile().Text();
  lf.erase(lf.find("\r\n", 200), 1);
  Write(dir, "lf_alone.txt", Bytes(lf.begin(), lf.end()));
  Write(dir, "slot_empty.txt", MondayFile().Slot(1, 0, 1, 2, 9, 0, 9, 0, true, 1, "1").Bytes());
}

// ---- schedule service ----------------------------------------------------------------------
// Head: handshake value, start tick, installed file; steps: operation, tool, operands
// (q7_sched_fuzz.cpp).

using q7fuzz::ScriptWriter;

constexpr uint32_t kKey = 0x13579BDF;

ScriptWriter Head(uint8_t installed) {
  ScriptWriter w;
  w.dword(kKey).dword(500000).byte(installed);
  return w;
}
// A connection, and the second after which the service's next accept takes it.
void Connect(ScriptWriter& w, uint8_t tool = 0) { w.byte(0).byte(tool).byte(7).byte(0).word(1000); }
void Request(ScriptWriter& w, int32_t value, bool good = true, uint8_t tool = 0) {
  w.byte(2).byte(tool).dword(uint32_t(value)).byte(good ? 0 : 1);
}
void FileBytes(ScriptWriter& w, const Bytes& b) { w.byte(3).byte(0).piece(b); }
void GoodFileBytes(ScriptWriter& w, uint32_t from = 0, uint32_t n = 0) {
  w.byte(4).byte(0).dword(from).dword(n);
}
void List(ScriptWriter& w, bool good = true) { w.byte(5).byte(0).byte(good ? 0 : 1); }
void Raw(ScriptWriter& w, const Bytes& b, uint8_t tool = 0) { w.byte(1).byte(tool).piece(b); }
void Time(ScriptWriter& w, uint16_t ms) { w.byte(7).byte(0).word(ms); }
void Close(ScriptWriter& w, uint8_t tool = 0) { w.byte(8).byte(tool); }
void ClockSet(ScriptWriter& w, uint32_t date, uint32_t time, bool good = true) {
  w.byte(6).byte(0).dword(date).dword(time).byte(good ? 0 : 1);
}

bool Save(const std::string& dir, const std::string& name, const ScriptWriter& w) {
  return Write(dir, name, w.bytes());
}

// The sessions of tests/sched/sched_service_test.cpp.
void ServiceSeeds(const std::string& dir) {
  {  // the good file uploaded whole, then in two cuts across a block
    ScriptWriter w = Head(0);
    Connect(w);
    Request(w, int32_t(MondayFile().Bytes().size()));
    GoodFileBytes(w);
    List(w);
    Time(w, 1000);
    Connect(w, 1);
    Request(w, int32_t(MondayFile().Bytes().size()), true, 1);
    w.byte(4).byte(1).dword(0).dword(2999);
    w.byte(4).byte(1).dword(2999).dword(0);
    w.byte(5).byte(1).byte(0);
    Save(dir, "upload_good_file", w);
  }
  {  // small uploads: 1 byte, 2500 bytes, a list that differs, one that breaks the format
    ScriptWriter w = Head(0);
    Connect(w);
    Request(w, 1);
    FileBytes(w, {'x'});
    List(w);
    Time(w, 1000);
    Connect(w);
    Request(w, 2500);
    FileBytes(w, Bytes(2000, '0'));
    FileBytes(w, Bytes(500, ','));
    List(w, false);
    Close(w);
    Save(dir, "upload_small", w);
  }
  {  // download of the installed file, then of none
    ScriptWriter w = Head(1);
    Connect(w);
    Request(w, 0);
    Close(w);
    Time(w, 1000);
    Connect(w);
    Request(w, 0, false);
    Save(dir, "download_good_file", w);
  }
  {
    ScriptWriter w = Head(2);
    w.piece(Bytes(4001, '7'));
    Connect(w);
    Request(w, 0);
    Save(dir, "download_two_blocks", w);
  }
  {  // clock read and set on one connection, a no-operation, the refused ones
    ScriptWriter w = Head(0);
    Connect(w);
    Request(w, -1);
    Raw(w, {0x34, 0x12});
    Request(w, -2);
    ClockSet(w, 20261214, 100509);
    Request(w, -3);
    Request(w, -2);
    ClockSet(w, 20261314, 250000);
    Time(w, 1000);
    Connect(w);
    Request(w, -1, false);
    Close(w);
    Time(w, 1000);
    Connect(w);
    Request(w, -2);
    ClockSet(w, 20261214, 100509, false);
    Save(dir, "clock", w);
  }
  {  // two tools at once, an idle session closed after 30 s, a stop in a session
    ScriptWriter w = Head(0);
    Connect(w);
    Connect(w, 1);
    Time(w, 30000);
    Time(w, 1001);
    Request(w, -1, true, 1);
    Connect(w);
    w.byte(9).byte(0);
    Time(w, 1000);
    Request(w, 5000, true, 1);
    Raw(w, Bytes(100, 'a'), 1);
    Save(dir, "idle_and_stop", w);
  }
}

}  // namespace

// Writes <folder>/schedfile (schedule files) and <folder>/sched (service scripts).
void SchedSeeds(const std::string& folder) {
  FileSeeds(folder + "/schedfile");
  ServiceSeeds(folder + "/sched");
}

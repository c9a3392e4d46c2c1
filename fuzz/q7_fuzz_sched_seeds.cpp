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
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(b.data(), 1, b.size(), f) == b.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "seed %s not written\n", path.c_str());
  return ok;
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

}  // namespace

// Writes <folder>/schedfile (schedule files).
void SchedSeeds(const std::string& folder) {
  FileSeeds(folder + "/schedfile");
}

// The CSV logger: rows read back by Python's csv module, values holding the separator,
// quotes and line breaks, every value type, the errors, and a full disk that loses no row.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/ce_files.h"
#include "tests/host/host_test_root.h"
#include "tests/stdlib_fb/fb_rig.h"
#include "tests/support/file_size_limit.h"

namespace {

constexpr uint8_t B = Q7BT_BOOL, D = Q7BT_DINT;

struct Item {
  uint16_t type;
  uint16_t index;
  uint32_t raw = 0;
};

void put16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
void put32(std::vector<uint8_t>& v, uint32_t x) { put16(v, uint16_t(x)), put16(v, uint16_t(x >> 16)); }

// The logging-list section for lists placed right behind it, at image offset `at`.
std::vector<uint8_t> log_section(uint32_t at, const std::vector<std::vector<Item>>& lists) {
  std::vector<uint8_t> s;
  put16(s, 0);
  put16(s, uint16_t(lists.size()));
  uint32_t next = at + 4 + 4 * uint32_t(lists.size());
  for (const auto& l : lists) put32(s, next), next += 8 + 8 * uint32_t(l.size());
  for (const auto& l : lists) {
    put16(s, uint16_t(l.size()));
    put16(s, 0), put32(s, 0);
    for (const Item& i : l) put16(s, i.type), put16(s, i.index), put32(s, i.raw);
  }
  return s;
}

// Adds the section where it lands: a first build with the same bytes tells its offset.
void add_lists(Q7ImageBuilder& b, const std::vector<std::vector<Item>>& lists) {
  Q7ImageBuilder probe = b;
  probe.log_lists(log_section(0, lists));
  uint32_t at = q7img::dir_word(probe.build(), Q7DW_LOG_LISTS);
  b.log_lists(log_section(at, lists));
}

// LOG, RESET, list number, file name | OK, error
std::vector<FbParam> params() {
  return {Scalar(B), Scalar(B), Scalar(D), Str(80), Scalar(B), Scalar(D)};
}

class FbCsvLog : public TempRoot {
 protected:
  void log(FbRig& rig, int32_t list) {
    rig.set(2, list);
    rig.set(0, 1);
    rig.run();
    rig.set(0, 0);
    rig.run();
  }
  // The file's rows as Python's csv module reads them, one line per field ("|" between
  // rows), the separator given.
  std::string python_rows(const std::string& relative, char sep) {
    std::string out_path = (root_ / "rows.txt").string();
    std::string script =
        "import csv,sys\n"
        "rows=list(csv.reader(open(sys.argv[1],newline=''),delimiter=sys.argv[2]))\n"
        "open(sys.argv[3],'w').write('|'.join(repr(r) for r in rows))\n";
    std::string script_path = (root_ / "rows.py").string();
    std::ofstream(script_path) << script;
    std::string cmd = "/usr/bin/python3 " + script_path + " " + (root_ / relative).string() +
                      " '" + std::string(1, sep) + "' " + out_path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FbCsvLog, RowsReadBackByAnIndependentReader) {
  Q7Var flag, neg, real, text, big, t, small, uns;
  FbRig rig("LOGFILECSV", params(), [&](Q7ImageBuilder& b) {
    flag = b.var_bool("LB", true);
    neg = b.var_dint("LD", -5);
    real = b.var_real("LR", 2.5f);
    text = b.var_string("LS", 40, "a;b \"q\"\r\nline");
    big = b.var_lint("LL", -9000000000LL);
    t = b.var_time("LT", 4000000000u);
    small = b.var_sint("LI", -7);
    uns = b.var_uint("LU", 65535);
    add_lists(b, {{{Q7T_BOOL, flag}, {Q7T_DINT, neg}, {Q7T_REAL, real}},
                  {{Q7T_STRING, text}, {Q7T_LINT, big}, {Q7T_TIME, t}, {Q7T_SINT, small},
                   {Q7T_UINT, uns}}});
  });
  rig.st()->list_separator = ';';
  rig.st()->decimal_point = ',';
  rig.set_str(3, "\\Micro_SD\\log.csv");
  std::filesystem::create_directories(root_ / "Micro_SD");
  log(rig, 0);
  EXPECT_EQ(rig.get(4), 0);  // OK is TRUE only in the call that logged
  EXPECT_EQ(Read("Micro_SD/log.csv"), "\"1\";\"-5\";\"2,5\"\r\n");
  rig.set(2, 1);
  rig.set(0, 1);
  rig.run();
  EXPECT_EQ(rig.get(4), 1);
  EXPECT_EQ(rig.get(5), 0);
  rig.set(0, 0);
  rig.run();
  EXPECT_EQ(python_rows("Micro_SD/log.csv", ';'),
            "['1', '-5', '2,5']|['a;b \"q\"\\r\\nline', '-9000000000', '4000000000', '-7', "
            "'65535']");
  // RESET empties the file; the rising LOG in the same call is not handled.
  rig.set(1, 1);
  rig.set(0, 1);
  rig.run();
  EXPECT_EQ(rig.get(4), 1);
  EXPECT_EQ(Read("Micro_SD/log.csv"), "");
}

TEST_F(FbCsvLog, ErrorsAreReportedAndNothingIsWritten) {
  Q7Var v;
  FbRig rig("LOGFILECSV", params(), [&](Q7ImageBuilder& b) {
    v = b.var_dint("LD", 3);
    add_lists(b, {{{Q7T_DINT, v}}, {{Q7T_DINT, v}, {Q7T_ULINT, v}}, {{Q7T_DINT, 999}},
                  {{7, v}}});
  });
  rig.set_str(3, "\\log.csv");
  struct C {
    int32_t list;
    int32_t error;
  };
  for (C c : {C{-1, 4}, C{4, 4}, C{1, 5}, C{2, 5}, C{3, 5}}) {
    SCOPED_TRACE(c.list);
    log(rig, c.list);
    rig.set(0, 1);
    rig.run();
    EXPECT_EQ(rig.get(4), 0);
    EXPECT_EQ(rig.get(5), c.error);
    rig.set(0, 0);
    rig.run();
  }
  EXPECT_EQ(Read("log.csv"), "");  // a failed row leaves nothing behind
  // A file that cannot be opened, one outside ROOT, and the driver's own files (a RESET
  // would leave them empty).
  Write("q7.hot", "hot image");
  Write(Trelvane("q7.cod"), "stored application");
  for (const char* name : {"\\no_such_folder\\x.csv", "..\\..\\escape.csv", "\\Q7.HOT",
                           "\\System_Disk\\Trelvane\\q7.cod"}) {
    rig.set_str(3, name);
    rig.set(2, 0);
    rig.set(0, 1);
    rig.run();
    EXPECT_EQ(rig.get(5), 2) << name;
    rig.set(0, 0);
    rig.set(1, 1);
    rig.run();
    EXPECT_EQ(rig.get(4), 0) << name;
    EXPECT_EQ(rig.get(5), 1) << name;
    rig.set(1, 0);
    rig.run();
  }
  EXPECT_FALSE(std::filesystem::exists(root_.parent_path() / "escape.csv"));
  EXPECT_EQ(Read("q7.hot"), "hot image");
  EXPECT_EQ(Read(Trelvane("q7.cod")), "stored application");
  // Without a list section: error 3.
  FbRig none("LOGFILECSV", params());
  none.set_str(3, "\\log.csv");
  none.set(0, 1);
  none.run();
  EXPECT_EQ(none.get(5), 3);
}

TEST_F(FbCsvLog, FullDiskLosesNoEarlierRow) {
  Q7Var v;
  FbRig rig("LOGFILECSV", params(), [&](Q7ImageBuilder& b) {
    v = b.var_dint("LD", 0);
    add_lists(b, {{{Q7T_DINT, v}, {Q7T_DINT, v}}});
  });
  rig.set_str(3, "\\log.csv");
  for (int i = 1; i <= 3; ++i) {
    rig.app().set_dint(v, i);
    log(rig, 0);
  }
  auto log_fails = [&](int32_t value) {
    rig.app().set_dint(v, value);
    rig.set(0, 1);
    rig.run();
    EXPECT_EQ(rig.get(4), 0);
    EXPECT_EQ(rig.get(5), 5);
    rig.set(0, 0);
    rig.run();
  };
  host_fault_fail_writes_after(0);
  log_fails(4);
  log_fails(5);
  host_fault_clear();
  {
    // The row's one write only fills the stream's buffer: the full disk shows at the close.
    testfs::SizeLimit disk(Read("log.csv").size());
    ASSERT_TRUE(disk.ok());
    log_fails(6);
  }
  rig.app().set_dint(v, 7);
  log(rig, 0);
  EXPECT_EQ(python_rows("log.csv", ';'),
            "['1', '1']|['2', '2']|['3', '3']|['7', '7']");
}

}  // namespace

// The maker's table: names, order, sizes, the duplicate entry, the answers of plain
// functions, and the walks of the registry and the workstation's name listing.
#include <algorithm>
#include <map>
#include <set>

#include "comm/q7_req_items.h"
#include "shell/main/start_routes.h"
#include "tests/fblib/fb_fixture.h"

namespace {

// Pins down the block table as seen from three sides: the walk by index, the handlers' answers to
// size and class queries, and the listings built on top of it. The names collected here by
// fblib_first and fblib_next serve as the reference for the order checks and for the workstation's
// listing. The handlers are then called directly by index. The last test installs the table in the
// registry, and its name listing runs on a cursor that successive calls share.
std::vector<std::string> TableNames() {
  std::vector<std::string> names;
  int i;
  for (int more = fblib_first(&i); more; more = fblib_next(&i)) names.push_back(fblib_get_name(i));
  return names;
}

TEST(FbTable, NamesInOrderWithTheDuplicate) {
  std::vector<std::string> n = TableNames();
  // The count includes the repeated name, so adding or removing a block means changing this
  // number, and the 168 and 167 used further down.
  ASSERT_EQ(n.size(), 168u);
  EXPECT_EQ(int(n.size()), fblib_count());
  const std::vector<std::string> head = {"ARCOUNT", "ARFIND", "ARFILL", "ARMIN", "ARMAX",
                                         "ARSORT", "PID", "CTUR", "CTDR", "CTUDR",
                                         "ACTIVERTSWITCH", "GETACTIVERTSTAT", "TIME_GET",
                                         "TIME_SET", "COM_OPEN"};
  EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + long(head.size())), head);
  const std::vector<std::string> tail = {"HART_SEND", "HART_READ", "HART_STATE", "D_GNSS52",
                                         "GETSYSUSAGE", "TMR_STOP", "TMR_START", "TMR_RESET",
                                         "TMR_GET"};
  EXPECT_EQ(std::vector<std::string>(n.end() - long(tail.size()), n.end()), tail);
  // Where the table's groups meet.
  auto at = [&](const std::string& name) { return std::find(n.begin(), n.end(), name) - n.begin(); };
  // Only the seams between groups are checked, each as a pair of neighbours. An entry inserted at
  // one of these seams breaks its pair, while one inserted inside a group shows up only in the
  // total.
  EXPECT_EQ(at("RETAIN_VAR"), at("COUNTER_STATE") + 1);
  EXPECT_EQ(at("PAC_BATTERY"), at("RETAIN_FLAG_CLR") + 1);
  EXPECT_EQ(at("PAC_SN"), at("SEND_FILE_ABORT") + 1);
  EXPECT_EQ(at("PID_SIMPLE"), at("GSM_READ_SMS") + 1);
  EXPECT_EQ(at("MBRTU_M_DISABLE"), at("PID_SIMPLE") + 1);
  EXPECT_EQ(at("D_4526"), at("D_4619") + 1);
  EXPECT_EQ(at("D_94251"), at("D_94452M_20V") + 1);
  // D_94143 stands twice, one after the other, with one handler.
  long first = at("D_94143");
  // The search returns the first of the two, so the twin must be the very next index.
  EXPECT_EQ(n[size_t(first + 1)], "D_94143");
  EXPECT_EQ(fblib_get_handler(int(first)), fblib_get_handler(int(first + 1)));
  std::set<std::string> unique(n.begin(), n.end());
  // 168 entries give 167 different names, which rules out a second duplicate anywhere else.
  EXPECT_EQ(unique.size(), n.size() - 1);
  for (const std::string& name : n) EXPECT_LE(name.size(), 15u) << name;
  // Past the table: nothing.
  EXPECT_EQ(fblib_get_name(168), nullptr);
  EXPECT_EQ(fblib_get_handler(168), nullptr);
  EXPECT_EQ(fblib_get_handler(-1), nullptr);
  // 167 is the last valid index; stepping on from it has to report the end.
  int i = 167;
  EXPECT_EQ(fblib_next(&i), 0);
}

TEST(FbTable, EveryEntryAnswersCommandNineAndPlainFunctionsNothingElse) {
  // Expected instance sizes in bytes, by name. A block missing from this map is expected to answer
  // 0, so a new block that keeps instance data needs an entry here.
  std::map<std::string, uint32_t> blocks = {
      {"TIME_SET", 1}, {"TIME_GET", 4}, {"PID", 16}, {"PID_SIMPLE", 28},
      {"CTUR", 8},     {"CTDR", 8},     {"CTUDR", 8},
      {"GSM_OPEN", 8}, {"GSM_SEND_SMS", 200}, {"GSM_READ_SMS", 204},
      {"ACTIVERTSWITCH", 1}, {"PWM_6549Y", 20}};
  // The digital remote-module blocks: output, input/output and input modules.
  for (const char* n : {"D_4314", "D_4645", "D_4953", "D_94251", "D_94329", "D_94914", "D_4524",
                        "D_4136", "D_4914", "D_94526", "D_94965", "D_94261", "D_94524",
                        "D_94325", "D_94634"})
    blocks[n] = 2;
  for (const char* n : {"D_4192", "D_4654", "D_4592", "D_94345", "D_94592", "D_4635", "D_4152",
                        "D_4261", "D_94314", "D_94152"})
    blocks[n] = 18;
  for (const char* n : {"D_4526", "D_4125", "D_4216", "D_94231", "D_94125", "D_94216", "D_4439",
                        "D_94439", "D_4541", "D_4256", "D_94541", "D_94256", "D_94143"})
    blocks[n] = 34;
  // The analog, counter and frequency, GNSS and logger remote-module blocks.
  const std::map<std::string, uint32_t> remote = {
      {"D_4362", 36},       {"D_94362", 36},      {"D_4235", 12},       {"D_4619", 16},
      {"D_4293", 28},       {"D_4362K_10", 44},   {"D_94362K_10", 44},  {"D_4362K_20", 84},
      {"D_94362K_20", 84},  {"D_4539S", 36},      {"D_94539", 36},      {"D_4415K", 44},
      {"D_94415K", 44},     {"D_94539K", 44},     {"D_4415", 36},       {"D_94415", 36},
      {"D_94235", 20},      {"D_94293", 32},      {"D_94362A_08", 36},  {"D_94362A_16", 68},
      {"D_94452T", 48},     {"D_94452F", 48},     {"D_94452T_OPW", 48}, {"D_94452F_OPW", 48},
      {"D_94452M", 48},     {"D_94452M_20V", 48}, {"D_94395T", 28},     {"D_94395F", 28},
      {"D_94395T_OPW", 28}, {"D_94395F_OPW", 28}, {"D_4326", 48},       {"D_94326", 48},
      {"D_94164N", 44},     {"D_94354", 28},      {"D_4395", 28},       {"D_94395", 28},
      {"D_4395S", 28},      {"D_4246", 16},       {"D_4513", 16},       {"D_4354N", 28},
      {"D_4354", 28},       {"D_4519", 16},       {"D_4641", 16},       {"D_4519_V2", 16},
      {"D_4462", 16},       {"D_94361_FREQ", 120}, {"D_94361_CNT4", 120}, {"D_94361_CNT8", 120},
      {"D_4229", 56},       {"D_4215_FREQ", 48},  {"D_94596_FREQ", 48}, {"D_4215_CNT", 48},
      {"D_94596_CNT", 48},  {"D_GNSS52", 48},     {"EV_925N314", 16}};
  // The insert leaves names already in the map as they are, so a block listed in two groups would
  // keep the size given first.
  blocks.insert(remote.begin(), remote.end());
  for (int i = 0; i < fblib_count(); ++i) {
    Q7FbHandler h = fblib_get_handler(i);
    std::string name = fblib_get_name(i);
    ASSERT_NE(h, nullptr) << name;
    // Every pointer is null in these calls, so a handler must answer such queries before it looks
    // at its database, arguments or instance.
    EXPECT_EQ(h(Q7FB_CHECK_ARGS, nullptr, nullptr, nullptr, nullptr, nullptr), 1u) << name;
    EXPECT_EQ(h(Q7FB_CLASS_ID, nullptr, nullptr, nullptr, nullptr, nullptr), 0u) << name;
    auto b = blocks.find(name);
    // The lookup goes by name, so both D_94143 entries are held to the same 34 bytes.
    EXPECT_EQ(h(Q7FB_INSTANCE_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr),
              b == blocks.end() ? 0u : b->second)
        << name;
    // Only the redundancy blocks keep class data: the pair's status block and the server.
    uint32_t class_size = name == "GETACTIVERTSTAT" ? 12u : name == "ACTIVERTSWITCH" ? 4u : 0u;
    EXPECT_EQ(h(Q7FB_CLASS_SIZE, nullptr, nullptr, nullptr, nullptr, nullptr), class_size) << name;
    for (int command : {Q7FB_CLASS_INIT, Q7FB_CLASS_EXIT, Q7FB_BACKGROUND, Q7FB_WANTS_BACKGROUND})
      EXPECT_EQ(h(command, nullptr, nullptr, nullptr, nullptr, nullptr), 0u) << name;
  }
}

TEST(FbTable, RegistryAndNameListingWalkTheTable) {
  // The route is installed before the registry is asked, since the count and the search below
  // expect to find the maker's table in it.
  shell_install_route("maker's blocks");
  Q7FbEnumTarget t{};
  Q7Fb_EnumClasses(Q7FBA_COUNT, &t, 0);
  EXPECT_EQ(t.total, 168u);  // no user libraries
  Q7FbEnumTarget find{};
  find.name = "EEP_WRITE";
  // A hit returns 0 and leaves the handler in the target, so the return value alone does not tell
  // what was found.
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_FIND, &find, 0), 0);
  EXPECT_EQ(find.found, FbHandler("EEP_WRITE"));

  // Identification items 5 and 6: item 5 restarts the cursor, item 6 walks on to the end.
  std::vector<std::string> listed;
  const char* name = q7req::Q7Cs_FirstBlockName();
  for (; name; name = q7req::Q7Cs_NextBlockName()) listed.push_back(name);
  // The comparison includes the duplicate: the listing must repeat D_94143 just as the table does.
  EXPECT_EQ(listed, TableNames());
  EXPECT_EQ(q7req::Q7Cs_NextBlockName(), nullptr);  // idle until item 5 again
  EXPECT_STREQ(q7req::Q7Cs_FirstBlockName(), "ARCOUNT");
  EXPECT_STREQ(q7req::Q7Cs_NextBlockName(), "ARFIND");
  // As the workstation reads them: each item its length byte, the name and its NUL.
  const uint8_t ask[] = {2, 0, 0, 5, 0, 0, 6};
  uint8_t out[q7req::kAnswerRoom];
  // The count byte, then 3 + 1 + 8 bytes for ARCOUNT and 3 + 1 + 7 for ARFIND, make 24. The length
  // byte includes the closing NUL, hence 8 for a name of seven letters.
  ASSERT_EQ(q7req::Q7Cs_ReadItems(nullptr, ask, sizeof ask, out), 24);
  const uint8_t names[] = {2, 0, 0, 5, 8, 'A', 'R', 'C', 'O', 'U', 'N', 'T', 0,
                           0, 0, 6, 7, 'A', 'R', 'F', 'I', 'N', 'D', 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 24), std::vector<uint8_t>(names, names + 24));
  // Runs the cursor to its end. The request below goes on from the same cursor and therefore finds
  // nothing left.
  while (q7req::Q7Cs_NextBlockName()) {
  }
  const uint8_t next[] = {1, 0, 0, 6};
  // An exhausted listing still answers the item: the count byte, the three item bytes and a length
  // of 0 make 5 bytes.
  ASSERT_EQ(q7req::Q7Cs_ReadItems(nullptr, next, sizeof next, out), 5);
  EXPECT_EQ(out[4], 0);  // past the end: no bytes
  // This test has no fixture to tidy up after it, so the maker's source is set to null by hand,
  // after the last lookup.
  Q7Fb_SetSource(Q7FB_SRC_MAKER, nullptr);
}

}  // namespace

// On-line change through the kernel's lifecycle entries, as the driver runs it: the running
// cycle goes on with the new code, STRINGs old and new are where they belong and the BOOL
// recorder keeps recording; a refused change leaves the old code running and queues the
// refusal. The demo application runs in the same cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_str.h"
#include "core/vm/q7_trace.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tools/q7_demo_app.h"

namespace {

// A database laid out, linked and cold-started as the glue does it.
struct Running {
  std::vector<uint8_t> bytes;
  Q7CodeImage image{};
  std::vector<uint64_t> block;
  Q7Database* db = nullptr;
  int rc = -1;
  uint32_t tick = 1000;

  explicit Running(std::vector<uint8_t> img) : bytes(std::move(img)) {
    image = Q7CodeImage{bytes.data(), uint32_t(bytes.size())};
    Q7DbTable d[Q7TB_COUNT];
    if ((rc = Q7DB_ComputeLayout(&image, d)) != 0) return;
    block.assign((Q7DB_ComputeSize(d) + 7) / 8, 0);
    db = reinterpret_cast<Q7Database*>(block.data());
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    rc = Q7VM_StartCold(&image, db, nullptr, 0, "test");
  }
  ~Running() {
    if (db && rc == 0) Q7VM_Stop(db, nullptr, &image);
    Q7DB_ReleaseImage(&image);
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) Q7VM_Cycle(db, tick += 100, nullptr);
  }
  int32_t dint(uint16_t i) {
    int32_t v = INT32_MIN;
    if (const void* p = Q7DB_GetVarPtr(db, Q7T_DINT, i)) std::memcpy(&v, p, 4);
    return v;
  }
  std::string str(uint16_t i) { return Q7Str_GetChars(db, i); }
  std::vector<uint16_t> errors() {
    std::vector<uint16_t> v;
    uint16_t code, arg;
    uint32_t value;
    while (Q7DB_PopError(db, &code, &arg, &value)) v.push_back(code);
    return v;
  }
};

void addProgram(Q7ImageBuilder& b, const std::string& name, const std::string& text) {
  Q7Asm a(b.names());
  a.code(text);
  std::vector<uint16_t> words = a.finish();
  ASSERT_TRUE(a.error().empty()) << a.error();
  b.program(name, words);
}

Q7ImageBuilder version1() {
  Q7ImageBuilder b;
  b.app("PLANT").room(4).period_ms(100);
  b.var_dint("COUNT", 0);
  b.var_dint("ONE", 1);
  b.var_bool("BLINK", false);
  b.var_string("NAME", 10, "pump");
  b.string_buffer_min(64);
  addProgram(b, "MAIN", "ADD_DINT COUNT, COUNT, ONE\nNOT_BOOL BLINK, BLINK\nRET");
  return b;
}

TEST(OnlineChangeRunning, NewCodeKeepsValuesStringsAndTheRecorder) {
  Q7ImageBuilder v1 = version1();
  Running app(v1.build());
  ASSERT_EQ(app.rc, 0);
  // The recorder samples BLINK every cycle from its set-up on.
  const uint16_t ops[] = {0x0003, 0, 0, 0, 0, 0, 0, 1, v1["BLINK"]};
  Q7Trace_Setup(app.db, 1, ops);
  app.cycles(5);
  ASSERT_EQ(app.dint(v1["COUNT"]), 5);
  ASSERT_EQ(Q7Str_CopyChars(Q7Str_GetRecord(app.db, v1["NAME"]), "valve", 5), 0);

  Q7ImageBuilder v2 = v1.next_version();
  v2.var_dint("TOTAL", 1000);
  v2.var_string("LABEL", 8, "new");
  addProgram(v2, "SECOND", "ADD_DINT TOTAL, TOTAL, ONE\nRET");
  std::vector<uint8_t> next_bytes = v2.build();
  Q7CodeImage next{next_bytes.data(), uint32_t(next_bytes.size())};
  ASSERT_EQ(Q7VM_CheckCompatibility(&next, app.db), 0);
  ASSERT_EQ(Q7VM_OnlineChange(&next, app.db, nullptr, "PLANT", app.tick), 0);
  app.cycles(3);

  EXPECT_EQ(app.dint(v2["COUNT"]), 8);
  EXPECT_EQ(app.dint(v2["TOTAL"]), 1003);
  EXPECT_EQ(app.str(v2["NAME"]), "valve");
  EXPECT_EQ(app.str(v2["LABEL"]), "new");
  const Q7TraceRecord* r = Q7Trace_GetRecord(app.db);
  EXPECT_EQ(r->length, 8);
  EXPECT_EQ(r->samples[0], 1);
  EXPECT_EQ(r->samples[7], 0);
  EXPECT_TRUE(app.errors().empty());
  app.cycles(1);
  Q7DB_ReleaseImage(&next);
}

TEST(OnlineChangeRunning, RefusedChangeLeavesTheOldCodeRunning) {
  Q7ImageBuilder v1 = version1();
  Running app(v1.build());
  ASSERT_EQ(app.rc, 0);
  app.cycles(3);

  Q7ImageBuilder v2 = v1.next_version();
  addProgram(v2, "SECOND", "ADD_DINT COUNT, COUNT, ONE\nRET");  // would count twice as fast
  std::vector<uint8_t> bytes = v2.build();
  q7img::poke8(bytes, v2.capacity_list(), 20);  // NAME lengthened from 10 to 20
  Q7CodeImage next{bytes.data(), uint32_t(bytes.size())};
  EXPECT_EQ(Q7VM_CheckCompatibility(&next, app.db), 63);
  EXPECT_EQ(app.errors(), std::vector<uint16_t>{63});
  app.cycles(3);
  EXPECT_EQ(app.dint(v1["COUNT"]), 6) << "still the old code, one count per cycle";
  EXPECT_EQ(app.str(v1["NAME"]), "pump");
}

TEST(DemoApplication, CountsTogglesAndGreetsInTheCycle) {
  std::ifstream in(std::string(TRELVANE_BINARY_DIR) + "/demo/q7.cod", std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(file.empty()) << "demo/q7.cod was not generated";
  std::string error;
  Q7DemoVars vars{};
  ASSERT_FALSE(Q7Demo_BuildImage(&error, &vars).empty()) << error;
  // The demo's remote-module blocks are the maker's, as in the driver.
  shell_install_route("maker's blocks");
  Running demo(file);
  ASSERT_EQ(demo.rc, 0);
  demo.cycles(25);
  EXPECT_EQ(demo.dint(vars.count), 25);
  EXPECT_EQ(*static_cast<uint8_t*>(Q7DB_GetVarPtr(demo.db, Q7T_BOOL, vars.lamp)), 0)
      << "toggled at cycles 10 and 20";
  EXPECT_EQ(demo.str(vars.message), std::string(Q7DEMO_GREETING) + "25");
  EXPECT_TRUE(demo.errors().empty());
}

}  // namespace

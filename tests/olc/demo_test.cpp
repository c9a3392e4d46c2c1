// The demo application that the build writes to demo/q7.cod: it passes the image check,
// builds a database, and its cycles count, toggle the lamp and keep the greeting.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/vm/q7_exec.h"
#include "core/vm/q7_str.h"
#include "tests/vm_data/vm_data_support.h"
#include "tools/q7_demo_app.h"

namespace {

std::vector<uint8_t> generated() {
  std::ifstream in(std::string(TRELVANE_BINARY_DIR) + "/demo/q7.cod", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DemoApplication, GeneratedFileIsTheDemoAndBuilds) {
  std::vector<uint8_t> file = generated();
  ASSERT_FALSE(file.empty()) << "demo/q7.cod was not generated";
  std::string error;
  Q7DemoVars vars{};
  EXPECT_EQ(file, Q7Demo_BuildImage(&error, &vars)) << error;

  BuiltDb demo(file);
  ASSERT_EQ(Q7Code_Check(&demo.image), 0);
  ASSERT_EQ(demo.layout_rc, 0);
  ASSERT_EQ(demo.build_rc, 0);
  Q7AppStatus* st = demo.status();
  EXPECT_STREQ(st->name, "DEMO");
  EXPECT_EQ(st->period_us, Q7DEMO_PERIOD_MS * 1000);
  EXPECT_NE(st->flags & Q7ST_RUNNING, 0);
  EXPECT_NE(st->code_crc, 0u);

  for (int cycle = 1; cycle <= 25; ++cycle) {
    Q7VM_RunAllPrograms(demo.db);
    ASSERT_EQ(demo.get<int32_t>(Q7T_DINT, vars.count), cycle);
    EXPECT_EQ(demo.get<uint8_t>(Q7T_BOOL, vars.lamp), (cycle / Q7DEMO_TOGGLE_EVERY) % 2)
        << "cycle " << cycle;
    EXPECT_EQ(std::string(Q7Str_GetChars(demo.db, vars.message)),
              Q7DEMO_GREETING + std::to_string(cycle));
  }
  EXPECT_EQ(st->error_count, 0);
}

}  // namespace

// The driver's error report is not linked into this test: reports are dropped, as they are
// while no event server runs.

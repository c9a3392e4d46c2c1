// What a relink (on-line change, warm start) must carry over from the running application.
#include <gtest/gtest.h>

#include <vector>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "tests/lifecycle/life_support.h"

namespace {

// A string table: first number 1, last number 1, one offset, one counted text.
std::vector<uint8_t> StringTable(char c) {
  return {1, 0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0, 1, uint8_t(c)};
}

TEST(LifeRelink, SelectedStringTableIsLookedUpAgainInTheNewCode) {
  Q7ImageBuilder v1 = CounterApp();
  v1.string_tables({StringTable('a'), StringTable('b'), StringTable('c')});
  BuiltApp app(v1.build());
  ASSERT_EQ(app.rc(), 0);
  Q7KernelBlock* kb = Q7DB_GetKernel(app.db());
  ASSERT_EQ(kb->string_tables, 1u) << "a build selects table 1";

  struct Case {
    uint32_t selected;                  // the running application's selection
    std::vector<std::vector<uint8_t>> tables;  // of the new code
    uint32_t kept;                      // selection afterwards
  };
  const Case cases[] = {
      {2, {StringTable('x'), StringTable('y'), StringTable('z')}, 2},
      {3, {StringTable('x')}, 1},  // gone from the new code: back to table 1
      {1, {}, 0},                  // no tables any more: none
  };
  uint32_t tick = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    const Q7CodeImage* current = Q7DB_GetImage(app.db());
    ASSERT_NE(current, nullptr);
    kb->string_tables = c.selected;
    kb->string_table = uint32_t(Q7Code_GetStringTable(current, c.selected) - current->bytes);

    Q7ImageBuilder v2 = CounterApp();
    if (!c.tables.empty()) v2.string_tables(c.tables);
    std::vector<uint8_t> bytes = v2.build();
    Q7CodeImage next{bytes.data(), uint32_t(bytes.size())};
    ASSERT_EQ(Q7VM_CheckCompatibility(&next, app.db()), 0);
    ASSERT_EQ(Q7VM_OnlineChange(&next, app.db(), nullptr, "DEMO", tick++), 0);
    EXPECT_EQ(kb->string_tables, c.kept);
    const uint8_t* table = c.kept ? Q7Code_GetStringTable(&next, c.kept) : nullptr;
    EXPECT_EQ(kb->string_table, table ? uint32_t(table - next.bytes) : 0u);
    Q7VM_Cycle(app.db(), tick++, nullptr);
    // Hand the database back to an image that outlives this case.
    ASSERT_EQ(Q7VM_OnlineChange(app.image(), app.db(), nullptr, "DEMO", tick++), 0);
    Q7DB_ReleaseImage(&next);
  }
}

}  // namespace

// Reloading parts of a built database from another image, as the relink of a warm start or
// an on-line change does.
#include <gtest/gtest.h>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/vm_data/vm_data_support.h"

namespace {

TEST(DbReload, ProgramsTheNewCodeNoLongerHasAreCleared) {
  Q7ImageBuilder old_code;
  old_code.highest_program(4);
  old_code.program("A", {68});
  old_code.program("B", {68, 68});
  old_code.program("C", {68}, 1);
  BuiltDb b(old_code.build());
  ASSERT_EQ(b.build_rc, 0);
  ASSERT_EQ(b.table(Q7TB_PROGRAMS).used, 4);
  Q7DB_GetProgram(b.db, 2)->status = 1;  // as the executor leaves a running program

  Q7ImageBuilder new_code;
  new_code.highest_program(4);
  new_code.program("A", {68, 68, 68});
  std::vector<uint8_t> bytes = new_code.build();
  Q7CodeImage im{bytes.data(), uint32_t(bytes.size())};
  ASSERT_EQ(Q7Code_Check(&im), 0);
  ASSERT_EQ(Q7DB_LoadPrograms(&im, b.db), 0);

  EXPECT_EQ(b.table(Q7TB_PROGRAMS).used, 2);
  EXPECT_EQ(Q7DB_GetProgram(b.db, 1)->code, new_code.program_code(1));
  EXPECT_EQ(Q7DB_GetProgram(b.db, 1)->code_size, 6u);
  // The old code's programs 2 and 3 must not survive as records that point into the new
  // image: a task list or a program-control instruction naming them would run stray code.
  for (uint32_t n = 2; n <= 3; ++n) {
    const Q7ProgramRecord* p = Q7DB_GetProgram(b.db, n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code, 0u) << n;
    EXPECT_EQ(p->code_size, 0u) << n;
    EXPECT_EQ(p->kind, 0) << n;
    EXPECT_EQ(p->status, 0) << n;
    EXPECT_EQ(p->stack_slice, 0) << n;
  }
}

}  // namespace

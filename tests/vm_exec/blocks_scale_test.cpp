// A large application: the build resolves every instance's class without walking the class
// list once per instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vm_exec/exec_fixture.h"

namespace {

TEST(BlocksScale, ManyClassesAndInstancesResolveToTheFirstRecordOfTheirNumber) {
  SourceGuard src({{"RECA", RecHandler(0)}, {"RECB", RecHandler(1)}});
  Q7ImageBuilder b;
  constexpr int kClasses = 65000;
  // Unknown optional classes first, so that a walk of the list would pass them all.
  for (int k = 1; k <= kClasses - 3; ++k)
    b.block_class("X" + std::to_string(k), uint16_t(k + 10), false);
  b.block_class("RECA", 5);
  b.block_class("RECB", 5);  // a second record of number 5: the first one wins
  b.block_class("RECB", 7);
  for (int k = 0; k < 65000; ++k) b.instance(k % 3 == 0 ? 5 : k % 3 == 1 ? 7 : 20);
  // Number 5 sizes its instances from its first record, RECA (3 bytes, rounded to 8), not
  // from RECB (16); number 20 names a class no source has.
  std::vector<uint8_t> img = b.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  uint64_t classes = 0, class_data = 0, instance_data = 0;
  Q7Fb_LayoutSizes(&im, &classes, &class_data, &instance_data);
  EXPECT_EQ(instance_data, 21667u * 8 + 21667u * 16);
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  ASSERT_EQ(Q7Fb_InstanceCount(app.db()), 65000u);
  const uint16_t reca = Q7Fb_GetInstance(app.db(), 1)->class_index;
  const uint16_t recb = Q7Fb_GetInstance(app.db(), 2)->class_index;
  EXPECT_STREQ(Q7Fb_GetClass(app.db(), reca)->name, "RECA");
  EXPECT_STREQ(Q7Fb_GetClass(app.db(), recb)->name, "RECB");
  EXPECT_EQ(Q7Fb_HandlerByNumber(Q7Fb_GetInstance(app.db(), 3)->handler),
            &Q7Fb_MissingBlockHandler);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 64999)->class_index, reca);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 65000)->class_index, recb);
}

}  // namespace

// On-line change: a plausible running application built from the first part of the input,
// then an update image from the rest (the builder's next version with anything added or
// changed, a few bytes overwritten) checked against the running database; what passes is
// applied, and the new variables get their initial values as the relink gives them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_init.h"
#include "core/vm/q7_olc.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_recipe.h"
#include "tests/builder/q7_image_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  Q7ImageBuilder base;
  Q7Fuzz_TameRecipe(p, base);
  const std::vector<uint8_t> img1 = base.build();
  Q7CodeImage im1{img1.data(), uint32_t(img1.size())};
  Q7FuzzDb run;
  if (!Q7Fuzz_Build(&im1, &run) || run.rc != 0) {
    Q7Fuzz_Stop(&run);
    Q7DB_ReleaseImage(&im1);
    return 0;
  }

  const std::vector<uint8_t> img2 = Q7Fuzz_UpdateImage(p, base, true);
  Q7CodeImage im2{img2.data(), uint32_t(img2.size())};

  static const int kTables[Q7CG_COUNT] = {Q7TB_VAR8, Q7TB_VAR16, Q7TB_VAR32,
                                          Q7TB_VAR64, Q7TB_TIME, Q7TB_STRINGS};
  uint16_t code = 0;
  if (Q7Code_Check(&im2) == 0 && Q7VM_CheckTables(&im2, run.db, 0, &code) == 1) {
    uint32_t first[Q7CG_COUNT];
    for (int g = 0; g < Q7CG_COUNT; ++g) first[g] = Q7DB_GetTable(run.db, kTables[g])->first_uninit;
    if (Q7VM_CheckTables(&im2, run.db, 1, &code) == 1) {
      for (int g = 0; g < Q7CG_COUNT; ++g)
        Q7Code_LoadInitialValues(&im2, run.db, Q7CodeGroup(g), first[g] ? first[g] : 1);
    }
  }
  Q7Fuzz_ReadDatabase(run.db);
  Q7Fuzz_Stop(&run);
  Q7DB_ReleaseImage(&im1);
  Q7DB_ReleaseImage(&im2);
  return 0;
}

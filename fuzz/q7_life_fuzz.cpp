// The application's life on hostile images, with the driver's services installed: a cold start of a plausible application, a few
// cycles, an on-line change to an update image made from the rest of the input (checked for
// compatibility first, as the glue does), more cycles and the stop. Programs only return:
// random code could loop for ever, and the instructions have fuzzing of their own.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_recipe.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"

namespace {

constexpr uint32_t kMaxDatabase = 64u << 20;

void cycles(FuzzedDataProvider& p, Q7Database* db, uint32_t* tick) {
  for (int i = p.ConsumeIntegralInRange(0, 3); i > 0; --i) {
    *tick += p.ConsumeIntegralInRange<uint32_t>(1, 5000);
    Q7VM_Cycle(db, *tick, nullptr);
  }
}

}  // namespace

// The services the driver installs at start: the image's I/O, Modbus and external-variable
// sections then reach their own readers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  shell_install_route("database services");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  Q7ImageBuilder base;
  Q7Fuzz_TameRecipe(p, base);
  if (p.ConsumeBool()) base.task("", {1});
  const std::vector<uint8_t> img1 = base.build();
  Q7CodeImage im1{img1.data(), uint32_t(img1.size())};

  Q7DbTable d[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&im1, d) != 0) return 0;
  uint32_t n = Q7DB_ComputeSize(d);
  if (n < sizeof(Q7Database) || n > kMaxDatabase) return 0;
  std::vector<uint64_t> block((n + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  if (Q7VM_StartCold(&im1, db, nullptr, 0, "FUZZ") != 0) {
    Q7DB_ReleaseImage(&im1);
    return 0;
  }
  uint32_t tick = 1000;
  cycles(p, db, &tick);

  const std::vector<uint8_t> img2 = Q7Fuzz_UpdateImage(p, base, false);
  Q7CodeImage im2{img2.data(), uint32_t(img2.size())};

  const Q7CodeImage* running = &im1;
  if (Q7VM_CheckCompatibility(&im2, db) == 0) {
    int rc = Q7VM_OnlineChange(&im2, db, nullptr, "FUZZ", tick);
    running = &im2;
    if (rc == 0) cycles(p, db, &tick);
  }
  Q7Fuzz_ReadDatabase(db);
  Q7VM_Stop(db, nullptr, running);
  Q7DB_ReleaseImage(&im1);
  Q7DB_ReleaseImage(&im2);
  return 0;
}

// The fuzz input as a recipe for the test image builder: variables of every type with odd
// initial values and capacities, counts that disagree with them, named blocks and functions,
// programs and task lists, directory words, a raw segment and a heap, then a few bytes of
// the built image overwritten. Byte-level mutation rarely gets an image past the check; this
// target reaches the build with structurally valid images whose numbers are hostile.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "core/vm/q7_code.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_recipe.h"
#include "tests/builder/q7_image_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  Q7ImageBuilder b;
  Q7Fuzz_Recipe(p, b);
  std::vector<uint8_t> img = b.build();
  // A few bytes overwritten after the build (the size field stays right).
  for (int i = p.ConsumeIntegralInRange(0, 3); i > 0 && !img.empty(); --i) {
    size_t at = p.ConsumeIntegralInRange<size_t>(0, img.size() - 1);
    img[at] = p.ConsumeIntegral<uint8_t>();
  }
  std::vector<uint8_t> exact(img.begin(), img.end());  // no spare capacity behind the end
  Q7CodeImage im{exact.data(), uint32_t(exact.size())};
  Q7Fuzz_ReadAccessors(&im);
  Q7Fuzz_BuildAndStop(&im);
  return 0;
}

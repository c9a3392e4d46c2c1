// Arbitrary bytes as a code image: every accessor on the unchecked image (they must stay in
// bounds whatever the check says), then the check and the database build. Most mutations
// change the length, which the size field then no longer matches; so the same bytes run a
// second time with the size field set to their length, to reach the sections behind it.
// The bytes are copied into a buffer of exactly their size so that AddressSanitizer sees
// any read past the image.
#include <cstdint>
#include <vector>

#include "core/vm/q7_code.h"
#include "fuzz/q7_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  Q7CodeImage im{bytes.data(), uint32_t(size)};
  Q7Fuzz_ReadAccessors(&im);
  Q7Fuzz_BuildAndStop(&im);

  // The size field is at application information + 28.
  uint64_t ai = Q7Code_HeaderWord(&im, Q7CH_APPINFO);
  if (size >= Q7CH_HEADER_SIZE && ai + 32 <= size) {
    uint32_t n = uint32_t(size);
    for (int i = 0; i < 4; ++i) bytes[ai + 28 + i] = uint8_t(n >> (8 * i));
    Q7Fuzz_ReadAccessors(&im);
    Q7Fuzz_BuildAndStop(&im);
  }
  return 0;
}

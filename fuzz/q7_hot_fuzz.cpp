// Arbitrary bytes as a reloaded "\q7.hot": the hot-image check, and for what passes, the link
// of the tables and every database accessor over them. The file comes from outside, so no
// descriptor in it may make an accessor leave the block.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/vm/q7_database.h"
#include "fuzz/q7_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (8u << 20)) return 0;
  if (Q7DB_CheckHotImage(data, size) != 0) return 0;
  // The data block as a load gives it: exactly the file's bytes (8-aligned, as allocated).
  std::vector<uint64_t> block((size + 7) / 8, 0);
  std::memcpy(block.data(), data, size);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  Q7DB_LinkTables(db);
  for (int id = 0; id < Q7TB_COUNT; ++id) Q7Fuzz_Touch(Q7DB_TableData(db, id), Q7DB_TableBytes(db, id));
  Q7Fuzz_ReadDatabase(db);
  uint16_t code = 0, arg = 0;
  uint32_t value = 0;
  for (int i = 0; i < 32 && Q7DB_PopError(db, &code, &arg, &value) == 1; ++i) {
  }
  Q7DB_PushError(db, 1, 2, 3);
  return 0;
}

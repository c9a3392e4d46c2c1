// Any bytes as "\q7.hot", hot-started as the driver does it with /hot: the file read from a
// ROOT of the target's own and checked, the tables linked, then the kernel's warm start with
// the stored application (the compatibility check, the take-over of the slave-map writes
// still marked in the saved table 30, the relink), a few cycles with Modbus requests
// between them, and the orderly stop. The file comes from outside: nothing it holds may make
// the start read or write outside the database or through a misaligned record.
//
// The input is the file itself. The stored application is the one whose name the file's
// status record carries (the demo, or the target's Modbus application; the demo for any
// other name, which its check then refuses).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_mem.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_warm.h"
#include "host/ce_files.h"

namespace {

bool g_ready = false;
size_t g_code = SIZE_MAX;  // the application "\System_Disk\Trelvane\q7.cod" holds now

bool WriteFile(const char* controller_path, const uint8_t* data, size_t size) {
  FILE* f = host_fopen(controller_path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The stored application for a reloaded database: the one its status record names.
size_t AppFor(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  const auto& apps = Q7FuzzWarm_Apps();
  for (size_t i = 0; st && i < apps.size(); ++i)
    if (strncmp(st->name, apps[i].name.c_str(), sizeof st->name) == 0) return i;
  return 0;
}

bool StoreCode(size_t app) {
  if (g_code == app) return true;
  const auto& image = Q7FuzzWarm_Apps()[app].image;
  g_code = WriteFile(Q7MEM_CODE_FILE, image.data(), image.size()) ? app : SIZE_MAX;
  return g_code == app;
}

void FreeBlocks(Q7MemSet* mem) {
  if (mem->data.flags & Q7MEM_LOCKED) Q7Mem_UnlockData(mem);
  Q7Mem_FreeData(mem);
  if (mem->code.flags & Q7MEM_LOCKED) Q7Mem_UnlockCode(mem);
  Q7Mem_FreeCode(mem);
}

}  // namespace

// libFuzzer's own mutation (absent in the replay build, which never mutates).
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max);

// Nearly every mutation of a whole "\q7.hot" changes its size, which its own descriptors must
// account for, or lands in the public-variable table, nine tenths of the file. So most
// mutations keep the size and change one part as linking lays it out (the descriptors, or one
// table), the way libFuzzer changes a whole input; the rest are libFuzzer's own.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max, unsigned seed) {
  std::minstd_rand random(seed);
  if (size < Q7DB_HEADER_SIZE || random() % 8 == 0) return LLVMFuzzerMutate(data, size, max);
  Q7DbTable d[Q7TB_COUNT];
  std::memcpy(d, data, sizeof d);
  std::vector<std::pair<size_t, size_t>> parts = {{0, Q7DB_HEADER_SIZE}};  // (offset, bytes)
  uint64_t at = Q7DB_HEADER_SIZE;
  for (const Q7DbTable& t : d) {
    uint64_t n = t.byte_size ? uint64_t(t.byte_size) : uint64_t(t.element_size) * t.capacity;
    if (n && at + n <= size) parts.emplace_back(size_t(at), size_t(n));
    at += (n + 7) & ~uint64_t(7);
  }
  const auto [offset, n] = parts[random() % parts.size()];
  std::vector<uint8_t> part(data + offset, data + offset + n);
  size_t changed = LLVMFuzzerMutate(part.data(), n, n);
  std::memcpy(data + offset, part.data(), changed < n ? changed : n);
  return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ready = Q7FuzzWarm_Setup("q7_warm_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready || size > (8u << 20) || !WriteFile(Q7MEM_HOT_FILE, data, size)) return 0;
  Q7MemSet mem;
  Q7Mem_InitSet(&mem, 0);
  Q7Database* db = Q7Mem_LoadData(&mem) == 0 ? Q7Mem_LockData(&mem) : nullptr;
  if (!db) {
    FreeBlocks(&mem);
    return 0;
  }
  Q7DB_LinkTables(db);
  const Q7CodeImage* image = nullptr;
  if (StoreCode(AppFor(db)) && Q7Mem_LoadCode(&mem) == 0) image = Q7Mem_LockCode(&mem);
  uint32_t tick = 5000;
  if (image && Q7VM_StartWarm(image, db, nullptr, "q7", tick) == 0) {
    Q7FuzzWarm_Run(db, 3, &tick);
    Q7Fuzz_ReadDatabase(db);
    Q7FuzzWarm_Stop(db, image);
  }
  FreeBlocks(&mem);
  return 0;
}

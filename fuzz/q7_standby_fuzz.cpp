// The standby's copy of an application started hot, as a take-over starts it: the copy built
// from the code file in a ROOT of the target's own (as the standby builds it, without I/O),
// its exchanged tables filled from a data stream as the standby receives it from the active
// side, and when the stream closed, the take-over: the driver's compatibility check and warm
// start of the copy (the slave-map take-over included), a few cycles with Modbus requests
// between them and the orderly stop. The tables come from the wire: nothing they hold may
// make the start read or write outside the copy.
//
// The input: a byte choosing the application (mod the count: the demo, the target's Modbus
// application), then the stream's records as the pair link carries them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_mem.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_warm.h"
#include "host/ce_files.h"
#include "redundancy/q7_red_internal.h"
#include "redundancy/q7_red_wire.h"

namespace {

bool g_ready = false;

// Each application's code file; the pair's settings name the one the copy is built from.
std::string CodeFile(size_t app) {
  return "\\System_Disk\\Trelvane\\app" + std::to_string(app) + ".cod";
}

bool WriteFile(const std::string& controller_path, const std::vector<uint8_t>& bytes) {
  FILE* f = host_fopen(controller_path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

struct Source {
  const uint8_t* data;
  size_t n, at;
};

uint32_t Receive(void* env, uint8_t* buffer, uint32_t max) {
  auto* s = static_cast<Source*>(env);
  uint32_t n = uint32_t(std::min<size_t>(max, s->n - s->at));
  std::memcpy(buffer, s->data + s->at, n);
  s->at += n;
  return n;
}

// The driver's collaborators for the copy (core/drv_red.cpp); the take-over hands the copy
// to the target instead of a cycle thread.
struct Taken {
  Q7Database* db = nullptr;
  const Q7CodeImage* image = nullptr;
};
int CheckCopy(void*, const Q7CodeImage* image, Q7Database* db) {
  return Q7VM_CheckCompatibility(image, db);
}
int StartCopy(void*, const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs) {
  return Q7VM_StartWarm(image, db, evs, "q7", 5000);
}
void StopCopy(void*, Q7Database* db, const Q7CodeImage* image) { Q7VM_Stop(db, nullptr, image); }
int TakeOver(void* env, Q7Database* db, const Q7CodeImage* image) {
  *static_cast<Taken*>(env) = {db, image};
  return 0;
}

// The stream up to its closing record, staged and committed as the standby's client does
// (the schedule file and the network settings are not the copy's); false when it broke.
bool ReadStream(Q7RedClient* c, Source* src) {
  Q7RedStreamReader reader;
  Q7Red_ReaderInit(&reader, Receive, src);
  uint8_t scratch[Q7RED_TABLE_PIECE_MAX];
  for (;;) {
    Q7RedRecord r;
    switch (Q7Red_ReadRecord(&reader, scratch, &r)) {
      case Q7RED_RECORD_ERROR: return false;
      case Q7RED_RECORD_TABLE:
        if (!q7red_stage_table(c, r.table, r.offset, r.data, r.n)) return false;
        break;
      case Q7RED_RECORD_RETAIN_FLAG: q7red_stage_flag(c, r.word); break;
      case Q7RED_RECORD_RETAIN_BLOCK:
        if (!q7red_stage_retain(c, r.block, r.data)) return false;
        break;
      case Q7RED_RECORD_NETCLOCK:
        q7red_commit_stream(c);
        c->data_received = 1;
        return true;
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_ready = Q7FuzzWarm_Setup("q7_standby_fuzz");
  const auto& apps = Q7FuzzWarm_Apps();
  for (size_t i = 0; g_ready && i < apps.size(); ++i)
    g_ready = WriteFile(CodeFile(i), apps[i].image);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_ready || size < 1) return 0;
  const size_t app = data[0] % Q7FuzzWarm_Apps().size();
  Taken taken;
  Q7RedHooks hooks{};
  hooks.env = &taken;
  hooks.check_copy = CheckCopy;
  hooks.start_copy = StartCopy;
  hooks.stop_copy = StopCopy;
  hooks.take_over = TakeOver;
  Q7RedSettings settings;
  Q7Red_DefaultSettings(&settings);
  std::snprintf(settings.code_file, sizeof settings.code_file, "%s", CodeFile(app).c_str());
  Q7MemSet mem;
  Q7Mem_InitSet(&mem, 0);
  Q7RedContext ctx{};
  Q7Red_InitContext(&ctx, settings, hooks, &mem, nullptr);
  Q7RedClient client{};
  client.ctx = &ctx;
  client.link = client.gateway = -1;
  client.load_backoff = 3000;
  if (q7red_load_copy(&client) != 0) return 0;

  Source src{data + 1, size - 1, 0};
  if (!ReadStream(&client, &src) || !q7red_copy_complete(&client) ||
      q7red_take_over(&client) != 0) {
    q7red_release_copy(&client);
    return 0;
  }
  // The copy runs as the application now, and stops as the driver stops it.
  uint32_t tick = 5000;
  Q7FuzzWarm_Run(taken.db, 3, &tick);
  Q7Fuzz_ReadDatabase(taken.db);
  Q7FuzzWarm_Stop(taken.db, taken.image);
  if (mem.data.flags & Q7MEM_LOCKED) Q7Mem_UnlockData(&mem);
  Q7Mem_FreeData(&mem);
  if (mem.code.flags & Q7MEM_LOCKED) Q7Mem_UnlockCode(&mem);
  Q7Mem_FreeCode(&mem);
  return 0;
}

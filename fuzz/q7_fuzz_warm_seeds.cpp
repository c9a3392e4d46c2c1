// Seeds of the warm-start targets (q7_warm_fuzz.cpp, q7_standby_fuzz.cpp): each application
// of q7_fuzz_warm.h cold-started as the driver starts it, run a few cycles with a Modbus
// master's writes, and then
//   warm/<app>_marked.hot    its database with the writes still marked in the slave maps
//                            (as a run that had not yet taken them would save it)
//   warm/<app>_stopped.hot   "\q7.hot" as the driver's stop writes it
//   warm/DEMO_first_request_0x199.hot  the demo's "\q7.hot" with one field changed: the
//                            Modbus table's first request one byte on (a fault that was)
//   standby/<app>.stream     the data stream the active side sends of it, closed
//   standby/<app>_cut.stream the same stream broken off before its closing record
// Usage: q7_fuzz_warm_seeds <folder>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comm/modbus/q7_mb_records.h"
#include "core/q7_vm_cycle.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_database.h"
#include "fuzz/q7_fuzz_net.h"
#include "fuzz/q7_fuzz_warm.h"
#include "redundancy/q7_red_internal.h"
#include "redundancy/q7_red_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool g_ok = true;

void Save(const std::string& dir, const std::string& name, const Bytes& bytes) {
  g_ok = q7fuzz::SaveSeed(dir, name, bytes) && g_ok;
}

int Append(void* env, const uint8_t* data, uint32_t n) {
  auto* out = static_cast<Bytes*>(env);
  out->insert(out->end(), data, data + n);
  return 1;
}

// The stream of the exchanged tables in pieces as the server sends them, with the closing
// record when `closed`; behind the byte that chooses the application.
Bytes Stream(size_t app, Q7Database* db, bool closed) {
  Bytes out{uint8_t(app)};
  Q7RedStreamWriter w;
  Q7Red_WriterInit(&w, Append, &out);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(db);
  for (int t = 0; t < Q7RED_TABLES; ++t) {
    uint32_t at = 0, n = q7red_exchanged_size(db, t, &at);
    for (uint32_t done = 0; done < n; done += Q7RED_TABLE_PIECE) {
      uint32_t piece = n - done < Q7RED_TABLE_PIECE ? n - done : Q7RED_TABLE_PIECE;
      Q7Red_WriteTablePiece(&w, uint8_t(t), done, base + at + done, piece);
    }
  }
  if (closed) Q7Red_WriteNetClock(&w, Q7RedNetClock{});
  Q7Red_WriterFlush(&w);
  return out;
}

void Seeds(const std::string& dir, size_t app) {
  const Q7FuzzWarmApp& a = Q7FuzzWarm_Apps()[app];
  Q7CodeImage image{a.image.data(), uint32_t(a.image.size())};
  Q7DbTable layout[Q7TB_COUNT];
  if (Q7DB_ComputeLayout(&image, layout) != 0) {
    std::fprintf(stderr, "%s: no layout\n", a.name.c_str());
    g_ok = false;
    return;
  }
  const uint32_t size = Q7DB_ComputeSize(layout);
  std::vector<uint64_t> block((size + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, layout, sizeof layout);
  Q7DB_LinkTables(db);
  if (Q7VM_StartCold(&image, db, nullptr, 0, "q7") != 0) {
    std::fprintf(stderr, "%s: the cold start failed\n", a.name.c_str());
    g_ok = false;
    Q7DB_ReleaseImage(&image);
    return;
  }
  uint32_t tick = 1000;
  Q7FuzzWarm_Run(db, 2, &tick);
  auto bytes = [&] {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(db);
    return Bytes(p, p + size);
  };
  Save(dir + "/standby", a.name + ".stream", Stream(app, db, true));
  Save(dir + "/standby", a.name + "_cut.stream", Stream(app, db, false));
  // The run's last writes are answered and marked; no cycle has taken them yet.
  Save(dir + "/warm", a.name + "_marked.hot", bytes());
  Q7VM_SettleIo(db);
  Q7VM_TakeMbWrites(db, &image);
  Bytes stopped = bytes();
  Save(dir + "/warm", a.name + "_stopped.hot", stopped);
  if (app == 0) {
    // The demo's map: one node, so the requests begin at 36 + 372 = 0x198.
    const uint32_t field = db->tables[Q7TB_MODBUS].buffer + offsetof(Q7MbConfig, first_request);
    uint32_t first = 0;
    std::memcpy(&first, stopped.data() + field, 4);
    if (first != 0x198) {
      std::fprintf(stderr, "the demo's requests begin at 0x%x, not 0x198\n", unsigned(first));
      g_ok = false;
    }
    stopped[field] = 0x99;
    Save(dir + "/warm", a.name + "_first_request_0x199.hot", stopped);
  }
  Q7VM_Stop(db, nullptr, &image);
  Q7DB_ReleaseImage(&image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  if (!Q7FuzzWarm_Setup("q7_fuzz_warm_seeds")) {
    std::fprintf(stderr, "%s: no ROOT\n", argv[0]);
    return 1;
  }
  for (size_t app = 0; app < Q7FuzzWarm_Apps().size(); ++app) Seeds(argv[1], app);
  return g_ok ? 0 : 1;
}

// The pair link's frames as a standby receives them from an active side: the 4-byte
// messages, the code-information block, the standby status block, and the data stream read
// record by record into a copy of an application's database, delivered in pieces of the
// sizes the input gives. Nothing may be read outside a frame, nor written outside the copy's
// exchanged tables; a stream is committed only at its closing record.
//
// The input: a byte of piece-size bits (each receive delivers 1..1440 bytes, the next size
// taken from the following byte pairs while they last), then the bytes themselves. The first
// 512 bytes are also read as a code-information block, the first 256 as a status block, the
// first 4 as a message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fuzz/q7_fuzz_common.h"
#include "redundancy/q7_red_internal.h"
#include "redundancy/q7_red_wire.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The copy: an application with every kind of exchanged table that the builder makes.
struct Copy {
  Bytes image;
  Q7CodeImage code{};
  Q7FuzzDb db;
  Copy() {
    shell_install_route("database services");
    Q7ImageBuilder b;
    b.app("REDFZ", 1).raw(64);
    b.var_dint("COUNT", 0);
    b.var_bool("FLAG", false);
    b.var_int("WORD", 0);
    b.var_lreal("REAL", 0.0);
    b.var_time("T", 0);
    b.var_string("S", 12, "abc");
    image = b.build();
    code = Q7CodeImage{image.data(), uint32_t(image.size())};
    Q7Fuzz_Build(&code, &db);
  }
};

struct Source {
  const uint8_t* data;
  size_t n, at;
  const uint8_t* sizes;
  size_t sizes_n, size_at;
};

uint32_t recv_piece(void* env, uint8_t* buffer, uint32_t max) {
  auto* s = static_cast<Source*>(env);
  if (s->at >= s->n) return 0;  // the partner fell silent
  uint32_t want = max;
  if (s->size_at + 1 < s->sizes_n) {
    want = uint32_t(s->sizes[s->size_at] | s->sizes[s->size_at + 1] << 8) % Q7RED_PIECE + 1;
    s->size_at += 2;
  }
  if (want > max) want = max;
  if (want > s->n - s->at) want = uint32_t(s->n - s->at);
  std::memcpy(buffer, s->data + s->at, want);
  s->at += want;
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Copy copy;
  if (!copy.db.db || size < 1) return 0;
  if (size >= 4) {
    char a, b;
    Q7Red_GetMessage(data, &a, &b);
  }
  if (size >= Q7RED_CODE_INFO_SIZE) {
    Q7RedCodeInfo info;
    Q7Red_GetCodeInfo(data, &info);
  }
  if (size >= Q7RED_STATUS_BLOCK_SIZE) {
    Q7RedStandbyStatus st;
    Q7Red_GetStatusBlock(data, &st);
  }
  // The copy's exchanged tables before, so that a write outside them shows.
  Q7Database* db = copy.db.db;
  const uint32_t db_size = Q7DB_GetSize(db);
  Bytes before(reinterpret_cast<uint8_t*>(db), reinterpret_cast<uint8_t*>(db) + db_size);

  Q7RedContext ctx{};
  Q7RedSettings settings;
  Q7Red_DefaultSettings(&settings);
  Q7Red_InitContext(&ctx, settings, Q7RedHooks{}, nullptr, nullptr);
  Q7RedClient client{};
  client.ctx = &ctx;
  client.db = db;
  client.link = client.gateway = -1;

  size_t sizes_n = size_t(data[0] & 0x3F) * 2;
  if (sizes_n > size - 1) sizes_n = size - 1;
  Source src{data + 1 + sizes_n, size - 1 - sizes_n, 0, data + 1, sizes_n, 0};
  Q7RedStreamReader reader;
  Q7Red_ReaderInit(&reader, recv_piece, &src);
  uint8_t scratch[Q7RED_TABLE_PIECE_MAX];
  bool committed = false;
  for (int records = 0; records < 4096; ++records) {
    Q7RedRecord r;
    int kind = Q7Red_ReadRecord(&reader, scratch, &r);
    if (kind == Q7RED_RECORD_ERROR) break;
    Q7Fuzz_Touch(r.data, r.n);
    if (kind == Q7RED_RECORD_TABLE) {
      if (!q7red_stage_table(&client, r.table, r.offset, r.data, r.n)) break;
    } else if (kind == Q7RED_RECORD_RETAIN_BLOCK) {
      q7red_stage_retain(&client, r.block, r.data);
    } else if (kind == Q7RED_RECORD_RETAIN_FLAG) {
      q7red_stage_flag(&client, r.word);
    } else if (kind == Q7RED_RECORD_NETCLOCK) {
      Q7Red_NetClockUsable(r.netclock);
      q7red_commit_stream(&client);
      committed = true;
      break;
    }
  }
  // Outside the exchanged tables nothing changed; without the closing record, nothing at all.
  const uint8_t* after = reinterpret_cast<const uint8_t*>(db);
  std::vector<std::pair<uint32_t, uint32_t>> tables;  // (offset, size), in database order
  for (int t = 0; committed && t < Q7RED_TABLES; ++t) {
    uint32_t at = 0, n = q7red_exchanged_size(db, t, &at);
    if (n) tables.emplace_back(at, n);
  }
  std::sort(tables.begin(), tables.end());
  uint32_t from = 0;
  tables.emplace_back(db_size, 0);
  for (const auto& [at, n] : tables) {
    if (at > from && std::memcmp(after + from, before.data() + from, at - from) != 0)
      __builtin_trap();
    if (at + n > from) from = at + n;
  }
  // The next input starts from the same copy.
  std::memcpy(db, before.data(), db_size);
  q7red_drop_staged(&client);
  return 0;
}

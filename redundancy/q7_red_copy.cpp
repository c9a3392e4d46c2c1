// The standby's copy of the application: built from the code the active side runs, never
// run here, fed by the data stream one complete snapshot at a time, and restarted hot when
// this controller takes over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_handles.h"
#include "core/vm/q7_heap.h"
#include "core/vm/q7_mem.h"
#include "host/ce_base.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

// The tables the stream carries.
constexpr bool kExchanged[Q7RED_TABLES] = {
    // 0 status, 4 programs, 5 lock bytes, 6-10 variables, 14 class data, 15 instance data,
    // 18 string buffer, 20 SFC steps, 21 transitions, 23 I/O driver area, 35 raw area, 39
    true,  false, false, false, true,  true,  true,  true,  true,  true,   // 0..9
    true,  false, false, false, true,  true,  false, false, true,  false,  // 10..19
    true,  true,  false, true,  false, false, false, false, false, false,  // 20..29
    false, false, false, false, false, true,  false, false, false, true};  // 30..39

// A build step that failed: said, and tried again no sooner than the back-off allows, so a
// copy that cannot be built never turns into a reboot loop.
void build_failed(Q7RedClient* c, const char* what) {
  Q7RedContext* ctx = c->ctx;
  Q7Red_Trace(ctx, "C> ERROR: %s", what);
  Q7Red_Report(ctx, "Redundancy: the standby cannot build its copy of the application (%s); "
                    "tried again in %u s", what, unsigned(c->load_backoff / 1000));
  c->load_retry_at = GetTickCount() + c->load_backoff;
  c->load_backoff = c->load_backoff >= 60000 ? 60000 : c->load_backoff * 2;
}

void free_blocks(Q7MemSet* mem) {
  if (mem->data.flags & Q7MEM_LOCKED) Q7Mem_UnlockData(mem);
  if (mem->data.flags) Q7Mem_FreeData(mem);
  if (mem->code.flags & Q7MEM_LOCKED) Q7Mem_UnlockCode(mem);
  if (mem->code.flags) Q7Mem_FreeCode(mem);
}

}  // namespace

uint32_t q7red_exchanged_size(Q7Database* db, int table, uint32_t* offset) {
  *offset = 0;
  if (!db || table < 0 || table >= Q7RED_TABLES || !kExchanged[table]) return 0;
  const Q7DbTable& t = db->tables[table];
  uint64_t bytes = t.byte_size ? t.byte_size : uint64_t(t.capacity) * t.element_size;
  bytes = (bytes + 7) & ~uint64_t(7);
  if (t.buffer == 0 || bytes == 0 || t.buffer + bytes > Q7DB_GetSize(db)) return 0;
  *offset = t.buffer;
  return uint32_t(bytes);
}

int q7red_load_copy(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  Q7MemSet* mem = ctx->mem;
  if (c->load_retry_at && int32_t(GetTickCount() - c->load_retry_at) < 0) return 1;
  q7red_release_copy(c);
  c->owns_blocks = 1;
  std::vector<uint8_t> bytes;
  if (!q7red_read_code_file(ctx, &bytes) || Q7Mem_AllocBlock(&mem->code, uint32_t(bytes.size())) != 0) {
    build_failed(c, "Cannot load application code");
    return 1;
  }
  std::memcpy(mem->code.data, bytes.data(), bytes.size());
  const Q7CodeImage* image = Q7Mem_LockCode(mem);
  Q7DbTable layout[Q7TB_COUNT];
  if (!image || Q7Code_Check(image) != 0 || Q7DB_ComputeLayout(image, layout) != 0) {
    free_blocks(mem);
    build_failed(c, "Cannot get application size");
    return 1;
  }
  uint32_t size = Q7DB_ComputeSize(layout);
  if (size == 0xFFFFFFFFu || Q7Mem_AllocData(mem, size) != 0) {
    free_blocks(mem);
    build_failed(c, "Cannot allocate application data");
    return 1;
  }
  Q7Database* db = Q7Mem_LockData(mem);
  if (!db) {
    free_blocks(mem);
    build_failed(c, "Cannot link to application data");
    return 1;
  }
  std::memcpy(db->tables, layout, sizeof layout);
  Q7DB_LinkTables(db);
  // Built as a cold start builds it, but without the I/O driver: the copy never runs here.
  int rc = Q7DB_Build(image, db, 0);
  if (rc != 0) {
    Q7Fb_Stop(db);
    Q7Hdl_ReleaseAll(db);
    Q7Heap_Release(db);
    free_blocks(mem);
    char what[64];
    std::snprintf(what, sizeof what, "Cannot build application data (error %d)", rc);
    build_failed(c, what);
    return 1;
  }
  c->db = db;
  c->code = image;
  c->copy_code_id = Q7Code_GetCheckValue(image);
  c->load_retry_at = 0;
  c->load_backoff = 3000;
  Q7Red_Trace(ctx, "C> App memory allocated: %lu bytes", static_cast<unsigned long>(size));
  Q7Red_Trace(ctx, "C> Master is running an application!");
  c->app_running = 1;
  return 0;
}

void q7red_release_copy(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  q7red_drop_staged(c);
  c->app_running = 0;
  c->data_received = 0;
  c->copy_code_id = 0;
  // After a take-over the blocks are the running application's: never freed from here.
  if (!c->owns_blocks || (!c->db && !(ctx->mem->code.flags | ctx->mem->data.flags))) {
    c->db = nullptr;
    c->code = nullptr;
    return;
  }
  Q7Red_Trace(ctx, "C> Releasing VMDB...");
  if (Q7Database* db = c->db) {
    // Only the build opened anything: the blocks get their exit, handles and heap go.
    Q7Fb_Stop(db);
    Q7Hdl_ReleaseAll(db);
    Q7Heap_Release(db);
  }
  c->db = nullptr;
  c->code = nullptr;
  free_blocks(ctx->mem);
  c->owns_blocks = 0;
  Q7Red_Trace(ctx, "C> App memory released");
}

bool q7red_copy_complete(const Q7RedClient* c) { return c->db && c->data_received; }

int q7red_take_over(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  Q7Database* db = c->db;
  const Q7CodeImage* image = c->code;
  Q7EvsServer* evs = ctx->hooks.event_server ? ctx->hooks.event_server(ctx->hooks.env) : nullptr;
  if (Q7AppStatus* st = Q7DB_GetStatus(db)) st->options &= ~uint32_t(Q7OPT_AFTER_CHANGE);
  const Q7RedHooks& h = ctx->hooks;
  int rc = h.check_copy && h.start_copy && h.stop_copy ? h.check_copy(h.env, image, db) : 1;
  if (rc != 0) {
    Q7Red_Report(ctx, "Redundancy: the standby's copy cannot be restarted (error %d); the "
                      "stored application starts instead", rc);
    q7red_release_copy(c);
    return 1;
  }
  rc = h.start_copy(h.env, image, db, evs);
  if (rc != 0) {
    // The warm start has ended what it restarted; only the blocks are left to free.
    Q7Red_Report(ctx, "Redundancy: the standby's copy cannot be restarted (error %d); the "
                      "stored application starts instead", rc);
    c->db = nullptr;
    c->code = nullptr;
    q7red_release_copy(c);
    return 1;
  }
  Q7Red_Trace(ctx, "C> App memory prepared for active mode");
  Q7Red_Report(ctx, "Hot restart after redundant partner failure.");
  if (!ctx->hooks.take_over || ctx->hooks.take_over(ctx->hooks.env, db, image) != 0) {
    h.stop_copy(h.env, db, image);
    c->db = nullptr;
    c->code = nullptr;
    q7red_release_copy(c);
    return 1;
  }
  // The blocks are the running application's now.
  c->owns_blocks = 0;
  c->db = nullptr;
  c->code = nullptr;
  c->app_running = 0;
  c->data_received = 0;
  c->copy_code_id = 0;
  return 0;
}

// ---- staging ---------------------------------------------------------------------------------

bool q7red_stage_table(Q7RedClient* c, uint8_t table, uint32_t offset, const uint8_t* data,
                       uint32_t n) {
  uint32_t at = 0;
  uint32_t size = q7red_exchanged_size(c->db, table, &at);
  if (size == 0 || uint64_t(offset) + n > size) return false;
  // An honest stream sends each byte of the tables once; a partner repeating pieces is
  // refused before the staging outgrows the database.
  if (c->staged.size() + 9 + n > 2 * uint64_t(Q7DB_GetSize(c->db))) return false;
  uint8_t head[9];
  head[0] = table;
  std::memcpy(head + 1, &offset, 4);
  std::memcpy(head + 5, &n, 4);
  c->staged.insert(c->staged.end(), head, head + 9);
  c->staged.insert(c->staged.end(), data, data + n);
  return true;
}

bool q7red_stage_retain(Q7RedClient* c, uint8_t block, const uint8_t* data) {
  if (c->staged_retain.size() >= size_t(Q7RED_RETAIN_BLOCKS) * (1 + Q7RED_RETAIN_BLOCK_BYTES))
    return false;  // more blocks than there are: a partner repeating them
  c->staged_retain.push_back(block);
  c->staged_retain.insert(c->staged_retain.end(), data, data + Q7RED_RETAIN_BLOCK_BYTES);
  return true;
}

void q7red_stage_flag(Q7RedClient* c, uint32_t word) {
  c->staged_flag_set = 1;
  c->staged_flag = word;
}

void q7red_commit_stream(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  uint8_t* base = reinterpret_cast<uint8_t*>(c->db);
  for (size_t i = 0; c->db && i + 9 <= c->staged.size();) {
    uint8_t table = c->staged[i];
    uint32_t offset, n, at = 0;
    std::memcpy(&offset, &c->staged[i + 1], 4);
    std::memcpy(&n, &c->staged[i + 5], 4);
    q7red_exchanged_size(c->db, table, &at);
    std::memcpy(base + at + offset, &c->staged[i + 9], n);  // checked when staged
    i += 9 + n;
  }
  for (size_t i = 0; i + 1 + Q7RED_RETAIN_BLOCK_BYTES <= c->staged_retain.size();
       i += 1 + Q7RED_RETAIN_BLOCK_BYTES)
    if (ctx->hooks.retain_write_block)
      ctx->hooks.retain_write_block(ctx->hooks.env, c->staged_retain[i], &c->staged_retain[i + 1]);
  if (c->staged_flag_set && ctx->hooks.retain_write_flag)
    ctx->hooks.retain_write_flag(ctx->hooks.env, c->staged_flag);
  q7red_drop_staged(c);
}

void q7red_drop_staged(Q7RedClient* c) {
  c->staged.clear();
  c->staged_retain.clear();
  c->staged_flag_set = 0;
}

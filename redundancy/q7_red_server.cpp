// The redundancy server: it listens on the pair link, tells a connected standby its role and
// application state, hands out the code-information block and the code, and streams the
// application's data after the PLC cycles: the changed pieces of the exchanged tables, the
// retain pages, the schedule file, and the network settings and clock the standby shall use.
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/q7_cs.h"
#include "core/os/q7_bytes.h"
#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_mem.h"
#include "host/ce_base.h"
#include "host/winsock.h"
#include "platform/sched_file.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

uint32_t timeout(const Q7RedServer* s, int n) { return Q7Red_Timeout(s->ctx, n); }

// The pause between snapshots grows with the data, one millisecond for each 3000 bytes plus one:
// 300,000 bytes give 101 ms. The cap of 800 is reached at 2,397,000 bytes.
uint32_t interval_for(uint64_t bytes) {
  uint64_t ms = bytes / 3000 + 1;
  return ms > 800 ? 800 : uint32_t(ms);
}

// Given to the transfers as their stop test, so that a send or receive under way gives up when
// Q7Red_DeleteServer sets the state to 2.
bool server_stopping(void* env) { return static_cast<Q7RedServer*>(env)->thread_state != 1; }

bool send_bytes(Q7RedServer* s, const void* data, uint32_t n) {
  return q7red_send_all(s->client, data, n, timeout(s, 1), server_stopping, s);
}

bool recv_bytes(Q7RedServer* s, void* data, uint32_t n) {
  return q7red_recv_all(s->client, data, n, timeout(s, 1), server_stopping, s);
}

// "{" role state "}"; a code change is told once.
bool send_status(Q7RedServer* s) {
  char state = s->app_running ? Q7RED_STATE_RUNNING : Q7RED_STATE_IDLE;
  // Reading and clearing in one step keeps a change noted by another thread at this moment from
  // being lost. The message carries the change instead of running or idle; the following status
  // tells that state again.
  if (s->code_changed.exchange(0)) {
    state = Q7RED_STATE_CHANGED;
    Q7Red_Trace(s->ctx, "S> Notify client: App code has changed");
  }
  uint8_t m[4];
  Q7Red_PutMessage(m, s->role, state);
  s->last_status = GetTickCount();
  return send_bytes(s, m, 4);
}

// Runs on the server thread, which owns the socket; other threads go through q7red_drop_standby.
// Clearing snapshot_pending here also ends the wait in Q7Red_ReleaseExchange.
void drop_standby(Q7RedServer* s) {
  if (s->client < 0) return;
  Q7Red_Trace(s->ctx, "S> Client lost");
  q7red_close(&s->client);
  s->standby_connected = 0;
  s->sending_code = 0;
  s->snapshot_pending = 0;
  s->standby_running = 0;
  q7red_set_standby_running(s->ctx, 0);
  // The next connection gets every retain page and the flag word.
  const Q7RedHooks& h = s->ctx->hooks;
  if (h.retain_mark_all) h.retain_mark_all(h.env);
}

// ---- code ----------------------------------------------------------------------------------

// The code the server would send: its cache, or the code file read now.
std::shared_ptr<const Q7RedCode> open_code(Q7RedServer* s) {
  {
    std::lock_guard<std::mutex> guard(s->cache_lock);
    // The shared pointer keeps these bytes alive for the sender even when the cache is replaced or
    // emptied during the transfer.
    if (s->cache) return s->cache;
  }
  auto code = std::make_shared<Q7RedCode>();
  // The file is read outside the lock and its content is not put in the cache, so each call
  // without a cache reads it again.
  if (!q7red_read_code_file(s->ctx, &code->bytes)) return nullptr;
  code->crc = q7red_code_crc(code->bytes.data(), uint32_t(code->bytes.size()));
  return code;
}

// Size 0 with CRC 0 stands for a schedule that is missing or cannot be read. The buffer is shared
// with send_schedule; both run on the server thread, and both give the memory back after use.
void schedule_identity(Q7RedServer* s, uint32_t* size, uint16_t* crc) {
  const Q7RedHooks& h = s->ctx->hooks;
  *size = 0;
  *crc = 0;
  s->sched.resize(SCHED_FILE_MAX);
  uint32_t n = 0;
  if (h.read_schedule && h.read_schedule(h.env, s->sched.data(), SCHED_FILE_MAX, &n) == 1) {
    *size = n;
    *crc = Q7Red_ScheduleCrc(s->sched.data(), n);
  }
  s->sched.clear();
  s->sched.shrink_to_fit();
}

bool serve_code_info(Q7RedServer* s) {
  Q7RedContext* ctx = s->ctx;
  Q7RedCodeInfo info{};
  info.role = s->role;
  // Without code this gives 0xFFFFFFFF and size 0, and the block is sent all the same, so the
  // standby receives its fixed length in either case.
  info.crc = Q7Red_CodeCrc(s, &info.size);
  q7red_get_mirrors(ctx, &info.mirroring, info.mirror);
  // Ports count from 1, so line[0] stays zero, as do all the entries when the hook is not set.
  for (int port = 1; port <= Q7RED_LINE_PORTS; ++port)
    if (ctx->hooks.line_codes) ctx->hooks.line_codes(ctx->hooks.env, port, &info.line[port]);
  schedule_identity(s, &info.sched_size, &info.sched_crc);
  Q7Red_Trace(ctx, "S> Serve code CRC=%08lX - size=%lu", static_cast<unsigned long>(info.crc),
              static_cast<unsigned long>(info.size));
  uint8_t block[Q7RED_CODE_INFO_SIZE];
  Q7Red_PutCodeInfo(info, block);
  return send_bytes(s, block, sizeof block);
}

bool serve_code(Q7RedServer* s) {
  // A standby that fetches code has no running copy yet: this stops new snapshots until it reports
  // 'R' again, and its first data must then be a full copy.
  s->standby_running = 0;
  s->full_copy_next = 1;
  Q7Red_Trace(s->ctx, "S> Send app code to slave");
  std::shared_ptr<const Q7RedCode> code = open_code(s);
  s->sending_code = 1;
  bool ok = !code || send_bytes(s, code->bytes.data(), uint32_t(code->bytes.size()));
  s->sending_code = 0;
  // Makes the next full copy start from a fresh snapshot instead of the one already in image B.
  s->snapshot_copied = 0;
  return ok;
}

// ---- the data stream -------------------------------------------------------------------------

int stream_send(void* env, const uint8_t* data, uint32_t n) {
  return send_bytes(static_cast<Q7RedServer*>(env), data, n) ? 1 : 0;
}

// The standby's LAN1 address: the shared one with the last octet one higher (so that the
// standby finds the active side one below its own); all ones keeps its LAN1 off.
void standby_lan1(const Q7RedServer* s, uint32_t* address, uint32_t* mask) {
  const Q7RedSettings& set = s->ctx->settings;
  uint32_t shared = q7red_address(set.shared_lan1);
  *mask = q7red_address(set.shared_mask);
  if (shared == 0 || (shared >> 24) >= 254) {
    *address = 0xFFFFFFFFu;
    return;
  }
  *address = shared + (1u << 24);
}

bool send_schedule(Q7RedServer* s, Q7RedStreamWriter* w) {
  const Q7RedHooks& h = s->ctx->hooks;
  if (!h.take_schedule_changed || !h.take_schedule_changed(h.env)) return true;
  s->sched.resize(SCHED_FILE_MAX);
  uint32_t n = 0;
  bool have = h.read_schedule && h.read_schedule(h.env, s->sched.data(), SCHED_FILE_MAX, &n) == 1;
  bool ok = true;
  // A schedule that cannot be read adds nothing to the stream and is no link failure; only a
  // failed write gives false.
  if (have) {
    ok = Q7Red_WriteSchedStart(w, "\\System_Disk\\Trelvane", "schedule_in_pac.txt");
    for (uint32_t at = 0; ok && at < n; at += Q7RED_SCHED_PIECE)
      ok = Q7Red_WriteSchedPiece(w, s->sched.data() + at, n - at < Q7RED_SCHED_PIECE ? n - at : Q7RED_SCHED_PIECE);
    ok = ok && Q7Red_WriteSchedEnd(w);
  }
  s->sched.clear();
  s->sched.shrink_to_fit();
  return ok;
}

Q7RedNetClock netclock(Q7RedServer* s) {
  Q7RedContext* ctx = s->ctx;
  const Q7RedHooks& h = ctx->hooks;
  Q7RedNetClock n{};
  standby_lan1(s, &n.address, &n.mask);
  // With no partner address known yet, the one being handed to the standby is taken as the
  // partner's; a known address is not overwritten.
  if (q7red_partner(ctx) == 0 && n.address != 0xFFFFFFFFu) q7red_set_partner(ctx, n.address, 0);
  // The hook is asked on every stream, even when the 25 seconds alone would send the clock.
  bool minute = h.take_minute_changed && h.take_minute_changed(h.env);
  // When neither condition holds, the date and time fields stay zero and the record carries only
  // the network settings.
  if ((q7red_since(s->last_clock) >= 25000 || minute) && h.get_time) {
    SYSTEMTIME t{};
    h.get_time(h.env, &t);
    n.year = t.wYear;
    n.month = uint8_t(t.wMonth);
    n.day = uint8_t(t.wDay);
    n.hour = uint8_t(t.wHour);
    n.minute = uint8_t(t.wMinute);
    n.second = uint8_t(t.wSecond);
    s->last_clock = GetTickCount();
  }
  return n;
}

// Sent when the standby reported "{SR}"; false when the link failed.
bool send_stream(Q7RedServer* s) {
  Q7RedContext* ctx = s->ctx;
  // Held for the whole stream, including the wait for the standby's answer, so the images cannot
  // be freed under it. The cycle thread does not take this lock; snapshot_pending keeps it away
  // from image B.
  std::lock_guard<std::mutex> images(s->images_lock);
  // Looked at under the lock, since the images may have been freed after the snapshot was
  // announced. The snapshot is then dropped, but the link stays up.
  if (!s->standby_running || s->role != Q7RED_ROLE_ACTIVE || !s->image_a || !s->image_b) {
    s->snapshot_pending = 0;
    return true;
  }
  uint8_t m[4];
  Q7Red_PutMessage(m, Q7RED_ROLE_ACTIVE, Q7RED_STATE_DATA);
  s->last_status = GetTickCount();
  if (!send_bytes(s, m, 4)) return false;
  Q7RedStreamWriter w;
  Q7Red_WriterInit(&w, stream_send, s);
  const bool full = s->full_copy_next;
  bool ok = true;
  for (int t = 0; ok && t < Q7RED_TABLES; ++t) {
    uint32_t base = s->table_offset[t], size = s->table_size[t];
    for (uint32_t at = 0; ok && at < size; at += Q7RED_TABLE_PIECE) {
      uint32_t n = size - at < Q7RED_TABLE_PIECE ? size - at : Q7RED_TABLE_PIECE;
      const uint8_t* b = s->image_b + base + at;
      uint8_t* a = s->image_a + base + at;
      // Image A holds what the standby was last sent, so equal pieces are skipped. In a full copy
      // every piece goes out, whatever A holds.
      if (!full && std::memcmp(a, b, n) == 0) continue;
      ok = Q7Red_WriteTablePiece(&w, uint8_t(t), at, b, n);
      // A is updated even when the write failed; that does no harm, because the failure drops the
      // connection and the next one begins with A cleared and a full copy.
      std::memcpy(a, b, n);
    }
  }
  if (ok && s->retain_flag_marked) {
    ok = Q7Red_WriteRetainFlag(&w, s->retain_flag);
    s->retain_flag_marked = 0;
  }
  for (int k = 0; ok && k < Q7RED_RETAIN_BLOCKS; ++k)
    if (s->retain_marked[k]) {
      ok = Q7Red_WriteRetainBlock(&w, uint8_t(k), s->retain[k]);
      s->retain_marked[k] = 0;
    }
  ok = ok && send_schedule(s, &w);
  uint64_t sent = w.total + w.used;
  // The next pause follows what this stream carried: 30,000 bytes give 11 ms. The network and
  // clock record, written later, is not counted.
  s->interval = interval_for(sent);
  if (ok && full) {
    Q7Red_Trace(ctx, "S> Complete app data sent to slave - system is ready");
    s->full_copy_next = 0;
    s->snapshot_copied = 0;
  }
  // The flush must come before the wait below: records still held in the writer would leave the
  // standby waiting for the rest while this side waits for its answer.
  ok = ok && Q7Red_WriteNetClock(&w, netclock(s)) && Q7Red_WriterFlush(&w);
  uint8_t block[Q7RED_STATUS_BLOCK_SIZE];
  Q7RedStandbyStatus st{};
  // The status block is the standby's acknowledgement; without it the link counts as lost, and the
  // data is sent in full to the next connection.
  if (!ok || !recv_bytes(s, block, sizeof block) || !Q7Red_GetStatusBlock(block, &st)) {
    if (ok) Q7Red_Trace(ctx, "S> No status from the slave after the data");
    return false;
  }
  q7red_set_standby_lan1(ctx, st.lan1_up);
  q7red_set_activity_bits(ctx, st.activity);
  if (st.sched_differs && ctx->hooks.mark_schedule_changed)
    ctx->hooks.mark_schedule_changed(ctx->hooks.env);
  // Cleared only now, because this hands image B and the retain pages back to the cycle thread,
  // which may overwrite them from here on.
  s->snapshot_pending = 0;
  q7red_set_standby_running(ctx, s->standby_running);
  return true;
}

// One message of the standby; false when the link failed.
bool handle_message(Q7RedServer* s, const uint8_t m[4]) {
  char a, b;
  if (!Q7Red_GetMessage(m, &a, &b) || a != 'S') return false;
  if (b == '1') return serve_code_info(s);
  if (b == '2') return serve_code(s);
  if (b != '0' && b != 'R') return false;
  // Set before send_stream, which looks at it: a '0' that arrives while a snapshot is pending
  // makes send_stream discard that snapshot.
  s->standby_running = b == 'R';
  // Data goes out only in reply to a message, at a moment when the standby is reading, and the
  // status follows it.
  if (s->snapshot_pending && !send_stream(s)) return false;
  if (!send_status(s)) return false;
  Sleep(1);
  return true;
}

void accept_standby(Q7RedServer* s) {
  Q7RedContext* ctx = s->ctx;
  q7red_set_standby_running(ctx, 0);
  int32_t c = q7red_accept(s->listener, q7red_address(ctx->settings.partner_link));
  if (c < 0) {
    // The listener does not block, so this sets the pace of the polling and lets the thread loop
    // look at its stop state between tries.
    Sleep(100);
    return;
  }
  {
    std::lock_guard<std::mutex> images(s->images_lock);
    // Only the exchanged tables are cleared; the header that Q7Red_PrepareExchange copied into A
    // stays.
    if (s->image_a) {
      for (int t = 0; t < Q7RED_TABLES; ++t)
        std::memset(s->image_a + s->table_offset[t], 0, s->table_size[t]);
    }
  }
  s->client = c;
  s->full_copy_next = 1;
  s->snapshot_pending = 0;
  s->snapshot_copied = 0;
  // Set after the exchange flags, so that a cycle which sees a standby does not work with the
  // flags of the connection before.
  s->standby_connected = 1;
  Q7Red_Trace(ctx, "S> Client here");
  if (!send_status(s)) drop_standby(s);
}

DWORD server_thread(void* argument) {
  auto* s = static_cast<Q7RedServer*>(argument);
  Q7Red_Trace(s->ctx, "S> Server running");
  while (s->thread_state == 1) {
    // Done between messages on this thread, so the socket is not closed while a transfer is using
    // it.
    if (s->drop_asked.exchange(0)) drop_standby(s);
    if (s->client < 0) {
      accept_standby(s);
      continue;
    }
    int ready = q7red_wait_readable(s->client, 10);
    if (ready != 0) {
      uint8_t m[4];
      if (ready < 0 || !recv_bytes(s, m, 4) || !handle_message(s, m)) {
        drop_standby(s);
        continue;
      }
    }
    // last_status moves when this side sends a status or begins a stream, and both answer the
    // standby; a silent standby therefore runs into this limit. Timer 1 applies to a running
    // standby, timer 5 to any other.
    uint32_t idle = s->standby_running ? timeout(s, 1) : timeout(s, 5);
    if (q7red_since(s->last_status) > idle) drop_standby(s);
  }
  drop_standby(s);
  Q7Red_Trace(s->ctx, "S> Server stopped");
  // Written last: Q7Red_DeleteServer waits for this 0 before it joins the thread and frees the
  // server.
  s->thread_state = 0;
  return 0;
}

// The caller holds images_lock, since a stream may be reading both images.
void free_images(Q7RedServer* s) {
  std::free(s->image_a);
  std::free(s->image_b);
  s->image_a = s->image_b = nullptr;
  s->size = 0;
}

// GETACTIVERTSTAT's status block and ACTIVERTSWITCH's server, bound by class name.
void bind_blocks(Q7RedServer* s, Q7Database* db) {
  // Cleared first: the new database may lack the class, and the old pointer would lead into the
  // former database.
  s->status_block = nullptr;
  uint32_t used = Q7DB_GetTable(db, Q7TB_FBCLASSES) ? Q7DB_GetTable(db, Q7TB_FBCLASSES)->used : 0;
  for (uint32_t i = 0; i < used; ++i) {
    Q7FbClass* c = Q7Fb_GetClass(db, i);
    if (!c || !c->class_data) continue;
    if (std::strncmp(c->name, "GETACTIVERTSTAT", sizeof c->name) == 0 && c->class_size >= 12) {
      // Twelve bytes are asked for because Q7Red_TakeSnapshot writes offsets 0 to 11.
      s->status_block = Q7DB_FromOffset(db, c->class_data, 12);
    } else if (std::strncmp(c->name, "ACTIVERTSWITCH", sizeof c->name) == 0 && c->class_size >= 4) {
      // The class data gets a token, not a pointer: once the server is gone, the lookup gives null
      // instead of a stale address.
      if (uint8_t* p = Q7DB_FromOffset(db, c->class_data, 4)) std::memcpy(p, &s->token, 4);
    }
  }
}

}  // namespace

// ---- entries -------------------------------------------------------------------------------

Q7RedServer* Q7Red_CreateServer(Q7RedContext* ctx, int id, uint16_t port) {
  if (!ctx) return nullptr;
  int32_t listener = q7red_listen(ctx->settings.own_link, port);
  if (listener < 0) return nullptr;
  auto* s = new Q7RedServer();
  s->ctx = ctx;
  s->id = id;
  s->listener = listener;
  s->client = -1;
  s->role = Q7RED_ROLE_NONE;
  s->full_copy_next = 1;
  s->interval = 1;
  // Set 25 seconds back so that the first stream already carries the clock.
  s->last_clock = GetTickCount() - 25000;
  s->token = q7red_register_server(s);
  // Must be 1 before the thread starts, or its loop would end at once.
  s->thread_state = 1;
  ctx->server = s;
  s->thread = q7red_start_thread(server_thread, s, 117);
  if (!s->thread) {
    ctx->server = nullptr;
    q7red_unregister_server(s);
    q7red_close(&s->listener);
    delete s;
    return nullptr;
  }
  return s;
}

Q7RedServer* Q7Red_CreateServer(int id, uint16_t port) {
  return Q7Red_CreateServer(Q7Red_DriverContext(), id, port);
}

// Not to be called from the server thread, which would wait for itself. The thread is joined
// before the sockets and images go, so nothing else in the server still uses them.
void Q7Red_DeleteServer(Q7RedServer* s) {
  if (!s) return;
  if (s->thread_state != 0) {
    s->thread_state = 2;
    while (s->thread_state != 0) Sleep(100);
  }
  q7red_join(&s->thread);
  q7red_unregister_server(s);
  q7red_close(&s->client);
  q7red_close(&s->listener);
  {
    std::lock_guard<std::mutex> images(s->images_lock);
    free_images(s);
  }
  if (s->ctx && s->ctx->server == s) s->ctx->server = nullptr;
  delete s;
}

void Q7Red_InvalidateCodeCache(Q7RedServer* s) {
  if (!s) return;
  std::lock_guard<std::mutex> guard(s->cache_lock);
  s->cache.reset();
}

void Q7Red_FillCodeCache(Q7RedServer* s, Q7MemSet* set) {
  if (!s || !set) return;
  const Q7MemBlock& b = set->code;
  const uint8_t* data = b.current ? b.current : b.data;
  // An image too short to hold its CRC is not cached either; open_code then falls back to the code
  // file.
  if (!(b.flags & Q7MEM_ALLOCATED) || !data || b.size < 4) {
    Q7Red_InvalidateCodeCache(s);
    return;
  }
  // A copy of its own: a stop may free the block while the code is being sent.
  auto code = std::make_shared<Q7RedCode>();
  code->bytes.assign(data, data + b.size);
  code->crc = q7red_code_crc(data, b.size);
  std::lock_guard<std::mutex> guard(s->cache_lock);
  // Only the pointer is exchanged under the lock; a transfer already running finishes with the
  // copy it holds.
  s->cache = std::move(code);
}

uint32_t Q7Red_CodeCrc(Q7RedServer* s, uint32_t* size) {
  if (size) *size = 0;
  if (!s) return 0xFFFFFFFFu;
  // Size and CRC come from the same copy, so they match even when the cache is replaced meanwhile.
  std::shared_ptr<const Q7RedCode> code = open_code(s);
  if (!code || code->bytes.size() < 4) return 0xFFFFFFFFu;
  if (size) *size = uint32_t(code->bytes.size());
  return code->crc;
}

void Q7Red_PrepareExchange(Q7RedServer* s, uint32_t size, Q7Database* db) {
  if (!s || !db) return;
  uint32_t db_size = Q7DB_GetSize(db);
  if (size == 0 || size > db_size) size = db_size;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> images(s->images_lock);
    free_images(s);
    // At least one byte is asked for, since calloc of 0 may return null and would look like a lack
    // of memory.
    s->image_a = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    s->image_b = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!s->image_a || !s->image_b) {
      free_images(s);
      Q7Red_Report(s->ctx, "Redundancy: no memory for the exchange images; no data reaches the "
                           "standby");
    } else {
      s->size = size;
      std::memcpy(s->image_a, db->tables, Q7DB_HEADER_SIZE);
    }
    for (int t = 0; t < Q7RED_TABLES; ++t) {
      uint32_t at = 0;
      uint32_t n = s->image_a ? q7red_exchanged_size(db, t, &at) : 0;
      // A table that reaches past the image is left out of the exchange. The 64-bit sum cannot
      // wrap: 0xFFFFFFF0 + 0x20 stays above any size, where 32 bits would give 0x10.
      if (uint64_t(at) + n > size) n = 0;
      s->table_offset[t] = at;
      s->table_size[t] = n;
      total += n;
    }
  }
  bind_blocks(s, db);
  s->alerts = 0;
  s->full_copy_next = 1;
  s->snapshot_pending = 0;
  s->snapshot_copied = 0;
  s->period_active = 0;
  // Ten seconds back is more than the longest interval of 800 ms, so the first cycle may take a
  // snapshot at once.
  s->last_snapshot = GetTickCount() - 10000;
  s->interval = interval_for(total);
  Q7Red_Trace(s->ctx, "S> Exchange data = %lu bytes", static_cast<unsigned long>(total));
}

void Q7Red_ReleaseExchange(Q7RedServer* s) {
  if (!s) return;
  // A stream of the last snapshot still going to the standby ends first.
  while (s->snapshot_pending && s->standby_connected) Sleep(10);
  std::lock_guard<std::mutex> images(s->images_lock);
  free_images(s);
  s->status_block = nullptr;
}

void Q7Red_TakeSnapshot(Q7RedServer* s, Q7Database* db) {
  if (!s || !db) return;
  // The block is filled on each call, before the interval is looked at, so the application sees
  // the present state in every cycle.
  if (uint8_t* b = s->status_block) {
    uint32_t alerts = s->alerts, swap = s->swap_estimate;
    std::memcpy(b, &alerts, 4);
    std::memcpy(b + 4, &swap, 4);
    b[8] = 1;
    b[9] = s->standby_connected ? 1 : 0;
    b[10] = s->standby_running ? 1 : 0;
    b[11] = s->swap ? 1 : 0;
  }
  ++s->cycles;
  // A period begins once the interval has passed and stays open until Q7Red_CheckSendTimeout
  // closes it. With an interval of 101 ms and cycles of 20 ms, the next one begins after 120 ms.
  if (s->period_active || uint32_t(GetTickCount() - s->last_snapshot) < s->interval) return;
  s->period_active = 1;
  s->period_start = s->last_snapshot = GetTickCount();
  s->cycles = 0;
  // While a snapshot is pending, image B belongs to the server thread and must not be overwritten.
  if (!s->standby_connected || !s->standby_running || !s->image_b || s->snapshot_pending) return;
  // A full copy that was announced but not completed is offered again from the snapshot already in
  // image B.
  if (s->full_copy_next && s->snapshot_copied) {
    s->snapshot_pending = 1;
    return;
  }
  std::memcpy(s->image_b, db, s->size);
  const Q7RedHooks& h = s->ctx->hooks;
  // Marks are set here and cleared by send_stream once the page is written, so a page not yet sent
  // keeps its mark even when it is not taken again.
  for (int k = 0; k < Q7RED_RETAIN_BLOCKS && h.retain_take_block; ++k)
    if (h.retain_take_block(h.env, k, s->retain[k])) s->retain_marked[k] = 1;
  if (h.retain_take_flag && h.retain_take_flag(h.env, &s->retain_flag)) s->retain_flag_marked = 1;
  s->snapshot_copied = 1;
  // Set last, since this is what lets the server thread read the image and the pages filled above.
  s->snapshot_pending = 1;
}

void Q7Red_CheckSendTimeout(Q7RedServer* s) {
  if (!s || !s->period_active) return;
  // A full copy is exempt from the limit: its period closes at once and raises no alert, however
  // long the sending takes.
  if (!s->full_copy_next && s->snapshot_pending && s->standby_connected &&
      q7red_since(s->period_start) < timeout(s, 3))
    return;  // looked at again after the next cycle: the cycle never waits on the partner
  s->swap = 0;
  s->period_active = 0;
  if (!s->full_copy_next && s->snapshot_pending && s->standby_connected) {
    // The late snapshot is not cancelled; it stays pending and holds off new ones until the server
    // thread has dealt with it.
    s->alerts = s->alerts + 1;
    Q7Red_Trace(s->ctx, "S> ALERT: timeout sending data!");
  }
}

void Q7Red_EndCycle(Q7RedServer* s) {
  if (s && s->ctx) s->ctx->role.takeover = 0;
}

int Q7Red_IsSendingCode(Q7RedServer* s) { return s ? s->sending_code.load() : 0; }

void Q7Red_SetRole(Q7RedServer* s, char role) {
  if (s) s->role = role;
}

void Q7Red_SetSwap(Q7RedServer* s, uint32_t estimate) {
  if (!s) return;
  // The estimate goes in before the flag, so a cycle that sees the flag also finds the new value.
  s->swap_estimate = estimate;
  s->swap = 1;
}

void Q7Red_NotifyCodeChanged(Q7RedServer* s) {
  // A change made while no standby is connected is not kept for the next one.
  if (s && s->standby_connected) s->code_changed = 1;
}

void Q7Red_SetAppRunning(Q7RedServer* s, int running) {
  if (!s) return;
  s->app_running = running ? 1 : 0;
  if (!running) {
    s->swap_estimate = 0;
    s->swap = 0;
  }
}

int Q7Red_StandbyConnected(Q7RedServer* s) { return s ? s->standby_connected.load() : 0; }

void q7red_drop_standby(Q7RedServer* s) {
  if (!s) return;
  // The server thread owns the connection: it is asked to drop it and does so at once.
  s->drop_asked = 1;
  // The wait also ends when the server thread is not running, as nobody would then serve the
  // request.
  for (int waited = 0; s->standby_connected && s->thread_state == 1 && waited < 5000; waited += 10)
    Sleep(10);
}

void Q7Red_ResetStandby(Q7RedServer* s) {
  if (!s) return;
  // Taking the role away first makes send_stream refuse a snapshot that it has not begun, so the
  // drop need not wait for one.
  s->role = Q7RED_ROLE_NONE;
  s->code_changed = 0;
  s->app_running = 0;
  s->snapshot_pending = 0;
  s->snapshot_copied = 0;
  s->full_copy_next = 1;
  q7red_drop_standby(s);
  std::lock_guard<std::mutex> images(s->images_lock);
  free_images(s);
}

// Reading clears the request, so one PASSIVE query leads to one switch.
int Q7Red_TakeSwitchRequest(Q7RedServer* s) { return s ? s->switch_request.exchange(0) : 0; }

void Q7Red_AnswerQuery(Q7RedServer* s, Q7CsServer* requests, int slot) {
  if (!s || !requests) return;
  const uint8_t* frame = Q7Cs_GetRequestFrame(requests, slot);
  uint16_t n = Q7Cs_GetRequestLength(requests, slot);
  if (!frame || n < 5) return;
  uint32_t text = frame[3] > 1 ? frame[3] - 1u : 0;  // the length counts the kind byte
  // The length in the frame is not relied on beyond what arrived: with 11 bytes received and a
  // length byte of 200, the text is cut from 199 to 6, just enough for "q7red?".
  if (text > n - 5u) text = n - 5u;
  std::string q(reinterpret_cast<const char*>(frame + 5), text);
  q = q.substr(0, q.find('\0'));
  std::string answer;
  if (q == "q7red?") {
    answer = "q7red=S;c=";
    // 0 means no standby, R one that runs its copy, U one that is connected but not running.
    answer += !s->standby_connected ? "0;" : s->standby_running ? "R;" : "U;";
  } else if (q == "q7red:PASSIVE") {
    // Without a standby there is no partner to take over, so the request is refused. Otherwise it
    // is only noted here, and Q7Red_TakeSwitchRequest hands it on.
    if (!s->standby_connected) {
      answer = "FAIL";
    } else {
      answer = "q7red=C";
      s->switch_request = 1;
    }
  } else {
    return;
  }
  uint8_t* out = Q7Cs_GetAnswerFrame(requests, slot);
  if (uint32_t k = out ? Q7Red_PutQueryAnswer(frame, answer.c_str(), out, Q7CS_BUFFER) : 0)
    Q7Cs_SendRawAnswer(requests, slot, uint16_t(k));
}

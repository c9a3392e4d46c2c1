// The standby client: on the client thread it connects to the active side's redundancy
// server, makes its code file equal to the active one's, builds the same application
// without running it, takes in the data stream, reports its own status back, and ends when
// the active controller disappears.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/ce_base.h"
#include "core/os/q7_bytes.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "host/winsock.h"
#include "platform/sched_file.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

bool stop_asked(void* env) { return Q7Red_StopRequested(static_cast<Q7RedContext*>(env)) != 0; }

uint32_t recv_timeout(const Q7RedClient* c) { return Q7Red_Timeout(c->ctx, 2); }
uint32_t send_timeout(const Q7RedClient* c) { return Q7Red_Timeout(c->ctx, 1); }

bool send_bytes(Q7RedClient* c, const void* data, uint32_t n) {
  return q7red_send_all(c->link, data, n, send_timeout(c), stop_asked, c->ctx);
}

bool recv_bytes(Q7RedClient* c, void* data, uint32_t n) {
  return q7red_recv_all(c->link, data, n, recv_timeout(c), stop_asked, c->ctx);
}

bool send_message(Q7RedClient* c, char a, char b) {
  uint8_t m[4];
  Q7Red_PutMessage(m, a, b);
  return send_bytes(c, m, 4);
}

bool send_status(Q7RedClient* c) { return send_message(c, 'S', c->app_running ? 'R' : '0'); }

// The address as a number whose last octet weighs most (its bytes read little-endian).
uint32_t weight(const char* text) {
  uint32_t a = q7red_address(text);
  uint8_t b[4];
  std::memcpy(b, &a, 4);
  return Q7_GetLE32(b);
}

bool heard_serial(const Q7RedClient* c) { return q7red_active_heard_serial(c->ctx); }

// Waits `ms` in steps of 10 ms; false when a stop was asked meanwhile.
bool pause(Q7RedClient* c, uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += 10) {
    if (Q7Red_StopRequested(c->ctx)) return false;
    Sleep(10);
  }
  return !Q7Red_StopRequested(c->ctx);
}

// ---- schedule file ---------------------------------------------------------------------------

void schedule_identity(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  c->sched_size = 0;
  c->sched_crc = 0;
  if (!ctx->hooks.read_schedule) return;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(SCHED_FILE_MAX));
  uint32_t n = 0;
  if (buffer && ctx->hooks.read_schedule(ctx->hooks.env, buffer, SCHED_FILE_MAX, &n) == 1) {
    c->sched_size = n;
    c->sched_crc = Q7Red_ScheduleCrc(buffer, n);
  }
  std::free(buffer);
}

// ---- code synchronisation ------------------------------------------------------------------

// CRC and size of this controller's code file (-1 and 0 when there is none).
uint32_t local_code_crc(Q7RedClient* c, uint32_t* size) {
  if (c->ctx->server) return Q7Red_CodeCrc(c->ctx->server, size);
  std::vector<uint8_t> bytes;
  *size = 0;
  if (!q7red_read_code_file(c->ctx, &bytes)) return 0xFFFFFFFFu;
  *size = uint32_t(bytes.size());
  return q7red_code_crc(bytes.data(), *size);
}

// The code taken over is kept only when it came whole, its CRC is the announced one and it
// passes the code-image check; it is written beside the code file and renamed into place.
void store_code(Q7RedClient* c, const uint8_t* code, uint32_t n, uint32_t crc) {
  Q7RedContext* ctx = c->ctx;
  Q7CodeImage image{code, n};
  if (q7red_code_crc(code, n) != crc || Q7Code_Check(&image) != 0) {
    Q7Red_Trace(ctx, "C> ERROR: App code from master is damaged");
    Q7Red_Report(ctx, "Redundancy: the code taken from the active controller fails its check; "
                      "the stored code is kept");
    return;
  }
  if (!q7red_write_code_file(ctx, code, n)) Q7Red_Trace(ctx, "C> ERROR: Cannot save memory for code");
}

// false when the link failed.
bool code_sync(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  uint8_t block[Q7RED_CODE_INFO_SIZE];
  Q7RedCodeInfo info;
  if (!send_message(c, 'S', '1') || !recv_bytes(c, block, sizeof block)) return false;
  if (!Q7Red_GetCodeInfo(block, &info)) return false;
  uint32_t local_size = 0;
  uint32_t local = local_code_crc(c, &local_size);
  Q7Red_Trace(ctx, "C> Check CRCs: Local=%08lX - Master=%08lX (size=%lu)",
              static_cast<unsigned long>(local), static_cast<unsigned long>(info.crc),
              static_cast<unsigned long>(info.size));
  q7red_set_line_codes(ctx, info.line);
  q7red_set_mirrors(ctx, info.mirroring, info.mirror);
  if (info.sched_size != 0 && (info.sched_size != c->sched_size || info.sched_crc != c->sched_crc))
    c->sched_differs = 1;
  if (local == info.crc) {
    Q7Red_Trace(ctx, "C> App code is up to date");
    return true;
  }
  if (info.size == 0) {
    Q7Red_Trace(ctx, "C> No code available from master");
    return true;
  }
  uint8_t* code = info.size <= Q7DB_MAX_SIZE ? static_cast<uint8_t*>(std::malloc(info.size)) : nullptr;
  if (!code) {
    Q7Red_Trace(ctx, "C> ERROR: Cannot allocate memory for code");
    return true;
  }
  bool ok = send_message(c, 'S', '2') && recv_bytes(c, code, info.size);
  if (ok) {
    Q7Red_Trace(ctx, "C> App code loaded from master");
    store_code(c, code, info.size, info.crc);
  }
  std::free(code);
  return ok;
}

// ---- the data stream -------------------------------------------------------------------------

uint32_t stream_recv(void* env, uint8_t* buffer, uint32_t max) {
  auto* c = static_cast<Q7RedClient*>(env);
  return q7red_recv_some(c->link, buffer, max, recv_timeout(c), stop_asked, c->ctx);
}

bool valid_mask(uint32_t mask) {
  uint32_t m = ntohl(mask);
  return m != 0 && (~m & (~m + 1)) == 0;
}

}  // namespace

namespace {

// The carried LAN1 settings, checked before anything is written: a host address (first octet
// 1..223) in a network of a contiguous mask, not that network's own or broadcast address,
// and a gateway that lies in it.
bool lan1_usable(const Q7RedNetClock& n) {
  uint32_t a = ntohl(n.address), m = ntohl(n.mask);
  if (!valid_mask(n.mask) || (a >> 24) == 0 || (a >> 24) > 223) return false;
  if (m < 0xFFFFFFFEu && ((a & ~m) == 0 || (a & ~m) == ~m)) return false;
  uint32_t g = ntohl(n.gateway);
  return n.gateway == 0 || n.gateway == 0xFFFFFFFFu || (g & m) == (a & m);
}

// False when the settings are refused (LAN1 left as it is).
bool apply_lan1(Q7RedClient* c, const Q7RedNetClock& n) {
  Q7RedContext* ctx = c->ctx;
  const Q7RedHooks& h = ctx->hooks;
  if (n.address == 0) return true;
  if (n.address == 0xFFFFFFFFu) {
    char temp[16] = "";
    if (h.lan_make_temp_ip) h.lan_make_temp_ip(h.env, temp);
    if (h.lan_set_ip) h.lan_set_ip(h.env, 1, temp, "255.255.255.0", 0, nullptr);
    if (h.lan_set_power) h.lan_set_power(h.env, 1, 0);
  } else {
    if (!lan1_usable(n)) {
      char a[16], m[16];
      q7red_address_text(n.address, a);
      q7red_address_text(n.mask, m);
      Q7Red_Report(ctx, "Redundancy: the LAN1 settings from the active controller (%s mask %s) "
                        "are not usable; LAN1 is left as it is", a, m);
      return false;
    }
    char a[16], m[16], g[16] = "0.0.0.0";
    q7red_address_text(n.address, a);
    q7red_address_text(n.mask, m);
    if (n.gateway != 0 && n.gateway != 0xFFFFFFFFu) q7red_address_text(n.gateway, g);
    if (h.lan_set_ip) h.lan_set_ip(h.env, 1, a, m, 0, n.gateway == 0 ? nullptr : g);
    if (h.lan_set_power) h.lan_set_power(h.env, 1, 1);
  }
  if (h.lan_rebind_lan1) h.lan_rebind_lan1(h.env);
  return true;
}

void apply_clock(Q7RedClient* c, const Q7RedNetClock& n) {
  const Q7RedHooks& h = c->ctx->hooks;
  if (!Q7Red_NetClockUsable(n) || !h.get_time || !h.set_time) return;
  SYSTEMTIME now{};
  h.get_time(h.env, &now);
  bool same_date = now.wYear == n.year && now.wMonth == n.month && now.wDay == n.day;
  int32_t ours = int32_t(now.wHour) * 3600 + now.wMinute * 60 + now.wSecond;
  int32_t theirs = int32_t(n.hour) * 3600 + n.minute * 60 + n.second;
  int32_t diff = ours > theirs ? ours - theirs : theirs - ours;
  if (same_date && diff <= 2) return;
  SYSTEMTIME t = now;  // milliseconds kept
  t.wYear = n.year;
  t.wMonth = n.month;
  t.wDay = n.day;
  t.wHour = n.hour;
  t.wMinute = n.minute;
  t.wSecond = n.second;
  h.set_time(h.env, &t);
}

void close_schedule(Q7RedClient* c) {
  c->sched_file.clear();
  c->sched_file.shrink_to_fit();
  c->sched_open = 0;
}

void end_schedule(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  if (!c->sched_open) return;
  // The path the record carried is never used: the file goes to the installed schedule.
  int rc = ctx->hooks.install_schedule
               ? ctx->hooks.install_schedule(ctx->hooks.env, c->sched_file.data(),
                                             uint32_t(c->sched_file.size()))
               : 1;
  if (rc == 0) {
    c->sched_differs = 0;
    c->sched_size = uint32_t(c->sched_file.size());
    c->sched_crc = Q7Red_ScheduleCrc(c->sched_file.data(), c->sched_size);
  } else {
    Q7Red_Report(ctx, "Redundancy: the schedule file from the active controller could not be "
                      "installed");
  }
  close_schedule(c);
}

// One stream, up to its closing record; false when it broke (nothing of it is kept).
bool read_stream(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  uint32_t start = GetTickCount();
  q7red_drop_staged(c);
  Q7RedStreamReader reader;
  Q7Red_ReaderInit(&reader, stream_recv, c);
  static_assert(Q7RED_TABLE_PIECE_MAX >= Q7RED_NETCLOCK_SIZE);
  uint8_t scratch[Q7RED_TABLE_PIECE_MAX];
  const char* why = nullptr;
  for (;;) {
    Q7RedRecord r;
    int kind = Q7Red_ReadRecord(&reader, scratch, &r);
    if (kind == Q7RED_RECORD_ERROR) {
      why = r.why;
      break;
    }
    if (kind == Q7RED_RECORD_TABLE) {
      if (!c->db || !q7red_stage_table(c, r.table, r.offset, r.data, r.n)) {
        why = "a table piece outside the exchanged tables";
        break;
      }
    } else if (kind == Q7RED_RECORD_SCHED_START) {
      close_schedule(c);
      c->sched_open = 1;
    } else if (kind == Q7RED_RECORD_SCHED_PIECE) {
      if (!c->sched_open) continue;
      if (c->sched_file.size() + r.n > SCHED_FILE_MAX) {
        why = "a schedule file larger than a schedule file may be";
        break;
      }
      c->sched_file.insert(c->sched_file.end(), r.data, r.data + r.n);
    } else if (kind == Q7RED_RECORD_SCHED_END) {
      end_schedule(c);
    } else if (kind == Q7RED_RECORD_RETAIN_FLAG) {
      q7red_stage_flag(c, r.word);
    } else if (kind == Q7RED_RECORD_RETAIN_BLOCK) {
      if (!q7red_stage_retain(c, r.block, r.data)) {
        why = "more retain blocks than retain storage has";
        break;
      }
    } else if (kind == Q7RED_RECORD_NETCLOCK) {
      q7red_commit_stream(c);
      c->stream_start = start;
      // The partner is the address LAN1 takes; settings LAN1 refuses name no partner.
      if (!q7red_partner_taken(ctx) && apply_lan1(c, r.netclock))
        q7red_set_partner(ctx, r.netclock.address, 1);
      apply_clock(c, r.netclock);
      c->data_received = 1;
      return true;
    }
  }
  Q7Red_Trace(ctx, "C> Data stream broken: %s", why ? why : "");
  q7red_drop_staged(c);
  close_schedule(c);
  return false;
}

bool send_status_block(Q7RedClient* c) {
  Q7RedContext* ctx = c->ctx;
  Q7RedStandbyStatus s{};
  s.running = c->app_running;
  s.lan1_up = ctx->hooks.lan1_link && ctx->hooks.lan1_link(ctx->hooks.env) ? 1 : 0;
  s.activity = q7red_activity_bits(ctx);
  s.sched_differs = c->sched_differs;
  uint8_t block[Q7RED_STATUS_BLOCK_SIZE];
  Q7Red_PutStatusBlock(s, block);
  return send_bytes(c, block, sizeof block);
}

// ---- slave mode ----------------------------------------------------------------------------

void master_stopped(Q7RedClient* c) {
  Q7Red_Trace(c->ctx, "C> Master has stopped the application (asked by debugger)!");
  Q7Red_CloseMirrorPorts(c->ctx);
  if (c->ctx->alive) c->ctx->alive->partner_taken = 0;
  q7red_release_copy(c);
}

void check_gateway(Q7RedClient* c) {
  if (!c->gateway_pending) {
    // A gateway thread ends while the active side is not heard; it serves again once it is,
    // for as long as the session lasts (its connection is made again when a relay needs it).
    if (c->gateway_up && c->gateway_state == 0 &&
        (heard_serial(c) || q7red_active_heard_udp(c->ctx)))
      q7red_start_gateway(c);
    return;
  }
  int r = q7red_check_connect(c->gateway);
  if (r == 1) return;
  c->gateway_pending = 0;
  if (r == 0) {
    Q7Red_Trace(c->ctx, "C> Connection established with partner host link");
    c->gateway_up = 1;
    q7red_start_gateway(c);
  } else {
    q7red_close(&c->gateway);
  }
}

// One connected session: 1 when it ended by a link error with the active side no longer
// heard and a complete copy kept, else 0 (the copy released).
int slave_mode(Q7RedClient* c, char role) {
  Q7RedContext* ctx = c->ctx;
  Q7Red_Trace(ctx, "C> Slave mode - connected to partner server...");
  c->slave_mode = 1;
  q7red_release_copy(c);
  if (role == Q7RED_ROLE_ACTIVE) c->saw_active = 1;
  bool error = !code_sync(c);
  c->data_received = 0;
  if (!error) error = !send_status(c);
  c->gateway = -1;
  c->gateway_up = 0;
  q7red_set_priority(117);
  // The gateway's connection to the active side's workstation port.
  if (!error && ctx->cs && ctx->settings.gateway_port) {
    c->gateway = q7red_connect(ctx->settings.own_link, 0, ctx->settings.partner_link,
                               ctx->settings.gateway_port);
    c->gateway_pending = c->gateway >= 0;
  }
  uint32_t last_message = GetTickCount();
  while (!error && !Q7Red_StopRequested(ctx)) {
    check_gateway(c);
    uint8_t m[4];
    int ready = q7red_wait_readable(c->link, 10);
    if (ready == 0) {
      if (q7red_since(last_message) <= recv_timeout(c)) continue;
      Q7Red_Trace(ctx, "C> connection lost on timeout");
      error = true;
      break;
    }
    if (ready < 0 || !recv_bytes(c, m, 4)) {
      if (Q7Red_StopRequested(ctx)) break;
      Q7Red_Trace(ctx, "C> Connection lost when receiving");
      error = true;
      break;
    }
    last_message = GetTickCount();
    char r, state;
    if (!Q7Red_GetMessage(m, &r, &state)) {
      error = true;
      break;
    }
    if (r == Q7RED_ROLE_ACTIVE) c->saw_active = 1;
    if (r == Q7RED_ROLE_ACTIVE && state == Q7RED_STATE_DATA) {
      error = !read_stream(c) || !send_status_block(c);
      continue;
    }
    if (r == Q7RED_ROLE_ACTIVE && state == Q7RED_STATE_CHANGED) {
      master_stopped(c);
      if (!code_sync(c)) {
        error = true;
        break;
      }
    }
    if (state == Q7RED_STATE_RUNNING && (r == Q7RED_ROLE_ACTIVE || r == Q7RED_ROLE_NONE) &&
        !c->app_running)
      q7red_load_copy(c);
    else if (state == Q7RED_STATE_IDLE && (r == Q7RED_ROLE_ACTIVE || r == Q7RED_ROLE_NONE) &&
             c->app_running)
      master_stopped(c);
    if (!send_status(c)) error = true;
  }
  q7red_set_priority(119);
  q7red_stop_gateway(c);
  q7red_close(&c->gateway);
  c->gateway_pending = 0;
  c->slave_mode = 0;
  if (c->db) {
    if (heard_serial(c)) pause(c, 700);
    if (error && !heard_serial(c) && q7red_copy_complete(c) && !Q7Red_StopRequested(ctx)) {
      c->swap_estimate = Q7Red_SwapTime(c->stream_start);
      return 1;
    }
  }
  q7red_release_copy(c);
  return 0;
}

}  // namespace

// ---- entries -------------------------------------------------------------------------------

Q7RedClient* Q7Red_CreateClient(Q7RedContext* ctx) {
  if (!ctx) return nullptr;
  auto* c = new Q7RedClient();
  c->ctx = ctx;
  c->link = -1;
  c->gateway = -1;
  c->load_backoff = 3000;
  schedule_identity(c);
  ctx->client = c;
  return c;
}

Q7RedClient* Q7Red_CreateClient() { return Q7Red_CreateClient(Q7Red_DriverContext()); }

void Q7Red_DeleteClient(Q7RedClient* c) {
  if (!c) return;
  q7red_stop_gateway(c);
  q7red_close(&c->gateway);
  q7red_close(&c->link);
  q7red_release_copy(c);
  if (c->ctx && c->ctx->client == c) c->ctx->client = nullptr;
  delete c;
}

uint32_t Q7Red_SwapTime(uint32_t start) { return q7red_since(start); }

int Q7Red_RunClient(Q7RedClient* c) {
  if (!c) return 0;
  Q7RedContext* ctx = c->ctx;
  const Q7RedSettings& s = ctx->settings;
  c->gateway = -1;
  c->slave_mode = 0;
  c->partner_lower = weight(s.partner_link) < weight(s.own_link);
  q7red_set_priority(119);
  for (;;) {
    if (Q7Red_StopRequested(ctx)) return 0;
    c->link = q7red_connect(s.own_link, s.client_port, s.partner_link, s.port);
    if (c->link < 0) {
      if (!heard_serial(c)) return 1;
      if (!pause(c, 5000)) return 0;
      continue;
    }
    bool connected = false;
    for (uint32_t waited = 0; !Q7Red_StopRequested(ctx); waited += 10) {
      int r = q7red_check_connect(c->link);
      if (r == 0) {
        connected = true;
        break;
      }
      if (r < 0 || waited >= Q7Red_Timeout(ctx, 6)) break;
      Sleep(10);
    }
    uint8_t m[4];
    char role = 0, state = 0;
    if (!connected || !recv_bytes(c, m, 4) || !Q7Red_GetMessage(m, &role, &state)) {
      q7red_release_copy(c);
      q7red_close(&c->link);
      return 0;
    }
    // Of two controllers neither of which is active yet, the one with the higher address
    // becomes active: this one, when the partner's is lower.
    if (role != Q7RED_ROLE_ACTIVE && c->partner_lower) {
      q7red_close(&c->link);
      return 0;
    }
    int r = slave_mode(c, role);
    q7red_close(&c->link);
    if (r == 0) return 0;
    if (!heard_serial(c)) return 1;
  }
}

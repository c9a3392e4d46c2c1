// The layer's context: settings, time-outs, trace and reports.
#include "redundancy/q7_red_context.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/vm/q7_mem.h"
#include "redundancy/q7_red_internal.h"

// Value-initialises the whole struct first, so the role and the addresses, which are not set
// below, stay zero or empty until the caller fills them in.
void Q7Red_DefaultSettings(Q7RedSettings* s) {
  *s = Q7RedSettings{};
  s->port = 9001;
  s->client_port = 34569;
  s->alive_port = 40750;
  s->gateway_port = 502;
  std::snprintf(s->alive_serial, sizeof s->alive_serial, "COM5:38400,N,8,1");
  std::snprintf(s->code_file, sizeof s->code_file, "%s", Q7MEM_CODE_FILE);
  // Position matters: Q7Red_Timeout(ctx, n) reads entry n - 1, so accessor 4 gives 5000 ms.
  static const uint32_t kTimeouts[Q7RED_TIMEOUTS] = {2000, 1000, 1000, 5000, 10000, 1000};
  std::memcpy(s->timeout, kTimeouts, sizeof kTimeouts);
  s->start_pause_ms = 1000;
  s->passive_pause_ms = 10000;
  s->watch_ms = 1000;
}

void Q7Red_InitContext(Q7RedContext* ctx, const Q7RedSettings& settings,
                       const Q7RedHooks& hooks, Q7MemSet* mem, Q7CsServer* cs) {
  ctx->settings = settings;
  ctx->hooks = hooks;
  ctx->mem = mem;
  ctx->cs = cs;
  ctx->own_client_state = 0;
  // Points into the context itself, so the context must stay at its address while this pointer is
  // in use.
  ctx->client_state = &ctx->own_client_state;
  ctx->client_thread = nullptr;
  ctx->alive = nullptr;
  ctx->server = nullptr;
  ctx->client = nullptr;
  ctx->role.shared_address = 0;
  ctx->role.takeover = 0;
  ctx->driver_pair = {&ctx->role, q7red_configure_mirrors, q7red_mirror_activity,
                      q7red_reset_mirrors};
  std::memset(ctx->line, 0, sizeof ctx->line);
}

uint32_t Q7Red_Timeout(const Q7RedContext* ctx, int n) {
  // Accessors count from 1: by default n = 5 reads timeout[4], 10000 ms, while 0 or 7 gets 1000 ms
  // instead of reading outside the array.
  return n >= 1 && n <= Q7RED_TIMEOUTS ? ctx->settings.timeout[n - 1] : 1000;
}

void Q7Red_Trace(Q7RedContext* ctx, const char* format, ...) {
  if (!ctx || !ctx->hooks.trace) return;
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ctx->hooks.trace(ctx->hooks.env, text);
}

void Q7Red_Report(Q7RedContext* ctx, const char* format, ...) {
  if (!ctx) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A report also goes to the trace, before the report hook; either hook may be null without
  // stopping the other.
  if (ctx->hooks.trace) ctx->hooks.trace(ctx->hooks.env, text);
  if (ctx->hooks.report) ctx->hooks.report(ctx->hooks.env, text);
}

// ---- the driver's context, as the rest of the driver reads it ---------------------------------

Q7RedContext* g_q7red_driver = nullptr;

Q7RedContext* Q7Red_DriverContext() { return g_q7red_driver; }

void Q7Red_SetDriverContext(Q7RedContext* ctx) {
  // The mirrored ports' hooks work on the driver's context: it is set before they are
  // installed and cleared after they are taken away.
  if (ctx) {
    g_q7red_driver = ctx;
    // The pair lies inside `ctx` and is passed by address, so `ctx` must outlive its time as the
    // driver's context.
    Q7Red_SetDriverPair(&ctx->driver_pair);
  } else {
    Q7Red_SetDriverPair(nullptr);
    g_q7red_driver = nullptr;
  }
}

// The role switch: every controller of a pair starts as standby on its client thread and
// becomes active only when that thread ends with the partner silent; the active one hands
// the role back (ACTIVERTSWITCH, the workstation) by stopping its application and starting
// its client thread again.
#include <cstring>

#include "host/ce_base.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

namespace {

bool partner_heard(const Q7RedContext* ctx) {
  return q7red_active_heard_serial(ctx) || q7red_active_heard_udp(ctx);
}

// After a session the partner is watched for a while: true when it fell silent on both
// alive channels.
bool partner_fell_silent(Q7RedContext* ctx) {
  for (uint32_t waited = 0; waited < ctx->settings.watch_ms; waited += 10) {
    if (!partner_heard(ctx)) return true;
    if (Q7Red_StopRequested(ctx)) return false;
    Sleep(10);
  }
  return !partner_heard(ctx);
}

void become_active(Q7RedContext* ctx) {
  Q7RedClient* client = ctx->client;
  Q7Red_Report(ctx,
               "Redundancy: the active controller is heard on neither alive channel (serial "
               "line, LAN1): this controller takes over; should the partner still run, both "
               "controllers are active");
  Q7Red_TurnActive(ctx);
  Q7Red_SetRole(ctx->server, Q7RED_ROLE_ACTIVE);
  if (client && q7red_copy_complete(client)) {
    Q7Red_Trace(ctx, "C> SWITCH TO ACTIVE MODE");
    Q7Red_SetSwap(ctx->server, client->swap_estimate);
    if (q7red_take_over(client) == 0) {
      ctx->role.takeover = 1;
      return;
    }
    // A copy that cannot run is given up; the stored application starts instead.
    Q7Red_SetAppRunning(ctx->server, 0);
  }
  if (client) q7red_release_copy(client);
  Q7Red_Trace(ctx, "C> START AS ACTIVE MODE");
  if (ctx->hooks.cold_start) ctx->hooks.cold_start(ctx->hooks.env);
}

DWORD client_thread(void* argument) {
  auto* ctx = static_cast<Q7RedContext*>(argument);
  while (!Q7Red_StopRequested(ctx)) {
    int result = ctx->client ? Q7Red_RunClient(ctx->client) : 0;
    if (Q7Red_StopRequested(ctx) || partner_fell_silent(ctx)) break;
    if (result == 1 && ctx->client) q7red_release_copy(ctx->client);
  }
  if (!Q7Red_StopRequested(ctx)) become_active(ctx);
  else if (ctx->client) q7red_release_copy(ctx->client);
  *ctx->client_state = 0;
  return 0;
}

}  // namespace

void Q7Red_TurnActive(Q7RedContext* ctx) {
  if (!ctx) return;
  if (Q7RedAlive* a = ctx->alive) {
    std::lock_guard<std::mutex> guard(a->lock);
    com_purge_rx(&a->port);
    a->active = 1;
    a->standby_running = 0;
    a->partner = 0;
    a->partner_taken = 0;
    a->standby_udp = 0;
    a->active_udp = 0;
    a->standby_lan1 = 0;
    a->lost_reported = 0;
  }
  Q7Red_CloseMirrorPorts(ctx);
  const Q7RedHooks& h = ctx->hooks;
  if (ctx->settings.role == Q7RED_ROLE_MAIN || ctx->settings.role == Q7RED_ROLE_BACKUP) {
    // The active controller holds the pair's shared LAN1 address.
    if (ctx->settings.shared_lan1[0] && h.lan_set_ip)
      h.lan_set_ip(h.env, 1, ctx->settings.shared_lan1, ctx->settings.shared_mask, 0, nullptr);
    if (h.lan_set_power) h.lan_set_power(h.env, 1, 1);
    if (h.lan_rebind_lan1) h.lan_rebind_lan1(h.env);
    ctx->role.shared_address = ctx->settings.shared_lan1[0] ? 1 : 0;
  }
}

void Q7Red_TurnPassive(Q7RedContext* ctx) {
  if (!ctx) return;
  if (Q7RedAlive* a = ctx->alive) {
    std::lock_guard<std::mutex> guard(a->lock);
    com_purge_rx(&a->port);
    a->partner_taken = 0;
    a->standby_running = 0;
    a->standby_udp = 0;
    a->active_udp = 0;
    a->active = 0;
    a->lost_reported = 0;
    for (auto& f : a->activity) f = 0;
    a->mirroring = 0;
    a->mirrors_open = 0;
  }
  const Q7RedHooks& h = ctx->hooks;
  if (ctx->role.shared_address.exchange(0)) {
    // The shared address is given up for a temporary one, so that the partner can take it.
    char temp[16] = "";
    if (h.lan_make_temp_ip) h.lan_make_temp_ip(h.env, temp);
    if (h.lan_set_ip) h.lan_set_ip(h.env, 1, temp, "255.255.255.0", 0, nullptr);
    if (h.lan_set_power) h.lan_set_power(h.env, 1, 0);
    if (h.lan_rebind_lan1) h.lan_rebind_lan1(h.env);
  }
  if (h.clear_schedule_changed) h.clear_schedule_changed(h.env);
}

void Q7Red_StartClientThread(Q7RedContext* ctx) {
  if (!ctx) return;
  q7red_join(&ctx->client_thread);  // one that ended before
  *ctx->client_state = 1;
  ctx->client_thread = q7red_start_thread(client_thread, ctx, 117);
  if (!ctx->client_thread) *ctx->client_state = 0;
}

void Q7Red_StopClientThread(Q7RedContext* ctx) {
  if (!ctx) return;
  if (ctx->client_state->load() != 0) {
    *ctx->client_state = 2;
    while (ctx->client_state->load() != 0) Sleep(10);
    Q7Red_Trace(ctx, "ClientThread stopped");
  }
  q7red_join(&ctx->client_thread);
}

int Q7Red_StopRequested(const Q7RedContext* ctx) {
  return !ctx || ctx->client_state->load() != 1 ? 1 : 0;
}

int Q7Red_SwitchToPassive(Q7RedContext* ctx) {
  if (!ctx || !ctx->server || !Q7Red_StandbyConnected(ctx->server)) return 0;
  // The standby must keep its copy for the take-over: it stops hearing this controller and
  // loses its connection before the application stops, so that no "stopped" status (which
  // makes a standby release its copy) reaches it.
  if (Q7RedAlive* a = ctx->alive) {
    std::lock_guard<std::mutex> guard(a->lock);
    a->active = 0;
  }
  q7red_drop_standby(ctx->server);
  if (ctx->hooks.stop_app) ctx->hooks.stop_app(ctx->hooks.env);
  Q7Red_TurnPassive(ctx);
  Q7Red_ResetStandby(ctx->server);
  Sleep(ctx->settings.passive_pause_ms);
  Q7Red_StartClientThread(ctx);
  Q7Red_Trace(ctx, "***** SWITCH TO PASSIVE MODE *****");
  return 1;
}

// ---- the driver's context ------------------------------------------------------------------

int Q7Red_PartnerState() { return Q7Red_PartnerState(Q7Red_DriverContext()); }
void Q7Red_StartClientThread() { Q7Red_StartClientThread(Q7Red_DriverContext()); }
void Q7Red_StopClientThread() { Q7Red_StopClientThread(Q7Red_DriverContext()); }
int Q7Red_SwitchToPassive() { return Q7Red_SwitchToPassive(Q7Red_DriverContext()); }
int Q7Red_OpenAliveLink() { return Q7Red_OpenAliveLink(Q7Red_DriverContext()); }
void Q7Red_CloseAliveLink() { Q7Red_CloseAliveLink(Q7Red_DriverContext()); }

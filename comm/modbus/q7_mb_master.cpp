// Modbus master: every connection's state machine, one non-blocking step per cycle (choose
// a request, send it, wait for the answer, retry, poll delay, reconnect), and the switch
// state the Modbus switch blocks change.
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "comm/modbus/q7_mb_link.h"
#include "comm/modbus/q7_mb_records.h"
#include "core/os/q7_clock.h"

namespace {

// Drives each master node through its states, one step per Q7Mb_PollMaster call: choose_request
// picks a request, the link steps build, send and receive it, and finish decides between another
// try and a final result. Nothing waits inside a step; progress is kept in the node's state and
// start ticks. Link trouble is copied to the node's requests and devices by share_state, while
// finished exchanges are counted per device. This variable holds the switch state handed out by
// Q7Mb_GetSwitchState; its config pointer is set by Q7Mb_OpenMaster and cleared by
// Q7Mb_CloseMaster.
Q7MbSwitchState g_switch{};

uint32_t stored_tick(uint32_t now) { return now ? now : 1; }  // 0 means "never"

// The limit itself counts as passed, so a time of 0 ms has passed at once.
bool passed(uint32_t now, uint32_t then, uint32_t ms) { return Q7Os_TimeDiff(now, then) >= ms; }

void reset_switches() {
  std::memset(g_switch.com_enabled, 1, sizeof g_switch.com_enabled);
  // A count of 0 is enough to empty a list, as Q7Mb_IsDisabled looks no further than count.
  g_switch.tcp_disabled.count = 0;
  g_switch.udp_disabled.count = 0;
}

// Copies the node's state and error to its whole request chain. With an error set it also ends
// one-shot requests and stamps the devices on this node, but raises no exchange counter because no
// exchange took place.
void share_state(Q7MbConfig* c, Q7MbNode* n) {
  uint32_t date = 0, time = 0;
  if (n->error) q7mb_now(&date, &time);
  for (uint16_t i = n->first_request; i != Q7MB_NONE;) {
    Q7MbRequest* r = q7mb_request(c, i);
    if (!r) break;
    r->state = uint8_t(n->state);
    r->error = uint8_t(n->error);
    if (n->error) {
      r->one_shot = 255;
      r->fresh = 0;
      // An on-change request is armed again, so that it is sent once the link is back.
      if (q7mb_src_request(r->source).mode == Q7MB_MODE_ON_CHANGE) r->trigger = 1;
    }
    i = r->next;
  }
  if (!n->error) return;
  for (uint32_t d = 0; d < c->device_count; ++d) {
    Q7MbDevice* dev = q7mb_device(c, d);
    if (dev->node != q7mb_node_index(c, n)) continue;
    dev->last_error = uint8_t(n->error);
    dev->error_date = date;
    dev->error_time = time;
  }
}

// Called once per finished exchange, after the request's error is final; tries that are repeated
// are not counted.
void count_exchange(Q7MbConfig* c, const Q7MbRequest* r) {
  Q7MbDevice* d = r->device == Q7MB_NONE ? nullptr : q7mb_device(c, r->device);
  if (!d) return;
  ++d->exchanges;
  if (r->error == 0) return;
  ++d->error_count;
  d->last_error = r->error;
  q7mb_now(&d->error_date, &d->error_time);
}

// Starting at the current request, each of the node's requests looked at once.
Q7MbRequest* choose_request(Q7MbConfig* c, Q7MbNode* n, uint32_t now) {
  if (n->request_count == 0 || n->first_request == Q7MB_NONE) return nullptr;
  uint16_t index = n->current;
  Q7MbRequest* r = q7mb_request(c, index);
  // A current index that leads nowhere or to another node's request falls back to the start of the
  // chain.
  if (!r || r->node != q7mb_node_index(c, n)) {
    index = n->first_request;
    r = q7mb_request(c, index);
  }
  for (uint16_t k = 0; k < n->request_count && r; ++k) {
    Q7MbSrcRequest s = q7mb_src_request(r->source);
    if (s.mode == Q7MB_MODE_ON_CHANGE && (r->error != 0 || r->retry != 0)) {
      // A failed on-change request is armed again at once without a retry time, otherwise only
      // when that time has passed since its last send.
      if (!s.has_retry || s.retry == 0 || passed(now, r->last_send, s.retry)) r->trigger = 1;
    }
    if (s.code == Q7MB_FC_CHANGE_RECORDS && r->error == 0 && r->change != 0) {
      // Changed bits were found, so the records are due now; clearing last_send makes a cyclic
      // request skip the rest of its period.
      r->trigger = 1;
      r->last_send = 0;
    }
    bool chosen = false;
    if (r->trigger) {
      if (s.mode != Q7MB_MODE_CYCLIC) {
        chosen = true;
      } else {
        // With a period of 1000 and a retry time of 5000, a failing cyclic request is sent every
        // 5000 ms until it succeeds.
        uint32_t period = (r->error != 0 && s.has_retry && s.retry) ? s.retry : s.period;
        chosen = r->last_send == 0 || passed(now, r->last_send, period);
      }
    }
    if (chosen) {
      r->last_send = stored_tick(now);
      // A cyclic request keeps its trigger and is paced by last_send; the other modes use theirs
      // up with each send.
      if (s.mode != Q7MB_MODE_CYCLIC) r->trigger = 0;
      n->current = index;
      return r;
    }
    // The chain wraps to its start, so requests before the current one get their turn as well.
    index = r->next != Q7MB_NONE ? r->next : n->first_request;
    r = q7mb_request(c, index);
  }
  return nullptr;
}

// The next request becomes current. Its retry count stays: a request whose tries were cut
// short by another's exchange (a cyclic request waiting for its period) goes on counting, so
// that a slave that never answers is reported after its tries whatever comes in between.
// Every finished exchange has already set its own count back to 0.
void advance(Q7MbConfig* c, Q7MbNode* n) {
  Q7MbRequest* r = q7mb_request(c, n->current);
  n->current = r && r->next != Q7MB_NONE ? r->next : n->first_request;
}

// With stay set the same request remains current and the poll delay is skipped, so its follow-up
// can go out in the next cycle.
void after_exchange(Q7MbConfig* c, Q7MbNode* n, uint32_t now, bool stay) {
  if (!stay) advance(c, n);
  n->error = 0;
  uint16_t delay = q7mb_src_node(n->source).poll_delay;
  if (!stay && delay) {
    n->poll_start = stored_tick(now);
    n->state = Q7MB_ST_POLL_DELAY;
  } else {
    n->state = Q7MB_ST_IDLE;
  }
}

// State 6: the answer is complete or the time-out came.
void finish(Q7MbConfig* c, Q7MbNode* n, uint32_t now) {
  Q7MbRequest* r = q7mb_request(c, n->current);
  if (!r) {
    n->state = Q7MB_ST_IDLE;
    return;
  }
  Q7MbSrcRequest s = q7mb_src_request(r->source);
  if (n->error == Q7MB_ERR_TIMEOUT) {
    // Any non-zero value makes the next frame fetch the records instead of polling the register,
    // since changes may have been missed during the silence.
    if (s.code == Q7MB_FC_CHANGE_RECORDS) r->change = 0xFFFF;
    uint32_t tries = s.tries ? s.tries : 1;  // 0 tries still sends once
    // With 3 tries, the first and second time-outs raise retry to 1 and 2; at the third, 2 + 1 < 3
    // fails and the time-out is reported.
    if (r->retry + 1u < tries) {
      ++r->retry;
      // Sending used up the trigger of a non-cyclic request, so another try needs it set again.
      if (r->one_shot != 0) r->trigger = 1;
      n->error = 0;
      n->state = Q7MB_ST_IDLE;
      return;
    }
  }
  uint8_t asked = uint8_t(n->reserved);
  Q7Mb_EvaluateAnswer(n, r);
  r->retry = 0;
  r->one_shot = 255;
  r->fresh = 0;
  count_exchange(c, r);
  // The register poll succeeded and showed changed bits: the same request stays current to fetch
  // the records.
  bool stay = s.code == Q7MB_FC_CHANGE_RECORDS && asked == Q7MB_FC_READ_HOLDING_REGISTERS &&
              r->state == Q7MB_RQ_DONE && r->change != 0;
  after_exchange(c, n, now, stay);
}

void reopen(Q7MbConfig* c, Q7MbNode* n) {
  Q7Mb_CloseLink(n);
  int rc = Q7Mb_OpenLink(n);
  // The second connecting state tells a reconnect from the first connection; both are handled
  // alike in step.
  if (rc == Q7MB_ST_CONNECTING) n->state = Q7MB_ST_CONNECTING2;
}

void step(Q7MbConfig* c, Q7MbNode* n, uint32_t now) {
  Q7MbSrcNode src = q7mb_src_node(n->source);
  switch (n->state) {
    case Q7MB_ST_IDLE: {
      Q7MbRequest* r = choose_request(c, n, now);
      if (!r) return;
      Q7Mb_BuildRequest(n, r);
      r->state = Q7MB_RQ_SENDING;
      // Set before falling through, so the first send attempt happens in this same cycle.
      n->state = Q7MB_ST_SENDING;
      [[fallthrough]];
    }
    case Q7MB_ST_SENDING: {
      Q7Mb_SendStep(n);
      if (n->state == Q7MB_ST_LINK_ERROR) {
        share_state(c, n);
        return;
      }
      // Part of the frame is still unsent; the next cycle continues here with the same frame.
      if (n->state != Q7MB_ST_SENT) return;
      Q7MbRequest* r = q7mb_request(c, n->current);
      n->error = 0;
      if (n->serial && r && q7mb_src_request(r->source).unit == 0) {
        // A broadcast on a serial line is done once it is queued: no slave answers it.
        r->retry = 0;
        r->state = Q7MB_RQ_DONE;
        r->error = 0;
        q7mb_count(&r->success);
        r->one_shot = 255;
        r->fresh = 0;
        count_exchange(c, r);
        q7mb_now(&r->date, &r->time);
        // No answer means no call of finish, so the move to the next request is made here, without
        // a poll delay.
        advance(c, n);
        n->state = Q7MB_ST_IDLE;
        return;
      }
      // The time-out runs from the end of sending, not from the choice of the request.
      n->send_time = now;
      // The frame buffer now takes the answer, so the counts of the sent request must not remain.
      n->done = n->length = 0;
      n->state = Q7MB_ST_WAITING;
      if (r) r->state = Q7MB_RQ_WAITING;
      return;
    }
    case Q7MB_ST_CONNECTING:
    case Q7MB_ST_CONNECTING2:
      Q7Mb_CheckConnect(n);
      // Only success is shared here; a failed connect leaves the link error state, which the next
      // cycle shares.
      if (n->state == Q7MB_ST_IDLE) share_state(c, n);
      return;
    case Q7MB_ST_WAITING:
      Q7Mb_ReceiveStep(n, now);
      if (n->state == Q7MB_ST_LINK_ERROR) share_state(c, n);
      return;
    case Q7MB_ST_COMPLETE:
      finish(c, n, now);
      return;
    case Q7MB_ST_LINK_ERROR:
      if (src.flags & Q7MB_NF_RECONNECT) {
        // A reconnect time of 0 or 1 reopens at once, in this cycle.
        if (src.reconnect > 1) {
          n->reconnect_start = stored_tick(now);
          n->state = Q7MB_ST_RECONNECT;
        } else {
          reopen(c, n);
        }
      }
      // Without the reconnect flag the node stays in this state and shares its error again in each
      // cycle.
      share_state(c, n);
      return;
    case Q7MB_ST_POLL_DELAY:
      if (passed(now, n->poll_start, src.poll_delay)) n->state = Q7MB_ST_IDLE;
      return;
    case Q7MB_ST_RECONNECT:
      if (!passed(now, n->reconnect_start, src.reconnect)) return;
      reopen(c, n);
      // A reopen that fails leaves the link error state, and the next cycle starts the waiting
      // time anew.
      if (n->state == Q7MB_ST_CONNECTING2) share_state(c, n);
      else n->reconnect_start = stored_tick(now);
      return;
    default:
      // An unknown state is treated as a broken link, which leads back into the reconnect
      // handling.
      n->state = Q7MB_ST_LINK_ERROR;
      return;
  }
}

bool is_master(const Q7MbNode* n) { return !(n->flags & Q7MB_NF_SLAVE); }

}  // namespace

Q7MbSwitchState* Q7Mb_GetSwitchState() { return &g_switch; }

int Q7Mb_OpenMaster(Q7MbConfig* config) {
  reset_switches();
  g_switch.config = nullptr;  // an earlier application's table may be gone
  g_switch.first_node = nullptr;
  Q7Mb_SetDeviceId("", "", "", nullptr, 0);
  // No table: the application has no Modbus section, and the previous one's is gone.
  if (!config) q7mb_section() = {};
  if (!config || !q7mb_section().bytes) return 0;
  g_switch.config = config;
  g_switch.first_node = q7mb_node(config, 0);
  for (uint32_t i = 0; i < config->node_count; ++i) {
    Q7MbNode* n = q7mb_node(config, i);
    if (!is_master(n)) continue;
    // Must be set before the link is opened, or it would overwrite what opening stores there.
    n->socket = -1;
    n->current = n->first_request;
    Q7Mb_OpenLink(n);
    // Shows the requests at once whether the link is open, connecting or failed.
    share_state(config, n);
  }
  return 0;
}

void Q7Mb_CloseMaster(Q7MbConfig* config) {
  if (config && q7mb_section().bytes) {
    for (uint32_t i = 0; i < config->node_count; ++i) {
      Q7MbNode* n = q7mb_node(config, i);
      if (!is_master(n)) continue;
      Q7Mb_CloseLink(n);
      n->state = Q7MB_ST_LINK_ERROR;
    }
  }
  // The table goes with the application: the switch blocks must not find it afterwards.
  if (g_switch.config == config) {
    g_switch.config = nullptr;
    g_switch.first_node = nullptr;
  }
  Q7Mb_SetDeviceId("", "", "", nullptr, 0);
}

void Q7Mb_PollMaster(Q7MbConfig* config, uint32_t now) {
  if (!config || !q7mb_section().bytes) return;
  for (uint32_t i = 0; i < config->node_count; ++i) {
    Q7MbNode* n = q7mb_node(config, i);
    if (is_master(n)) step(config, n, now);
  }
}

// ---- switch blocks -------------------------------------------------------------------------

int Q7Mb_IsDisabled(const Q7MbDisabledList* list, uint32_t address, uint16_t port) {
  if (!list) return 0;
  // Both address and port must match. The second limit keeps a count that is too large from
  // reading past the array.
  for (uint16_t i = 0; i < list->count && i < Q7MB_DISABLED_MAX; ++i)
    if (list->pairs[i].address == address && list->pairs[i].port == port) return 1;
  return 0;
}

int Q7Mb_ParseIpv4(const char* text, uint32_t* address) {
  // A colon is refused first, because the shared parser would accept a port behind the address.
  if (!text || std::strchr(text, ':')) return 0;
  return q7mb_parse_ipv4(text, address, nullptr);
}

Q7MbLinkKind Q7Mb_NodeLink(const Q7MbNode* node, uint32_t* address, uint16_t* port, int* com) {
  if (!node || !is_master(node) || !q7mb_section().bytes) return Q7MB_LINK_NONE;
  Q7MbSrcNode src = q7mb_src_node(node->source);
  if (node->serial) {
    int p = q7mb_settings_port(q7mb_serial_text(src.text, nullptr));
    if (p < 0) return Q7MB_LINK_NONE;
    if (com) *com = p;
    return Q7MB_LINK_SERIAL;
  }
  uint32_t a = 0;
  // The configured port is the default; a port in the address text replaces it.
  uint16_t pt = src.port_or_unit;
  if (!q7mb_parse_ipv4(q7mb_address_text(node, src), &a, &pt)) return Q7MB_LINK_NONE;
  if (address) *address = a;
  if (port) *port = pt;
  return (node->flags & Q7MB_NF_UDP) ? Q7MB_LINK_UDP : Q7MB_LINK_TCP;
}

// Leaves the node as a failed link would, so its requests and devices report the link error
// without waiting for the next poll.
void Q7Mb_DisableNode(Q7MbNode* node) {
  if (!node || !is_master(node)) return;
  Q7Mb_CloseLink(node);
  node->state = Q7MB_ST_LINK_ERROR;
  node->error = Q7MB_ERR_LINK;
  if (Q7MbConfig* c = q7mb_config_of(node)) share_state(c, node);
}

// A null node gives 0, the same value as an open, idle link.
uint16_t Q7Mb_NodeState(const Q7MbNode* node) { return node ? node->state : 0; }
uint16_t Q7Mb_NodeError(const Q7MbNode* node) { return node ? node->error : 0; }

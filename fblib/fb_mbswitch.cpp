// Modbus switch functions: take configured master connections out of service and back, by
// COM port (RTU, ASCII) or by (IPv4 address, port) (TCP, UDP). A disabled connection is
// closed at once; its own reconnect logic is refused until the pair or port is enabled
// again, because the transports consult the switch state whenever they open.
#include <cstring>

#include "comm/modbus/q7_mb.h"
#include "core/vm/q7_database.h"
#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"

namespace {

constexpr int32_t kFirstCom = 1, kLastCom = 37;

bool switched_com(int32_t port) { return port >= kFirstCom && port <= kLastCom; }

// The running configuration, only when it is the calling application's own table: the switch
// state outlives an application, and another one's table may be gone.
Q7MbConfig* running_config(Q7Database* db) {
  Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  void* own = Q7DB_TableData(db, Q7TB_MODBUS);
  if (!sw->config || static_cast<void*>(sw->config) != own || !sw->first_node) return nullptr;
  return Q7Mb_NodeCount(sw->config) ? sw->config : nullptr;
}

// The slave address and port arguments of the TCP and UDP functions: false when the address
// is no dotted IPv4 text or the port is outside 1..65534.
bool address_port(Q7Database* db, const uint16_t* args, uint32_t* address, uint16_t* port) {
  Q7String* s = fb::string(db, fb::word(args, 0));
  if (!s) return false;
  char text[256];
  uint32_t n = s->length < s->capacity ? s->length : s->capacity;
  std::memcpy(text, Q7Str_Text(s), n);
  text[n] = 0;
  int32_t p = fb::get_dint(db, fb::word(args, 1));
  if (p < 1 || p > 65534 || !Q7Mb_ParseIpv4(text, address)) return false;
  *port = uint16_t(p);
  return true;
}

struct Pair {
  Q7MbConfig* config;
  Q7MbDisabledList* list;
  Q7MbLinkKind kind;
  uint32_t address;
  uint16_t port;
};

// The call's pair when a configuration with nodes runs and the arguments are valid.
bool pair_call(Q7Database* db, const uint16_t* args, Q7MbLinkKind kind, Pair* out) {
  Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  out->config = running_config(db);
  out->list = kind == Q7MB_LINK_UDP ? &sw->udp_disabled : &sw->tcp_disabled;
  out->kind = kind;
  return out->config && address_port(db, args, &out->address, &out->port);
}

bool matches(const Pair& p, const Q7MbNode* node) {
  uint32_t address = 0;
  uint16_t port = 0;
  return Q7Mb_NodeLink(node, &address, &port, nullptr) == p.kind && address == p.address &&
         port == p.port;
}

// A pair goes on the list only when a configured connection uses it; then every connection
// that uses it is closed.
void disable_pair(Q7Database* db, const uint16_t* args, Q7MbLinkKind kind) {
  fb::set_bool(db, fb::word(args, 2), true);
  Pair p;
  if (!pair_call(db, args, kind, &p) || p.list->count >= Q7MB_DISABLED_MAX) return;
  bool listed = false;
  for (uint32_t i = 0; i < Q7Mb_NodeCount(p.config); ++i) {
    Q7MbNode* node = Q7Mb_GetNode(p.config, i);
    if (!matches(p, node)) continue;
    if (!listed) {
      if (Q7Mb_IsDisabled(p.list, p.address, p.port)) return;  // already disabled
      p.list->pairs[p.list->count++] = {p.address, p.port};
      listed = true;
    }
    Q7Mb_DisableNode(node);
  }
}

void enable_pair(Q7Database* db, const uint16_t* args, Q7MbLinkKind kind) {
  fb::set_bool(db, fb::word(args, 2), true);
  Pair p;
  if (!pair_call(db, args, kind, &p)) return;
  for (uint32_t i = 0; i < Q7Mb_NodeCount(p.config); ++i) {
    if (!matches(p, Q7Mb_GetNode(p.config, i))) continue;
    Q7MbDisabledList* l = p.list;
    for (uint16_t k = 0; k < l->count && k < Q7MB_DISABLED_MAX; ++k) {
      if (l->pairs[k].address != p.address || l->pairs[k].port != p.port) continue;
      std::memmove(&l->pairs[k], &l->pairs[k + 1], sizeof l->pairs[0] * size_t(l->count - k - 1));
      --l->count;
      break;
    }
    return;
  }
}

// No configured connection is needed: the list alone answers.
void pair_status(Q7Database* db, const uint16_t* args, Q7MbLinkKind kind) {
  Q7MbSwitchState* sw = Q7Mb_GetSwitchState();
  const Q7MbDisabledList* list = kind == Q7MB_LINK_UDP ? &sw->udp_disabled : &sw->tcp_disabled;
  uint32_t address = 0;
  uint16_t port = 0;
  bool disabled = address_port(db, args, &address, &port) && Q7Mb_IsDisabled(list, address, port);
  fb::set_bool(db, fb::word(args, 2), !disabled);
}

}  // namespace

namespace fbh {

// Only the first connection on the port (in node order) is closed; any other on it runs on
// until it next opens, which the disabled port then refuses.
FB_HANDLER(mbrtu_m_disable) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int32_t port = fb::get_dint(db, fb::word(args, 0));
  fb::set_bool(db, fb::word(args, 1), true);
  if (!switched_com(port)) return 0;
  Q7Mb_GetSwitchState()->com_enabled[port] = 0;
  Q7MbConfig* config = running_config(db);
  for (uint32_t i = 0; i < Q7Mb_NodeCount(config); ++i) {
    Q7MbNode* node = Q7Mb_GetNode(config, i);
    int com = -1;
    if (Q7Mb_NodeLink(node, nullptr, nullptr, &com) == Q7MB_LINK_SERIAL && com == port) {
      Q7Mb_DisableNode(node);
      break;
    }
  }
  return 0;
}

FB_HANDLER(mbrtu_m_enable) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int32_t port = fb::get_dint(db, fb::word(args, 0));
  fb::set_bool(db, fb::word(args, 1), true);
  if (switched_com(port)) Q7Mb_GetSwitchState()->com_enabled[port] = 1;
  return 0;
}

FB_HANDLER(mbrtu_m_status) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int32_t port = fb::get_dint(db, fb::word(args, 0));
  if (switched_com(port)) fb::set_bool(db, fb::word(args, 1), Q7Mb_GetSwitchState()->com_enabled[port] != 0);
  return 0;
}

FB_HANDLER(mbtcp_m_disable) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  disable_pair(db, args, Q7MB_LINK_TCP);
  return 0;
}

FB_HANDLER(mbtcp_m_enable) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  enable_pair(db, args, Q7MB_LINK_TCP);
  return 0;
}

FB_HANDLER(mbtcp_m_status) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  pair_status(db, args, Q7MB_LINK_TCP);
  return 0;
}

FB_HANDLER(mbudp_m_disable) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  disable_pair(db, args, Q7MB_LINK_UDP);
  return 0;
}

FB_HANDLER(mbudp_m_enable) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  enable_pair(db, args, Q7MB_LINK_UDP);
  return 0;
}

FB_HANDLER(mbudp_m_status) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  pair_status(db, args, Q7MB_LINK_UDP);
  return 0;
}

}  // namespace fbh

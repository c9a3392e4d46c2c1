// GETACTIVERTSTAT shows the pair's state from the status block the server fills before every
// cycle; ACTIVERTSWITCH asks for a switch to the standby on a rising edge of its input.
// Without a server both give zeros and FALSE.
#include "redundancy/q7_red_blocks.h"

#include <cstring>

#include "fblib/fb_args.h"
#include "redundancy/q7_red.h"
#include "redundancy/q7_red_internal.h"

// ---- servers by token ----------------------------------------------------------------------
// ACTIVERTSWITCH's class data is part of the database (and of the stream to the standby): it
// holds a token, never a pointer; a token of another process or an ended server names none.

namespace {

std::mutex g_registry;
std::vector<Q7RedServer*> g_servers;
uint32_t g_next_token = 1;

}  // namespace

uint32_t q7red_register_server(Q7RedServer* s) {
  std::lock_guard<std::mutex> guard(g_registry);
  g_servers.push_back(s);
  uint32_t token = g_next_token++;
  if (g_next_token == 0) g_next_token = 1;
  return token;
}

void q7red_unregister_server(Q7RedServer* s) {
  std::lock_guard<std::mutex> guard(g_registry);
  for (size_t i = 0; i < g_servers.size(); ++i)
    if (g_servers[i] == s) {
      g_servers.erase(g_servers.begin() + long(i));
      break;
    }
}

Q7RedServer* q7red_server_by_token(uint32_t token) {
  if (token == 0) return nullptr;
  std::lock_guard<std::mutex> guard(g_registry);
  for (Q7RedServer* s : g_servers)
    if (s->token == token) return s;
  return nullptr;
}

int Q7Red_RequestSwitch(Q7RedServer* s) {
  if (!s || !s->standby_running || s->swap) return 0;
  s->switch_request = 1;
  return 1;
}

namespace fbh {

FB_HANDLER(getactivertstat) {
  switch (command) {
    case Q7FB_RUN: {
      uint8_t b[12] = {};
      if (class_data) std::memcpy(b, class_data, sizeof b);
      uint32_t alerts, swap;
      std::memcpy(&alerts, b, 4);
      std::memcpy(&swap, b + 4, 4);
      fb::set_bool(db, fb::word(args, 0), b[8] != 0);
      fb::set_bool(db, fb::word(args, 1), b[9] != 0);
      fb::set_bool(db, fb::word(args, 2), b[10] != 0);
      fb::set_dint(db, fb::word(args, 3), int32_t(alerts));
      fb::set_bool(db, fb::word(args, 4), b[11] != 0);
      if (uint8_t* t = fb::ptime(db, fb::word(args, 5))) std::memcpy(t, &swap, 4);
      return 0;
    }
    case Q7FB_CLASS_SIZE: return 12;
    case Q7FB_CHECK_ARGS: return 1;
    default: return 0;
  }
}

FB_HANDLER(activertswitch) {
  auto* previous = static_cast<uint8_t*>(instance_data);
  switch (command) {
    case Q7FB_RUN: {
      bool in = fb::get_bool(db, fb::word(args, 0));
      uint32_t token = 0;
      if (class_data) std::memcpy(&token, class_data, 4);
      bool edge = in && previous && !*previous;
      // A token the class data holds from elsewhere (the partner's stream, an earlier run)
      // names no server of this process.
      bool done = edge && Q7Red_RequestSwitch(q7red_server_by_token(token)) == 1;
      fb::set_bool(db, fb::word(args, 1), done);
      if (previous) *previous = in ? 1 : 0;
      return 0;
    }
    case Q7FB_CLASS_SIZE: return 4;
    case Q7FB_INSTANCE_SIZE: return 1;
    case Q7FB_HOT_RESTART:
      if (previous) *previous = 1;  // an input TRUE at the restart is no rising edge
      return 0;
    case Q7FB_CHECK_ARGS: return 1;
    default: return 0;
  }
}

}  // namespace fbh

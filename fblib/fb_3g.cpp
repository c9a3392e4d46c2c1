// The 3G link through the dial-up library: connect, disconnect, its state and last command,
// and the address it pings to watch the link.
#include "fblib/fb_3g.h"
#include "fblib/fb_args.h"
#include "host/dialup.h"
#include "host/winsock.h"

namespace fbh {

// _3G_CONNECT (OK BOOL)
FB_HANDLER(blk_3g_connect) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  set_command(1);
  fb::set_bool(db, fb::word(args, 0), true);
  return 0;
}

// _3G_DISCONNECT (OK BOOL)
FB_HANDLER(blk_3g_disconnect) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  set_disconnect_command();
  fb::set_bool(db, fb::word(args, 0), true);
  return 0;
}

// _3G_STATE (STATE DINT): the low byte of the status.
FB_HANDLER(blk_3g_state) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::set_dint(db, fb::word(args, 0), get_status() & 0xFF);
  return 0;
}

// _3G_READ_CMD (CMD DINT): the low byte of the command.
FB_HANDLER(blk_3g_read_cmd) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::set_dint(db, fb::word(args, 0), get_command() & 0xFF);
  return 0;
}

// _3G_OPTION (MODE DINT, IP STRING, OK BOOL): mode 1 hands a dotted IPv4 address (not
// 255.255.255.255) to the library as the address to ping.
FB_HANDLER(blk_3g_option) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const uint16_t ok = fb::word(args, 2);
  fb::set_bool(db, ok, false);
  if (fb::get_dint(db, fb::word(args, 0)) != 1) return 0;
  in_addr address{};
  if (inet_pton(AF_INET, Q7Str_GetChars(db, fb::word(args, 1)), &address) != 1 ||
      address.s_addr == 0xFFFFFFFFu)
    return 0;
  set_new_ping_ip(address.s_addr);
  fb::set_bool(db, ok, true);
  return 0;
}

}  // namespace fbh

// Serial-port blocks: the application uses ports 1..37 directly through one ComPort record
// per port, shared by all COM_* calls on that port.
#include "fblib/fb_com.h"

#include <cstdio>
#include <cstring>

#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"
#include "platform/com_port.h"

namespace {

ComPort g_ports[COM_MAX_PORT + 1];  // index = port number; 0 unused
constexpr uint32_t kMaxSettings = 14;

// The record of the port named by argument word 0, null for a port outside 1..37.
ComPort* port_of(Q7Database* db, const uint16_t* args) {
  int32_t port = fb::get_dint(db, fb::word(args, 0));
  return port >= 1 && port <= COM_MAX_PORT ? &g_ports[port] : nullptr;
}

// Bytes [offset, offset + length) of the byte array (words 1, 2), length cut to the array;
// null when the array or the offset is out of range.
uint8_t* span(Q7Database* db, const uint16_t* args, int32_t* length) {
  fb::Array a;
  if (!fb::array(db, Q7T_USINT, fb::word(args, 1), fb::word(args, 2), &a)) return nullptr;
  int32_t offset = fb::get_dint(db, fb::word(args, 3));
  uint32_t n = uint16_t(fb::get_dint(db, fb::word(args, 4)));
  if (offset < 0 || uint32_t(offset) > a.count) return nullptr;
  if (offset + n > a.count) n = a.count - uint32_t(offset);
  *length = int32_t(n);
  return a.at(uint32_t(offset));
}

// Queues or reads the span of COM_SEND / COM_RECV; RESULT := the count (0 when refused).
void transfer(Q7Database* db, const uint16_t* args, bool send) {
  uint32_t result = fb::word(args, 5);
  fb::set_dint(db, result, 0);
  ComPort* r = port_of(db, args);
  int32_t n = 0;
  uint8_t* bytes = r ? span(db, args, &n) : nullptr;
  if (!bytes || n == 0 || !com_is_open(r)) return;
  fb::set_dint(db, result, send ? ::com_send(r, n, bytes) : ::com_recv(r, n, bytes));
}

}  // namespace

void comblk_reset_ports() {
  for (int p = 1; p <= COM_MAX_PORT; ++p) {
    if (com_is_open(&g_ports[p])) com_close(&g_ports[p]);
    com_init_port(&g_ports[p]);
  }
}

void comblk_close_ports() {
  for (int p = 1; p <= COM_MAX_PORT; ++p)
    if (com_is_open(&g_ports[p])) com_close(&g_ports[p]);
}

namespace fbh {

// COM_OPEN (PORT, SETTINGS, OK).
FB_HANDLER(com_open) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  uint32_t ok = fb::word(args, 2);
  fb::set_bool(db, ok, false);
  ComPort* r = port_of(db, args);
  const Q7String* settings = fb::string(db, fb::word(args, 1));
  if (!r || !settings || settings->length > kMaxSettings) return 0;
  char text[32];
  snprintf(text, sizeof text, "COM%d:%.*s", int(r - g_ports), int(settings->length),
           Q7Str_Text(settings));
  fb::set_bool(db, ok, ::com_open(r, text) != 0);
  return 0;
}

// COM_CLOSE (PORT, OK).
FB_HANDLER(com_close) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  ComPort* r = port_of(db, args);
  if (r && com_is_open(r)) ::com_close(r);
  fb::set_bool(db, fb::word(args, 1), r != nullptr);
  return 0;
}

// COM_TEST (PORT, OK).
FB_HANDLER(com_test) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  ComPort* r = port_of(db, args);
  fb::set_bool(db, fb::word(args, 1), r && com_is_open(r) && com_rx_pending(r));
  return 0;
}

// COM_CLEAR (PORT, OK).
FB_HANDLER(com_clear) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  ComPort* r = port_of(db, args);
  if (r && com_is_open(r)) com_purge_rx(r);
  fb::set_bool(db, fb::word(args, 1), r != nullptr);
  return 0;
}

// COM_SEND and COM_RECV (PORT, DATA array, OFFSET, LENGTH, RESULT).
FB_HANDLER(com_send) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  transfer(db, args, true);
  return 0;
}

FB_HANDLER(com_recv) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  transfer(db, args, false);
  return 0;
}

// COM_SEND_STR (PORT, TEXT, RESULT).
FB_HANDLER(com_send_str) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  uint32_t result = fb::word(args, 2);
  fb::set_dint(db, result, 0);
  ComPort* r = port_of(db, args);
  const Q7String* text = fb::string(db, fb::word(args, 1));
  if (!r || !text || text->length == 0 || !com_is_open(r)) return 0;
  fb::set_dint(db, result, ::com_send(r, text->length, Q7Str_Text(text)));
  return 0;
}

// COM_STATUS (PORT, OK).
FB_HANDLER(com_status) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  ComPort* r = port_of(db, args);
  fb::set_bool(db, fb::word(args, 1), r && com_port_is_open(int(r - g_ports)) && com_is_open(r));
  return 0;
}

}  // namespace fbh

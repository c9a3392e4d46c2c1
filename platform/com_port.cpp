// Serial port layer.
// STAND-IN: every open is refused until the following change builds the layer.
#include "platform/com_port.h"

#include <cstring>

ComPort* com_init_port(ComPort* record) {
  std::memset(record, 0, sizeof *record);
  return record;
}
int com_is_open(const ComPort* record) { return record->handle != 0 && record->handle != -1; }
int com_port_is_open(int) { return 0; }
int com_open(ComPort*, const char*) { return 0; }
void com_close(ComPort* record) { std::memset(record, 0, sizeof *record); }
int com_send(ComPort*, int, const void*) { return 0; }
int com_recv(ComPort*, int, void*) { return 0; }
void com_purge_rx(ComPort*) {}
int com_rx_pending(const ComPort*) { return 0; }
int com_get_line_codes(int, ComLineCodes*) { return 0; }
void com_tx_service(int) {}

// STAND-IN: the slot serial bus is not built yet; no module type is known, so no record
// reaches the bus.
#include "platform/io/sbus/sbus.h"

bool sbus_is_module_type(int32_t) { return false; }
int sbus_configure(const IoDeviceRecord&, Q7Database*) { return 0; }
int sbus_module_ok(int) { return 0; }
void sbus_exchange(const IoDeviceRecord&, Q7Database*) {}
void sbus_poll() {}
void sbus_close_all() {}

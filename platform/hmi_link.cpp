// STAND-IN: the HMI link is not built yet; it reports itself configured and serves nothing,
// and the HMI program is not started.
#include "platform/hmi_link.h"

int hmi_link_configure() { return 1; }
void hmi_link_close() {}
void hmi_start_program(const char*) {}

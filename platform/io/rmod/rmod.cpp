// STAND-IN: the remote-module poll engine is not built yet; no poll table is set up.
#include "platform/io/rmod/rmod.h"

void rmod_reset_tables() {}
int rmod_configure_port(const IoDeviceRecord&) { return 0; }
int rmod_port_open(int) { return 0; }
void rmod_poll_ports() {}
void rmod_close_tables() {}
void rmod_relink() {}

// STAND-IN: LAN settings and heartbeat are not built yet.
#include "platform/lan.h"

char lan_lan1_address[48];
char lan_lan2_address[48];
char lan_lan1_mask[48];
char lan_lan2_mask[48];
std::atomic<uint8_t> lan_lan1_link{0};
std::atomic<uint8_t> lan_lan2_link{0};

void lan_read_settings_lan1() {}
void lan_read_settings_lan2() {}
void lan_open_heartbeats() {}
void lan_send_heartbeats() {}
void lan_close_heartbeats() {}

// STAND-IN: the ping monitor is not built yet; no target is watched and every result is 0.
#include "platform/ping.h"

void ping_start(int, const char*, uint32_t, uint32_t) {}
void ping_stop_all() {}
uint8_t ping_result(int) { return 0; }

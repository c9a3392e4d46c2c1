// The check of dotted IPv4 texts, apart from the LAN settings and the heartbeat (lan.h) so
// that blocks use it without the heartbeat's ties to the driver's main routine.
#pragma once

// 1 for a dotted IPv4 text of 7..15 characters, digits and exactly three dots, each number at
// most 255 (an empty number counts as 0); else 0.
int lan_is_valid_ip(const char* text);

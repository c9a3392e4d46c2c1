// LAN1/LAN2 settings from the registry, the network heartbeat and the link flags.
// STAND-IN: settings stay empty and no heartbeat is sent yet; a later change builds them.
#pragma once

#include <atomic>
#include <cstdint>

// Address and mask texts of the two adapters, empty until read.
extern char lan_lan1_address[48];
extern char lan_lan2_address[48];
extern char lan_lan1_mask[48];
extern char lan_lan2_mask[48];

// Link flags written by the monitor thread: 1 while the adapter has an address.
extern std::atomic<uint8_t> lan_lan1_link;
extern std::atomic<uint8_t> lan_lan2_link;

void lan_read_settings_lan1();
void lan_read_settings_lan2();
void lan_open_heartbeats();
void lan_send_heartbeats();
void lan_close_heartbeats();

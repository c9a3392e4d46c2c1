// LAN1/LAN2 settings read from the registry at start, the network heartbeat that announces
// the controller on both networks every 20 s, the link flags, and the adapter operations
// that only a redundant pair uses. The check of IPv4 texts: lan_ip.h.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int LAN_TEXT = 48;
constexpr uint16_t LAN_HEARTBEAT_DEST_PORT = 40753;
constexpr uint16_t LAN_HEARTBEAT_PORT_LAN1 = 40751;
constexpr uint16_t LAN_HEARTBEAT_PORT_LAN2 = 40752;

// Address and mask texts of the two adapters, empty until read.
extern char lan_lan1_address[LAN_TEXT];
extern char lan_lan2_address[LAN_TEXT];
extern char lan_lan1_mask[LAN_TEXT];
extern char lan_lan2_mask[LAN_TEXT];

// Link flags written by the monitor thread: 1 while the adapter has an address.
extern std::atomic<uint8_t> lan_lan1_link;
extern std::atomic<uint8_t> lan_lan2_link;

// Read "IpAddress" and "Subnetmask" of "Comm\LANn\Parms\TcpIp"; a value that cannot be read
// leaves its text as it was.
void lan_read_settings_lan1();
void lan_read_settings_lan2();

void lan_open_heartbeats();
void lan_open_heartbeat_lan1();
void lan_open_heartbeat_lan2();
// Sends ten '1' bytes from each open adapter socket; reopens a socket that failed.
void lan_send_heartbeats();
void lan_close_heartbeats();
void lan_close_heartbeat_lan1();
void lan_close_heartbeat_lan2();

// The heartbeat's destination address for an adapter: its address with the last octet (the
// last two with mask 255.255.0.0) set to 255. False when the address is not an IPv4 text.
bool lan_heartbeat_destination(const char* address, const char* mask, char out[LAN_TEXT]);

// ---- adapter operations of the redundant pair (adapter 1 = LAN1, 2 = LAN2; any other number
// does nothing; errors are ignored) ----

// Writes "IpAddress", "Subnetmask" and "DefaultGateway" (each only when given, at most 63
// characters) and "EnableDHCP" into the adapter's TCP/IP key.
void lan_set_ip(int adapter, const char* address, const char* mask, uint32_t dhcp,
                const char* gateway);
// The NDIS rebind of the adapter; then its settings read again and an open heartbeat socket
// opened anew.
void lan_rebind_lan1();
void lan_rebind_lan2();
// The adapter's device power: D0 (on) or D4 (off); 1 while it is D0.
void lan_set_device_power(int adapter, int on);
int lan_is_powered(int adapter);
// The power setting under "Comm\NdisPower" (removed when on, 4 when off), then the device.
void lan_set_power(int adapter, int on);
// "218.b.c.d" from the millisecond tick: b and c its bits 8-15 and 16-23, d its bits 24-31
// ORed with 0x75 in role 7, 0x77 in role 9, else 0x73.
void lan_make_temp_ip(char buffer[16]);

// The dial-up library of the 3G modem connection. No modem here: each call is recorded and
// answers "not connected".
#pragma once

#include <cstdint>

void set_pac_model_version(int model, int major, int minor);
void set_command(int command);
void set_disconnect_command();
int get_status();   // 0: not connected
int get_command();  // the last command given, 0 after a disconnect
void set_new_ping_ip(uint32_t address_network_order);

// What the library was given, for tests and the status file.
struct HostDialupRecord {
  int model, major, minor;  // set_pac_model_version, -1 before
  int command;              // last set_command, 0 after set_disconnect_command
  uint32_t ping_ip;         // last set_new_ping_ip, network order
  uint32_t calls;           // calls of any function
};
HostDialupRecord host_dialup_record();

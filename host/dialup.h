// The dial-up library of the 3G modem connection. No modem here and the host's network is
// never changed: each call is recorded, and the status answers what a test set (0, "not
// connected", by default).
#pragma once

#include <cstdint>
#include <string>

void set_pac_model_version(int model, int major, int minor);
void set_command(int command);
void set_disconnect_command();
int get_status();
int get_command();  // the last command given, 0 after a disconnect
void set_new_ping_ip(uint32_t address_network_order);

// What the library was given, for tests.
struct HostDialupRecord {
  int model, major, minor;  // set_pac_model_version, -1 before
  int command;              // last set_command, 0 after set_disconnect_command
  uint32_t ping_ip;         // last set_new_ping_ip, network order
  uint32_t calls;           // calls of any function
};
HostDialupRecord host_dialup_record();
// The calls in order since the last clear (the newest 64 KiB of them), one line each: "set_command 1",
// "set_disconnect_command", "get_status", "get_command", "set_new_ping_ip 10.0.0.1",
// "set_pac_model_version 5000 1 2".
std::string host_dialup_calls();
void host_dialup_clear_calls();
// Test hook: what get_status answers from now on.
void host_dialup_set_status(int status);

// The LAN adapters' driver calls that only a redundant pair makes: the NDIS device's control
// codes (the rebind of an adapter) and the adapters' device power states.
//
// The host's network is never changed by default: every call is recorded (host_lan_calls,
// and a line on standard error). It is also applied to the Linux interface that plays the
// adapter (host_lan_interface_name) only when both hold: the test-only environment variable
// TRELVANE_TEST_LAN_APPLY is "1", and the process runs in a network namespace other than
// the machine's (that of process 1). A rebind then puts the adapter's registry address and
// mask on the interface; a power state sets the interface up (D0) or down (D4).
#pragma once

#include <string>
#include <vector>

#include "host/ce_base.h"

constexpr DWORD IOCTL_NDIS_REBIND_ADAPTER = 0x17002E;
constexpr int HOST_POWER_D0 = 0;  // on
constexpr int HOST_POWER_D4 = 4;  // off

// The NDIS device ("NDS0:") given a control code and its input (the adapter name as a
// multi-string for a rebind). TRUE when the device and code are known.
BOOL host_ndis_control(const char* device, DWORD code, const uint8_t* input, DWORD n);
// The power state of an adapter's device ("{98C5250D-...}\PCI\FETCE5B1" LAN1, "...B2" LAN2).
BOOL host_set_device_power(const char* device, int state);
// Its last state (D0 until one was set); -1 for a device that is not an adapter.
int host_get_device_power(const char* device);

// Every call so far, one text each ("rebind LAN1", "power LAN1 D4", ...), and what was
// applied ("applied: ..."); cleared by tests.
std::vector<std::string> host_lan_calls();
void host_lan_calls_clear();
// True when calls are applied to the host's interfaces (see above).
bool host_lan_apply_allowed();

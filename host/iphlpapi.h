// The adapter list of the IP helper library, from the Linux network interfaces. The
// adapters are named as on the controller: "LAN1" and "LAN2" are the interfaces that
// controller.txt names (lan1 = ..., lan2 = ...), or else the first and second interface
// that is not the loopback; any other interface keeps its Linux name.
#pragma once

#include <cstddef>

#include "host/ce_base.h"

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NO_DATA = 232;

struct IP_ADDRESS_STRING {
  char String[16];
};

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  IP_ADDRESS_STRING IpAddress;  // "0.0.0.0" when the adapter has no IPv4 address
  IP_ADDRESS_STRING IpMask;
  DWORD Context;
};

struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[260];
  char Description[132];
  DWORD Index;
  IP_ADDR_STRING IpAddressList;
};

// Fills the buffer with a chain of records: 0 on success; ERROR_BUFFER_OVERFLOW with the
// size needed in *size when the buffer is too small; ERROR_NO_DATA without adapters.
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, DWORD* size);

// The Linux interface that plays adapter 1 (LAN1) or 2 (LAN2); false when there is none.
bool host_lan_interface_name(int adapter, char* out, size_t n);

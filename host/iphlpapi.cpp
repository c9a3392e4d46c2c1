// The adapter list from getifaddrs.
#include "host/iphlpapi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/pac_sdk.h"

namespace {

// Lists the machine's network interfaces and decides which two of them stand for LAN1 and LAN2.
// One helper merges the addresses the system reports into one record per interface, and another
// maps the two LAN names onto those records. Nothing is cached between calls, so an interface that
// appears, goes or changes its address shows at the next call.
struct Adapter {
  std::string name;  // Linux name
  unsigned index;
  std::string ip = "0.0.0.0", mask = "0.0.0.0";
};

// getifaddrs gives one entry per address, so an interface can come several times; its entries are
// merged by name. A failed call gives an empty list, the same as a machine without adapters.
std::vector<Adapter> list_interfaces() {
  std::vector<Adapter> out;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK)) continue;
    auto found = std::find_if(out.begin(), out.end(), [&](const Adapter& x) { return x.name == a->ifa_name; });
    if (found == out.end()) {
      out.push_back(Adapter{a->ifa_name, if_nametoindex(a->ifa_name)});
      found = out.end() - 1;
    }
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && found->ip == "0.0.0.0") {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      found->ip = text;
      if (a->ifa_netmask) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, text, sizeof text);
        found->mask = text;
      }
    }
  }
  freeifaddrs(all);
  // This order decides which interfaces become LAN1 and LAN2 by default.
  std::sort(out.begin(), out.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
  return out;
}

// Which Linux interfaces play LAN1 and LAN2: those controller.txt names, or else the first
// and second interface that is not the loopback.
void lan_names(const std::vector<Adapter>& adapters, std::string lan[2]) {
  for (int k = 0; k < 2; ++k) {
    char name[32];
    host_pac_lan_interface(k + 1, name, sizeof name);
    lan[k] = name;
  }
  // With eth0 and eth1 present and only lan2 = eth0 configured, LAN1 passes over eth0 and becomes
  // eth1.
  size_t next_default = 0;
  for (int k = 0; k < 2; ++k) {
    if (!lan[k].empty()) continue;
    while (next_default < adapters.size() &&
           (adapters[next_default].name == lan[0] || adapters[next_default].name == lan[1]))
      ++next_default;
    if (next_default < adapters.size()) lan[k] = adapters[next_default++].name;
  }
}

}  // namespace

bool host_lan_interface_name(int adapter, char* out, size_t n) {
  if ((adapter != 1 && adapter != 2) || n == 0) return false;
  std::string lan[2];
  lan_names(list_interfaces(), lan);
  snprintf(out, n, "%s", lan[adapter - 1].c_str());
  return !lan[adapter - 1].empty();
}

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* info, DWORD* size) {
  if (!size) return ERROR_BUFFER_OVERFLOW;
  std::vector<Adapter> adapters = list_interfaces();
  if (adapters.empty()) return ERROR_NO_DATA;
  std::string lan[2];
  lan_names(adapters, lan);
  DWORD needed = DWORD(adapters.size() * sizeof(IP_ADAPTER_INFO));
  // A null buffer is the way to ask for the size first.
  if (!info || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  memset(info, 0, needed);
  for (size_t k = 0; k < adapters.size(); ++k) {
    IP_ADAPTER_INFO& r = info[k];
    const Adapter& a = adapters[k];
    const char* shown = a.name == lan[0] ? "LAN1" : a.name == lan[1] ? "LAN2" : a.name.c_str();
    snprintf(r.AdapterName, sizeof r.AdapterName, "%s", shown);
    snprintf(r.Description, sizeof r.Description, "%s", a.name.c_str());
    r.Index = a.index;
    r.ComboIndex = a.index;
    snprintf(r.IpAddressList.IpAddress.String, 16, "%s", a.ip.c_str());
    snprintf(r.IpAddressList.IpMask.String, 16, "%s", a.mask.c_str());
    // The links point into the caller's own buffer, so the chain breaks if the buffer is moved or
    // copied.
    r.Next = k + 1 < adapters.size() ? &info[k + 1] : nullptr;
  }
  *size = needed;
  return 0;
}

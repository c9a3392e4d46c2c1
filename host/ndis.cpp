// The NDIS device and the adapters' power states: recorded, and applied only inside a test's
// own network namespace.
#include "host/ndis.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/iphlpapi.h"
#include "host/registry.h"

namespace {

// Keeps a log of rebind and power calls with each adapter's last power state, and carries a call
// through to a Linux interface only where host_lan_apply_allowed agrees. An accepted call turns
// its device or adapter name into number 1 or 2, records the request, tries the change if allowed,
// records a success, and reports on standard error. The log and the power states share one mutex;
// it is not recursive, so record must not be called while it is held.
std::mutex g_lock;
std::vector<std::string> g_calls;
int g_power[2] = {HOST_POWER_D0, HOST_POWER_D0};

const char* const kDevices[2] = {"{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\PCI\\FETCE5B1",
                                 "{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\PCI\\FETCE5B2"};

int adapter_of_device(const char* device) {
  for (int k = 0; k < 2; ++k)
    if (device && strcasecmp(device, kDevices[k]) == 0) return k + 1;
  return 0;
}

void record(const std::string& text) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.push_back(text);
}

// The link's text identifies the namespace, so two processes share one when the texts are equal.
// readlink adds no terminator, hence the byte kept free for it. An unreadable link gives "".
std::string ns_of(const char* path) {
  char link[128];
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return "";
  link[n] = '\0';
  return link;
}

// An interface's flags changed (up or down), or its address and mask set.
bool set_up(const char* ifname, bool up) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%.15s", ifname);
  // The present flags are read first so that only IFF_UP changes and the others are written back
  // as they were.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  if (ok) {
    r.ifr_flags = short(up ? (r.ifr_flags | IFF_UP) : (r.ifr_flags & ~IFF_UP));
    ok = ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  }
  close(fd);
  return ok;
}

bool set_address(const char* ifname, const char* address, const char* mask) {
  in_addr a{}, m{};
  if (inet_pton(AF_INET, address, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%.15s", ifname);
  auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  // The address goes first because the kernel gives a new address a default mask, which would
  // replace one set earlier. The mask then travels in the same bytes, as ifr_addr and ifr_netmask
  // share a union. If only the mask fails, the new address stays and the result is false.
  bool ok = ioctl(fd, SIOCSIFADDR, &r) == 0;
  sin->sin_addr = m;
  ok = ok && ioctl(fd, SIOCSIFNETMASK, &r) == 0;
  close(fd);
  return ok;
}

// The first text of a registry multi-string (or string) value.
std::string registry_text(const char* key_name, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  uint8_t buffer[256] = {};
  // The last byte of the zeroed buffer is held back, so the text ends even when the stored value
  // has no terminator.
  DWORD size = sizeof buffer - 1, type = 0;
  std::string out;
  if (RegQueryValueEx(key, value, nullptr, &type, buffer, &size) == ERROR_SUCCESS)
    out = reinterpret_cast<const char*>(buffer);
  RegCloseKey(key);
  return out;
}

void report(const std::string& text, bool applied) {
  std::fprintf(stderr, "trelvane: %s (%s)\n", text.c_str(),
               applied ? "applied to the test's own network namespace"
                       : "recorded; the host's network is not changed");
}

}  // namespace

bool host_lan_apply_allowed() {
  const char* allow = std::getenv("TRELVANE_TEST_LAN_APPLY");
  if (!allow || std::strcmp(allow, "1") != 0) return false;
  // Both links must be readable. Reading that of process 1 takes privilege, so an ordinary process
  // gets "" here and nothing is applied.
  std::string own = ns_of("/proc/self/ns/net"), machine = ns_of("/proc/1/ns/net");
  return !own.empty() && !machine.empty() && own != machine;
}

BOOL host_ndis_control(const char* device, DWORD code, const uint8_t* input, DWORD n) {
  if (!device || strcasecmp(device, "NDS0:") != 0 || code != IOCTL_NDIS_REBIND_ADAPTER || !input ||
      n == 0)
    return FALSE;
  // Takes the first string of the multi-string, or all n bytes when no terminator is among them.
  std::string name(reinterpret_cast<const char*>(input), strnlen(reinterpret_cast<const char*>(input), n));
  int adapter = strcasecmp(name.c_str(), "LAN1") == 0 ? 1 : strcasecmp(name.c_str(), "LAN2") == 0 ? 2 : 0;
  if (!adapter) return FALSE;
  char key[40];
  std::snprintf(key, sizeof key, "Comm\\LAN%d\\Parms\\TcpIp", adapter);
  std::string address = registry_text(key, "IpAddress"), mask = registry_text(key, "Subnetmask");
  std::string text = "rebind " + name + " " + address + "/" + mask;
  record(text);
  bool applied = false;
  char ifname[32];
  // The order matters: the permission is checked first and the interface is touched last. A
  // refusal or failure at any step leaves applied false, yet the call still returns TRUE.
  if (host_lan_apply_allowed() && host_lan_interface_name(adapter, ifname, sizeof ifname) &&
      set_address(ifname, address.c_str(), mask.c_str())) {
    applied = true;
    record("applied: " + std::string(ifname) + " " + address + "/" + mask);
  }
  report(text, applied);
  return TRUE;
}

// The state is stored before the interface is tried, so host_get_device_power reports what was
// last asked for, even when nothing was applied.
BOOL host_set_device_power(const char* device, int state) {
  int adapter = adapter_of_device(device);
  if (!adapter || (state != HOST_POWER_D0 && state != HOST_POWER_D4)) return FALSE;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_power[adapter - 1] = state;
  }
  char text[32];
  std::snprintf(text, sizeof text, "power LAN%d D%d", adapter, state);
  record(text);
  bool applied = false;
  char ifname[32];
  if (host_lan_apply_allowed() && host_lan_interface_name(adapter, ifname, sizeof ifname) &&
      set_up(ifname, state == HOST_POWER_D0)) {
    applied = true;
    record("applied: " + std::string(ifname) + (state == HOST_POWER_D0 ? " up" : " down"));
  }
  report(text, applied);
  return TRUE;
}

int host_get_device_power(const char* device) {
  int adapter = adapter_of_device(device);
  if (!adapter) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  return g_power[adapter - 1];
}

std::vector<std::string> host_lan_calls() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_calls;
}

// The power states go back to D0 with the log, so that one test's states do not reach the next.
void host_lan_calls_clear() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.clear();
  g_power[0] = g_power[1] = HOST_POWER_D0;
}

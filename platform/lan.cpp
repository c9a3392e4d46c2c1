// LAN settings, heartbeat and the IPv4 text check.
#include "platform/lan.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/os/drv_controller.h"
#include "core/os/drv_sys.h"
#include "host/ndis.h"
#include "host/registry.h"
#include "host/winsock.h"

// Keeps one UDP broadcast socket per adapter and sends a short beat from it, using address and
// mask texts loaded from the registry. The texts have to be read before a socket can open: an
// empty address leaves the heartbeat closed, and a later send tries again. Sending, opening,
// closing and rebinding meet in the two Heartbeat records under one recursive lock. The rest edits
// the adapters' registry settings and switches their device power; a changed address reaches the
// heartbeat only after the settings are read again, as a rebind does.
char lan_lan1_address[LAN_TEXT];
char lan_lan2_address[LAN_TEXT];
char lan_lan1_mask[LAN_TEXT];
char lan_lan2_mask[LAN_TEXT];
std::atomic<uint8_t> lan_lan1_link{0};
std::atomic<uint8_t> lan_lan2_link{0};

namespace {

// One adapter's heartbeat socket: the worker thread sends, and the redundancy layer's client
// thread rebinds an adapter (settings read again, socket opened again), so both go under
// s_lock. Recursive: a failed send or a rebind opens the socket again through the entries.
struct Heartbeat {
  SOCKET socket = INVALID_SOCKET;
  // Once s_lock is released, 1 means that socket is valid and bound, and 0 that it is
  // INVALID_SOCKET.
  uint8_t open = 0;
  sockaddr_in destination{};
  uint32_t last_sent = 0;
};

Heartbeat s_lan1, s_lan2;
std::recursive_mutex s_lock;

// Both texts are handled independently: a failed query skips that value and keeps its old text,
// and a key that does not open keeps both.
void read_settings(const char* key_name, char* address, char* mask) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  struct {
    const char* name;
    char* text;
  } values[] = {{"IpAddress", address}, {"Subnetmask", mask}};
  for (auto& v : values) {
    uint8_t buffer[256];
    // One byte is held back so that the terminator written at buffer[size] still fits when the
    // value fills the other 255.
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    if (RegQueryValueEx(key, v.name, nullptr, &type, buffer, &size) != ERROR_SUCCESS) continue;
    buffer[size < sizeof buffer ? size : sizeof buffer - 1] = 0;
    // The first string of the value, cut to the field.
    size_t n = strnlen(reinterpret_cast<const char*>(buffer), LAN_TEXT - 1);
    memcpy(v.text, buffer, n);
    v.text[n] = '\0';
  }
  RegCloseKey(key);
}

// Closing twice is harmless, because open is cleared with the socket and a closed record is
// skipped.
void close_heartbeat(Heartbeat& hb) {
  if (hb.open == 1) {
    if (hb.socket != INVALID_SOCKET) closesocket(hb.socket);
    hb.socket = INVALID_SOCKET;
    hb.open = 0;
  }
}

// Overwrites hb.socket without closing it, so an open heartbeat has to be closed first, as rebind
// and send_heartbeat do. Every failure path puts open back to 0, which is what makes the next send
// try again.
void open_heartbeat(Heartbeat& hb, const char* address, const char* mask, uint16_t port) {
  hb.last_sent = drv_get_tick() - 5000;
  char destination[LAN_TEXT];
  hb.open = 1;
  hb.socket = INVALID_SOCKET;
  in_addr local{};
  // Both checks are needed: sscanf's %u takes leading blanks and a plus sign, which inet_pton
  // refuses.
  if (!lan_heartbeat_destination(address, mask, destination) ||
      inet_pton(AF_INET, address, &local) != 1) {
    hb.open = 0;  // no address configured: tried again at the next heartbeat
    return;
  }
  hb.destination = sockaddr_in{};
  hb.destination.sin_family = AF_INET;
  hb.destination.sin_port = htons(LAN_HEARTBEAT_DEST_PORT);
  inet_pton(AF_INET, destination, &hb.destination.sin_addr);

  hb.socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (hb.socket == INVALID_SOCKET) {
    hb.open = 0;
    return;
  }
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  // Binding to the adapter's own address rather than to any address gives the beat that adapter's
  // source address, and makes bind fail while the address is not present on the machine.
  bound.sin_addr = local;
  if (bind(hb.socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    closesocket(hb.socket);
    hb.socket = INVALID_SOCKET;
    hb.open = 0;
    return;
  }
  // Non-blocking, so that a send cannot stall while s_lock is held.
  uint32_t on = 1;
  ioctlsocket(hb.socket, FIONBIO_CMD, &on);
  // Without SO_BROADCAST the stack refuses to send to a broadcast address.
  int broadcast = 1;
  setsockopt(hb.socket, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast);
}

uint16_t lan1_port() {
  // The redundant roles bind other ports; this build never selects them.
  switch (drv_rotary_switch.load()) {
    case 7: return 40757;
    case 9: return 40759;
    default: return LAN_HEARTBEAT_PORT_LAN1;
  }
}

// A closed heartbeat is only reopened here; its first beat goes out at the next call. A failed
// send likewise closes and reopens the socket without repeating the beat. The reopen entry takes
// s_lock again, on top of the caller's hold.
void send_heartbeat(Heartbeat& hb, void (*reopen)()) {
  if (hb.open != 1) {
    reopen();
    return;
  }
  static const char kBeat[10] = {'1', '1', '1', '1', '1', '1', '1', '1', '1', '1'};
  long sent = host_sendto(hb.socket, kBeat, sizeof kBeat, 0,
                          reinterpret_cast<const sockaddr*>(&hb.destination),
                          sizeof hb.destination);
  if (sent <= 0) {
    close_heartbeat(hb);
    reopen();
  } else {
    hb.last_sent = drv_get_tick();
  }
}

}  // namespace

void lan_read_settings_lan1() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  read_settings("Comm\\LAN1\\Parms\\TcpIp", lan_lan1_address, lan_lan1_mask);
}

void lan_read_settings_lan2() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  read_settings("Comm\\LAN2\\Parms\\TcpIp", lan_lan2_address, lan_lan2_mask);
}

void lan_open_heartbeat_lan1() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  open_heartbeat(s_lan1, lan_lan1_address, lan_lan1_mask, lan1_port());
}

void lan_open_heartbeat_lan2() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  open_heartbeat(s_lan2, lan_lan2_address, lan_lan2_mask, LAN_HEARTBEAT_PORT_LAN2);
}

void lan_open_heartbeats() {
  lan_open_heartbeat_lan1();
  lan_open_heartbeat_lan2();
}

void lan_send_heartbeats() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  send_heartbeat(s_lan1, lan_open_heartbeat_lan1);
  send_heartbeat(s_lan2, lan_open_heartbeat_lan2);
}

void lan_close_heartbeat_lan1() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  close_heartbeat(s_lan1);
}

void lan_close_heartbeat_lan2() {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  close_heartbeat(s_lan2);
}

// A later lan_send_heartbeats opens the sockets again, so the sender has to have ended before this
// call if they are to stay closed.
void lan_close_heartbeats() {
  lan_close_heartbeat_lan1();
  lan_close_heartbeat_lan2();
}

bool lan_heartbeat_destination(const char* address, const char* mask, char out[LAN_TEXT]) {
  unsigned a[4];
  char tail;
  if (address == nullptr ||
      sscanf(address, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4 ||
      a[0] > 255 || a[1] > 255 || a[2] > 255 || a[3] > 255)
    return false;
  in_addr m{};
  bool wide = mask != nullptr && inet_pton(AF_INET, mask, &m) == 1 &&
              ntohl(m.s_addr) == 0xFFFF0000u;
  if (wide) a[2] = 255;
  a[3] = 255;
  snprintf(out, LAN_TEXT, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return true;
}

// ---- adapter operations of the redundant pair ----------------------------------------------

namespace {

// Null for other adapter numbers; lan_set_ip relies on this to ignore them.
const char* tcpip_key(int adapter) {
  return adapter == 1 ? "Comm\\LAN1\\Parms\\TcpIp" : adapter == 2 ? "Comm\\LAN2\\Parms\\TcpIp" : nullptr;
}

const char* const kPowerDevice[2] = {"{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\PCI\\FETCE5B1",
                                     "{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\PCI\\FETCE5B2"};

void set_text(HKEY key, const char* name, const char* text) {
  if (!text) return;
  char value[64];
  size_t n = strnlen(text, sizeof value - 1);  // 128 bytes once widened
  memcpy(value, text, n);
  value[n] = '\0';
  // The stored length counts the terminating zero.
  RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(value), DWORD(n + 1));
}

// Needs adapter 1 or 2, since it indexes kName with adapter - 1. The NDIS call runs before the
// lock is taken, so it does not hold up the heartbeat sender.
void rebind(int adapter) {
  // The second zero ends the list: the rebind request takes a multi-string of adapter names.
  static const uint8_t kName[2][6] = {{'L', 'A', 'N', '1', 0, 0}, {'L', 'A', 'N', '2', 0, 0}};
  host_ndis_control("NDS0:", IOCTL_NDIS_REBIND_ADAPTER, kName[adapter - 1], sizeof kName[0]);
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  Heartbeat& hb = adapter == 1 ? s_lan1 : s_lan2;
  if (adapter == 1) lan_read_settings_lan1();
  else lan_read_settings_lan2();
  // The lock is held from close to open, so no send falls in between. A closed heartbeat is left
  // alone; the next send opens it with the texts just read.
  if (hb.open == 1) {
    close_heartbeat(hb);
    if (adapter == 1) lan_open_heartbeat_lan1();
    else lan_open_heartbeat_lan2();
  }
}

}  // namespace

// Changes the registry only; the address and mask texts in memory stay as they are until a rebind
// or a settings read.
void lan_set_ip(int adapter, const char* address, const char* mask, uint32_t dhcp,
                const char* gateway) {
  const char* name = tcpip_key(adapter);
  HKEY key = nullptr;
  if (!name || RegOpenKeyEx(HKEY_LOCAL_MACHINE, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return;
  set_text(key, "IpAddress", address);
  set_text(key, "Subnetmask", mask);
  set_text(key, "DefaultGateway", gateway);
  uint8_t word[4];
  memcpy(word, &dhcp, 4);
  RegSetValueEx(key, "EnableDHCP", 0, REG_DWORD, word, 4);
  RegCloseKey(key);
}

void lan_rebind_lan1() { rebind(1); }
void lan_rebind_lan2() { rebind(2); }

void lan_set_device_power(int adapter, int on) {
  if (adapter != 1 && adapter != 2) return;
  host_set_device_power(kPowerDevice[adapter - 1], on ? HOST_POWER_D0 : HOST_POWER_D4);
}

int lan_is_powered(int adapter) {
  if (adapter != 1 && adapter != 2) return 0;
  return host_get_device_power(kPowerDevice[adapter - 1]) == HOST_POWER_D0 ? 1 : 0;
}

// The device is switched even when the registry change fails. Turning on does not create a missing
// key, as there is then no value to remove.
void lan_set_power(int adapter, int on) {
  if (adapter != 1 && adapter != 2) return;
  const char* value = adapter == 1 ? "LAN1" : "LAN2";
  HKEY key = nullptr;
  if (on) {
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Comm\\NdisPower", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValue(key, value);
      RegCloseKey(key);
    }
  } else if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Comm\\NdisPower", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // The DWORD 4 in little-endian byte order.
    uint8_t word[4] = {4, 0, 0, 0};
    RegSetValueEx(key, value, 0, REG_DWORD, word, 4);
    RegCloseKey(key);
  }
  lan_set_device_power(adapter, on);
}

void lan_make_temp_ip(char buffer[16]) {
  uint32_t tick = drv_get_tick();
  int32_t role = drv_rotary_switch.load();
  unsigned mark = role == 7 ? 0x75 : role == 9 ? 0x77 : 0x73;
  snprintf(buffer, 16, "218.%u.%u.%u", unsigned((tick >> 8) & 0xFF), unsigned((tick >> 16) & 0xFF),
           unsigned(((tick >> 24) & 0xFF) | mark));
}

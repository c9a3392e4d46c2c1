// LAN settings, heartbeat and the IPv4 text check.
#include "platform/lan.h"

#include <cstdio>
#include <cstring>

#include "core/drv_main.h"
#include "core/drv_sys.h"
#include "host/registry.h"
#include "host/winsock.h"

char lan_lan1_address[LAN_TEXT];
char lan_lan2_address[LAN_TEXT];
char lan_lan1_mask[LAN_TEXT];
char lan_lan2_mask[LAN_TEXT];
std::atomic<uint8_t> lan_lan1_link{0};
std::atomic<uint8_t> lan_lan2_link{0};

namespace {

// One adapter's heartbeat socket (worker thread only).
struct Heartbeat {
  SOCKET socket = INVALID_SOCKET;
  uint8_t open = 0;
  sockaddr_in destination{};
  uint32_t last_sent = 0;
};

Heartbeat s_lan1, s_lan2;

void read_settings(const char* key_name, char* address, char* mask) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  struct {
    const char* name;
    char* text;
  } values[] = {{"IpAddress", address}, {"Subnetmask", mask}};
  for (auto& v : values) {
    uint8_t buffer[256];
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

void close_heartbeat(Heartbeat& hb) {
  if (hb.open == 1) {
    if (hb.socket != INVALID_SOCKET) closesocket(hb.socket);
    hb.socket = INVALID_SOCKET;
    hb.open = 0;
  }
}

void open_heartbeat(Heartbeat& hb, const char* address, const char* mask, uint16_t port) {
  hb.last_sent = drv_get_tick() - 5000;
  char destination[LAN_TEXT];
  hb.open = 1;
  hb.socket = INVALID_SOCKET;
  in_addr local{};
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
  bound.sin_addr = local;
  if (bind(hb.socket, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    closesocket(hb.socket);
    hb.socket = INVALID_SOCKET;
    hb.open = 0;
    return;
  }
  uint32_t on = 1;
  ioctlsocket(hb.socket, FIONBIO_CMD, &on);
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
  read_settings("Comm\\LAN1\\Parms\\TcpIp", lan_lan1_address, lan_lan1_mask);
}

void lan_read_settings_lan2() {
  read_settings("Comm\\LAN2\\Parms\\TcpIp", lan_lan2_address, lan_lan2_mask);
}

void lan_open_heartbeat_lan1() {
  open_heartbeat(s_lan1, lan_lan1_address, lan_lan1_mask, lan1_port());
}

void lan_open_heartbeat_lan2() {
  open_heartbeat(s_lan2, lan_lan2_address, lan_lan2_mask, LAN_HEARTBEAT_PORT_LAN2);
}

void lan_open_heartbeats() {
  lan_open_heartbeat_lan1();
  lan_open_heartbeat_lan2();
}

void lan_send_heartbeats() {
  send_heartbeat(s_lan1, lan_open_heartbeat_lan1);
  send_heartbeat(s_lan2, lan_open_heartbeat_lan2);
}

void lan_close_heartbeat_lan1() { close_heartbeat(s_lan1); }
void lan_close_heartbeat_lan2() { close_heartbeat(s_lan2); }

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

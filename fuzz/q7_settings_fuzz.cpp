// The host layer's settings files as the driver reads them: controller.txt, registry.txt,
// serial_ports.txt and extra_ports.txt, each written into a temporary ROOT and read by the
// reader the driver itself calls, then used as the driver uses it.
//
// The input: a byte whose low two bits choose the file (0 controller.txt, 1 registry.txt,
// 2 serial_ports.txt, 3 extra_ports.txt) and whose upper six the port a serial open asks
// for; the rest is the file's bytes.
//   controller.txt: host_pac_load, then what the SDK answers from it (slot count, switches,
//     serial number, the boards' registers, the status port, ports and LAN names);
//   registry.txt: host_registry_load, then the values the driver queries (event keys, file
//     sending's proof bytes, the LAN settings, the redundancy texts) with buffers of every
//     size;
//   serial_ports.txt: the map as a program loads it, then the file read again at an open
//     (every port is mapped by the program first, so no path from the input is ever opened);
//   extra_ports.txt: drv_read_extra_ports, and its line opened as the workstation's serial
//     link is.
// Two ROOTs take turns, so that the serial map (read again when its file changes) is read
// for every input whatever the file system's clock.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "comm/q7_cs.h"
#include "comm/q7_cs_serial.h"
#include "core/drv_options.h"
#include "fblib/sendfile_worker.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/ce_serial.h"
#include "host/pac_sdk.h"
#include "host/registry.h"

namespace {

constexpr int kPorts = 41;

struct Roots {
  std::string root[2];
  std::string safe[2];  // a plain file each port is mapped to
};

std::string MakeRoot() {
  char pattern[] = "/tmp/q7-settings-fuzz-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  std::string root = pattern;
  ::mkdir((root + "/System_Disk").c_str(), 0755);
  ::mkdir((root + "/System_Disk/Trelvane").c_str(), 0755);
  return root;
}

Roots* g_roots = nullptr;

void RemoveRoots() {
  std::error_code ignored;
  for (const std::string& root : g_roots->root) std::filesystem::remove_all(root, ignored);
}

const Roots& Folders() {
  static const Roots* r = [] {
    Roots* made = g_roots = new Roots;
    for (int i = 0; i < 2; ++i) {
      made->root[i] = MakeRoot();
      made->safe[i] = made->root[i] + "/port";
      FILE* f = std::fopen(made->safe[i].c_str(), "w");
      if (f) std::fclose(f);
    }
    std::atexit(RemoveRoots);
    return made;
  }();
  return *r;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// The value read as a caller would: asking the size first, then too small, then enough.
void Query(const char* key_name, const char* value) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD type = 0, size = 0;
  RegQueryValueEx(key, value, nullptr, &type, nullptr, &size);
  uint8_t small[4];
  size = sizeof small;
  RegQueryValueEx(key, value, nullptr, &type, small, &size);
  uint8_t big[300];
  size = sizeof big;
  RegQueryValueEx(key, value, nullptr, &type, big, &size);
  RegCloseKey(key);
}

void Controller() {
  host_pac_load();
  volatile int sink = pac_GetSlotCount() + pac_GetRotaryID() + int(pac_GetDIPSwitch()) +
                      pac_SDExists() + host_pac_hmi_port() + host_pac_sched_port();
  char serial[32];
  pac_GetSerialNumber(serial);
  sink = sink + int(strnlen(serial, sizeof serial));
  char lan[32];
  host_pac_lan_interface(1, lan, sizeof lan);
  host_pac_lan_interface(2, lan, sizeof lan);
  sink = sink + _pac_inp(PAC_STATUS_PORT);
  for (int slot = 0; slot < PAC_MAX_SLOTS; ++slot)
    for (int reg = 0; reg < 4; ++reg) sink = sink + _pac_inp(_pac_get_slot_offset(uint8_t(slot)) + 2 * reg);
  (void)sink;
  // What a held clock set stays with this input.
  host_set_local_time(nullptr);
  host_set_realtime_threads(false);
}

void Registry() {
  host_registry_load();
  uint32_t keys[4] = {};
  drv_read_event_keys(keys);
  sendfile_read_proof_bytes();
  Query("Comm\\LAN1\\Parms\\TcpIp", "IpAddress");
  Query("Comm\\LAN1\\Parms\\TcpIp", "Subnetmask");
  Query("Comm\\LAN2\\Parms\\TcpIp", "IpAddress");
  Query("Comm\\LAN2\\Parms\\TcpIp", "DefaultGateway");
  Query("Comm\\Trelvane\\Redundancy", "MainLink");
  Query("Comm\\Trelvane\\Redundancy", "Port");
}

void SerialPorts(const Roots& r, int turn, const uint8_t* data, size_t size, int port) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int p = 0; p < kPorts; ++p) ce_serial_map_port(p, nullptr);
  ce_serial_load_map(text.c_str());
  // Every port the program's, to a plain file: the file's lines are read, none is opened.
  for (int p = 0; p < kPorts; ++p) ce_serial_map_port(p, r.safe[turn].c_str());
  char name[16];
  if (port <= 9) std::snprintf(name, sizeof name, "COM%d:", port);
  else std::snprintf(name, sizeof name, "$device\\COM%d", port);
  int32_t h = ce_serial_open(name);
  if (h != CE_SERIAL_INVALID) ce_serial_close(h);
  for (int p = 0; p < kPorts; ++p) ce_serial_map_port(p, nullptr);
}

void ExtraPorts(const Roots& r, int turn) {
  DrvOptions options;
  drv_read_extra_ports(&options);
  if (!options.has_extra_port) return;
  for (int p = 0; p < kPorts; ++p) ce_serial_map_port(p, r.safe[turn].c_str());
  static Q7CsServer* server = new Q7CsServer();
  Q7Cs_OpenSerial(server, options.extra_port);
  Q7Cs_CloseSerial(server);
  for (int p = 0; p < kPorts; ++p) ce_serial_map_port(p, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kFiles[4] = {"controller.txt", "registry.txt", "serial_ports.txt",
                                        "extra_ports.txt"};
  static int turn = 0;
  const Roots& r = Folders();
  turn ^= 1;
  const int which = data[0] & 3;
  const int port = (data[0] >> 2) % kPorts;
  const std::string folder = r.root[turn] + "/System_Disk/Trelvane/";
  for (const char* file : kFiles) ::unlink((folder + file).c_str());
  WriteFile(folder + kFiles[which], data + 1, size - 1);
  host_set_root(r.root[turn].c_str());
  switch (which) {
    case 0: Controller(); break;
    case 1: Registry(); break;
    case 2: SerialPorts(r, turn, data + 1, size - 1, port); break;
    default: ExtraPorts(r, turn); break;
  }
  return 0;
}

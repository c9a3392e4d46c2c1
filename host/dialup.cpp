// The dial-up library: no modem, the calls are recorded.
#include "host/dialup.h"

#include <mutex>

namespace {
std::mutex g_lock;
HostDialupRecord g_record{-1, -1, -1, 0, 0, 0};
}  // namespace

void set_pac_model_version(int model, int major, int minor) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.model = model;
  g_record.major = major;
  g_record.minor = minor;
  ++g_record.calls;
}

void set_command(int command) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.command = command;
  ++g_record.calls;
}

void set_disconnect_command() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.command = 0;
  ++g_record.calls;
}

int get_status() {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_record.calls;
  return 0;
}

int get_command() {
  std::lock_guard<std::mutex> guard(g_lock);
  ++g_record.calls;
  return g_record.command;
}

void set_new_ping_ip(uint32_t address_network_order) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.ping_ip = address_network_order;
  ++g_record.calls;
}

HostDialupRecord host_dialup_record() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_record;
}

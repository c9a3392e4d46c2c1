// The dial-up library: no modem, the calls are recorded.
#include "host/dialup.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_lock;
HostDialupRecord g_record{-1, -1, -1, 0, 0, 0};
std::string g_calls;
int g_status = 0;

// An application may ask for the status every cycle: only the newest calls are kept.
constexpr size_t kCallsKept = 64 * 1024;

// The caller holds g_lock, which is not recursive, so this must not lock it again. Queries such as
// get_status pass through here too and raise the call count.
void note(const std::string& line) {
  ++g_record.calls;
  g_calls += line;
  g_calls += '\n';
  // Cuts at a line end at or past the middle, so the oldest line kept is whole. With 65537 bytes
  // the search starts at 32768 and at most 32768 bytes stay; it finds an end because the text has
  // just received one.
  if (g_calls.size() > kCallsKept) g_calls.erase(0, g_calls.find('\n', g_calls.size() / 2) + 1);
}
}  // namespace

void set_pac_model_version(int model, int major, int minor) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.model = model;
  g_record.major = major;
  g_record.minor = minor;
  note("set_pac_model_version " + std::to_string(model) + " " + std::to_string(major) + " " +
       std::to_string(minor));
}

void set_command(int command) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.command = command;
  note("set_command " + std::to_string(command));
}

void set_disconnect_command() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.command = 0;
  note("set_disconnect_command");
}

int get_status() {
  std::lock_guard<std::mutex> guard(g_lock);
  note("get_status");
  return g_status;
}

int get_command() {
  std::lock_guard<std::mutex> guard(g_lock);
  note("get_command");
  return g_record.command;
}

void set_new_ping_ip(uint32_t address_network_order) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_record.ping_ip = address_network_order;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address_network_order);
  char text[20];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  note(std::string("set_new_ping_ip ") + text);
}

HostDialupRecord host_dialup_record() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_record;
}

std::string host_dialup_calls() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_calls;
}

// Empties the text only: the record, its call count included, carries on.
void host_dialup_clear_calls() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_calls.clear();
}

void host_dialup_set_status(int status) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_status = status;
}

// The ping monitor: one thread per configured target, each pinging its host when kicked or
// when its period has passed (a failed echo is tried once more at once), then waiting a second.
//
// A stop must be able to wait for the threads it ends (a target started again in the next run
// must not meet its old thread), so the monitor's waits end early: the second's wait on a
// condition, the echo's wait through host_icmp_cancel.
#include "platform/ping.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/icmp.h"
#include "host/winsock.h"
#include "platform/report.h"

namespace {

constexpr WORD kPayloadSize = 32;
constexpr DWORD kReplyBufferSize = 256;
constexpr auto kPassPause = std::chrono::milliseconds(1000);

struct PingTarget {
  // Written by ping_start while the target has no thread, then read by its thread.
  char address[24] = "N/A";
  uint32_t period_ms = 6000;
  uint32_t timeout_ms = 2000;
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> kick{0};
  std::atomic<uint8_t> result{0};
  uint32_t last_ping = 0;  // its thread only
  // The configuration and the stop (never at the same time) own the thread.
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  std::atomic<uint8_t> running{0};
  // What ping_stop ends: the thread's pause and the echo it waits for.
  std::mutex lock;
  std::condition_variable woken;
  HANDLE icmp = nullptr;
};

PingTarget g_targets[PING_TARGETS];
std::atomic<bool> g_no_socket_said{false};
std::atomic<int> g_threads{0};

void say_no_socket() {
  if (g_no_socket_said.exchange(true)) return;
  platform_report("ping monitor: no ICMP socket can be opened (%s); every ping target reads as "
                  "unreachable. Allow the driver's group ICMP datagram sockets (sysctl "
                  "net.ipv4.ping_group_range) or give the driver CAP_NET_RAW",
                  host_icmp_failure());
}

// The echo itself: 32 bytes, byte i being 'a' + (i mod 23), into a 256-byte reply buffer.
int echo(HANDLE icmp, IPAddr address, uint32_t timeout_ms) {
  uint8_t payload[kPayloadSize];
  for (WORD i = 0; i < kPayloadSize; ++i) payload[i] = uint8_t('a' + i % 23);
  alignas(ICMP_ECHO_REPLY) uint8_t reply[kReplyBufferSize];
  return IcmpSendEcho(icmp, address, payload, kPayloadSize, nullptr, reply, sizeof reply,
                      timeout_ms) >= 1
             ? 1
             : 0;
}

// The dotted address, or INADDR_NONE for a text that is none (or the broadcast address).
IPAddr address_of(const char* text) { return text ? inet_addr(text) : INADDR_NONE; }

// One echo of target `t`'s thread; a stop ends its wait and answers 0.
int ping_once(PingTarget& t, IPAddr address) {
  if (address == INADDR_NONE) return 0;
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    say_no_socket();
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (!t.active.load()) {
      IcmpCloseHandle(icmp);
      return 0;
    }
    t.icmp = icmp;
  }
  int ok = echo(icmp, address, t.timeout_ms);
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.icmp = nullptr;
  }
  IcmpCloseHandle(icmp);
  return ok;
}

DWORD ping_thread(void* argument) {
  PingTarget& t = g_targets[intptr_t(argument)];
  const IPAddr address = address_of(t.address);
  while (t.active.load()) {
    uint32_t now = GetTickCount();
    if (t.kick.load() || uint32_t(now - t.last_ping) >= t.period_ms) {
      t.kick = 0;
      t.last_ping = now;
      int ok = ping_once(t, address);
      if (!ok) ok = ping_once(t, address);
      t.result = uint8_t(ok);
    }
    std::unique_lock<std::mutex> guard(t.lock);
    t.woken.wait_for(guard, kPassPause, [&] { return !t.active.load(); });
  }
  g_threads.fetch_sub(1);
  return 0;
}

// Waits for the end of the target's thread (already told to stop) and lets it go.
void join(PingTarget& t) {
  if (!t.thread) return;
  WaitForSingleObject(t.thread, INFINITE);
  CloseHandle(t.thread);
  t.thread = nullptr;
  t.thread_id = 0;
  t.running = 0;
}

}  // namespace

int ping_host(const char* address, uint32_t timeout_ms) {
  IPAddr a = address_of(address);
  if (a == INADDR_NONE) return 0;
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    say_no_socket();
    return 0;
  }
  int ok = echo(icmp, a, timeout_ms);
  IcmpCloseHandle(icmp);
  return ok;
}

int ping_start(int target, const char* address, uint32_t period_ms, uint32_t timeout_ms) {
  if (target < 0 || target >= PING_TARGETS) return -1;
  PingTarget& t = g_targets[target];
  if (t.thread) {
    ping_stop(target);
    join(t);
  }
  {
    std::lock_guard<std::mutex> guard(t.lock);  // against a reader of the settings
    snprintf(t.address, sizeof t.address, "%s", address ? address : "");
    t.period_ms = period_ms;
    t.timeout_ms = timeout_ms;
  }
  t.last_ping = 0;
  t.active = 1;
  t.kick = 1;
  g_threads.fetch_add(1);
  t.thread = CreateThread(nullptr, 0, ping_thread, reinterpret_cast<void*>(intptr_t(target)), 0,
                          &t.thread_id);
  if (!t.thread) {
    g_threads.fetch_sub(1);
    t.active = 0;
    return -1;
  }
  t.running = 1;
  CeSetThreadPriority(t.thread, 130);
  CeSetThreadQuantum(t.thread, 2);
  return 0;
}

void ping_stop(int target) {
  if (target < 0 || target >= PING_TARGETS) return;
  PingTarget& t = g_targets[target];
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.active = 0;
    if (t.icmp) host_icmp_cancel(t.icmp);
  }
  t.woken.notify_all();
}

void ping_stop_all() {
  for (int i = 0; i < PING_TARGETS; ++i) ping_stop(i);
  for (PingTarget& t : g_targets) {
    join(t);
    t.result = 0;
  }
}

uint8_t ping_result(int target) {
  return target >= 0 && target < PING_TARGETS ? g_targets[target].result.load() : 0;
}

int ping_thread_count() { return g_threads.load(); }

bool ping_get_target(int target, PingTargetInfo* out) {
  if (target < 0 || target >= PING_TARGETS || !out) return false;
  PingTarget& t = g_targets[target];
  std::lock_guard<std::mutex> guard(t.lock);
  snprintf(out->address, sizeof out->address, "%s", t.address);
  out->period_ms = t.period_ms;
  out->timeout_ms = t.timeout_ms;
  out->active = t.active.load();
  out->result = t.result.load();
  out->running = t.running.load();
  return true;
}

// The ping monitor: up to 50 hosts named by the application's I/O configuration, each sent an
// ICMP echo at its own period from a thread of its own; the results are read by the I/O
// exchange as BOOL channels.
#pragma once

#include <cstdint>

constexpr int PING_TARGETS = 50;

// What a target is set to and shows, for the status of the monitor.
struct PingTargetInfo {
  char address[24];     // "N/A" until first configured
  uint32_t period_ms;   // 6000..86,400,000, at least 3 x the time-out (the configuration clamps)
  uint32_t timeout_ms;  // 2000..30000
  uint8_t active;       // 1 while its thread shall run
  uint8_t result;       // 1 when the last ping (with its retry) got an answer
  uint8_t running;      // its thread exists (has not been joined yet)
};

// One echo request to the IPv4 address with a 32-byte payload, waiting at most `timeout_ms`:
// 1 when the answer came. 0 without an ICMP socket (said once per process), for an address
// that is no IPv4 address, and when no answer came in time.
int ping_host(const char* address, uint32_t timeout_ms);

// Starts target 0..49: its settings, the active and kick flags, and its thread (CE priority
// 130, quantum 2 ms). A thread the target still has from before is stopped and waited for
// first, so a target never has two. 0 when started, -1 for a target outside 0..49 or a
// thread that cannot be created (the target then stays idle with result 0).
int ping_start(int target, const char* address, uint32_t period_ms, uint32_t timeout_ms);
// Clears the target's active flag and ends the wait of its thread; the thread ends after its
// current pass (at once when it is waiting).
void ping_stop(int target);
// Stops every target, waits for their threads and clears their results (application stop).
void ping_stop_all();
// The target's last result, 0 for a target outside 0..49.
uint8_t ping_result(int target);
// False for a target outside 0..49.
bool ping_get_target(int target, PingTargetInfo* out);
// Target threads that exist: counted from their creation to the end of their run, so a
// target that was stopped and waited for no longer counts.
int ping_thread_count();

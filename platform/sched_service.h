// The schedule service (TCP 49495).
// STAND-IN: the service is never started yet.
#pragma once

#include <atomic>
#include <cstdint>

struct SchedServer {
  std::atomic<uint8_t> enabled{0};
  std::atomic<uint8_t> started{0};  // set once per application run; the monitor polls while set
};

extern SchedServer sched_server;

void sched_set_key(SchedServer* server, int32_t value);
int sched_enable_server(SchedServer* server);
int sched_stop_server(SchedServer* server);
// One step of the service; nothing while it is not enabled.
void sched_poll_server(SchedServer* server);

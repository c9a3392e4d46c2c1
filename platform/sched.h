// Schedule service (TCP 49495) and the evaluator of "schedule_in_pac.txt".
// STAND-IN: the service is never started and the evaluator does nothing yet.
#pragma once

#include <atomic>
#include <cstdint>

struct SchedServer {
  std::atomic<uint8_t> enabled{0};
  std::atomic<uint8_t> started{0};  // set once per application run; the monitor polls while set
};

extern SchedServer sched_server;

// One step of the service; nothing while it is not enabled.
void sched_poll_server(SchedServer* server);
// The evaluator, every 1000 ms on the monitor thread.
void sched_run();

// What the first-cycle configuration and the stop call: the channels cleared at a new run,
// the schedule file loaded, the handshake key, the service enabled and stopped, and a
// channel's enable flag for the I/O exchange.
void sched_clear();
void sched_load_file();
void sched_set_key(int32_t key);
void sched_enable_server();
void sched_stop_server();
uint8_t sched_channel_enable(int channel);

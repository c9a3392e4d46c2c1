// STAND-IN: schedule service and evaluator are not built yet.
#include "platform/sched.h"

SchedServer sched_server;

void sched_poll_server(SchedServer* server) { (void)server; }

void sched_run() {}

void sched_clear() {}
void sched_load_file() {}
void sched_set_key(int32_t) {}
void sched_enable_server() {}
void sched_stop_server() {}
uint8_t sched_channel_enable(int) { return 0; }

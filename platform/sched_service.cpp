// STAND-IN: the schedule service is not built yet.
#include "platform/sched_service.h"

SchedServer sched_server;

void sched_set_key(SchedServer*, int32_t) {}
int sched_enable_server(SchedServer*) { return 1; }
int sched_stop_server(SchedServer*) { return 1; }
void sched_poll_server(SchedServer*) {}

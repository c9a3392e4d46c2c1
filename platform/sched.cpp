// STAND-IN: schedule service and evaluator are not built yet.
#include "platform/sched.h"

SchedServer sched_server;

void sched_poll_server(SchedServer* server) { (void)server; }

void sched_run() {}

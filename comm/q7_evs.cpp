// STAND-IN for the event server: no server exists yet, so every entry reports "none".
#include "comm/q7_evs.h"

uint32_t Q7Evs_GetSize(const Q7EvsConfig* config) {
  (void)config;
  return 0;  // nothing to allocate until the server is built
}

int Q7Evs_Open(Q7EvsServer* server, const Q7EvsConfig* config) {
  (void)server;
  (void)config;
  return 1;  // not available: the driver runs without an event server
}

void Q7Evs_Close(Q7EvsServer* server) { (void)server; }

void Q7Evs_Poll(Q7EvsServer* server, uint32_t now_ms) {
  (void)server;
  (void)now_ms;
}

int Q7Evs_PostError(Q7EvsServer* server, const char* text) {
  (void)server;
  (void)text;
  return 1;
}

// Event server (TCP 9000): pushes application events, error texts and variable changes to
// HMI and SCADA clients.
// STAND-IN: the entries below are the ones the driver's main routine calls. They do nothing
// yet (no server is opened, so the driver runs without one); a later change fills them in.
#pragma once

#include <cstdint>

struct Q7EvsConfig {
  uint32_t queue_size[4];  // bytes per client queue, queues 1..4
  uint32_t queue_key[4];   // keys a client presents to subscribe
  uint16_t tcp_port;
};

struct Q7EvsServer;  // one block of Q7Evs_GetSize(config) bytes

// Bytes to allocate for a server with this configuration (0: none).
uint32_t Q7Evs_GetSize(const Q7EvsConfig* config);
// 0 when the server listens; 1 on failure (the caller frees the block).
int Q7Evs_Open(Q7EvsServer* server, const Q7EvsConfig* config);
void Q7Evs_Close(Q7EvsServer* server);
// One step: accepting and one state-machine step per client.
void Q7Evs_Poll(Q7EvsServer* server, uint32_t now_ms);
// Posts an error text (type 8, sub-type 1) to every client; 0 when queued everywhere.
int Q7Evs_PostError(Q7EvsServer* server, const char* text);

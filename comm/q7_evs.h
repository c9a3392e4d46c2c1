// Event server (TCP 9000): pushes application events, error texts and variable changes to
// HMI and SCADA clients, and to other controllers' external-variable links.
//
// Up to 32 clients, each with four queues of its own. Producers post into the matching
// queue of every connected client; the poll sends each client frames of its queued events,
// and the client's next request acknowledges them (events not acknowledged go again).
//
// Frames to a client (big-endian): 'Q' '7', length (frame size - 4), kind 0x12, event count,
// events {type, sub-type, data length, client id, packed date (4), time of day (4), data}.
// Requests from a client (14 bytes): 'Q' '7', length 10, kind 0x12, subscription flags,
// key (4), largest frame size (4).
//
// Posts come from any thread; one lock per server keeps a post and the poll off one
// client's queues at the same time. Every entry does nothing (failure) for a null server.
#pragma once

#include <cstdint>

constexpr int Q7EVS_CLIENTS = 32;
constexpr uint32_t Q7EVS_FRAME_BUFFER = 1024;
constexpr uint8_t Q7EVS_KIND = 0x12;

// Subscription flags of a request.
enum : uint16_t {
  Q7EVS_QUEUE1 = 0x01,
  Q7EVS_QUEUE2 = 0x02,
  Q7EVS_QUEUE3 = 0x04,
  Q7EVS_QUEUE4 = 0x08,
  Q7EVS_PUSH = 0x20,      // acknowledged on sending; the client sends no requests
  Q7EVS_LINK = 0x40,      // set by external-variable links; no effect here
  Q7EVS_NO_BY_ADDRESS = 0x80  // no events of sub-type 255
};

// Event types (the queue they go to).
enum : uint8_t {
  Q7EVS_SYSTEM = 1,     // queue 1
  Q7EVS_TYPE2 = 2,      // queue 2 (nothing posts it here)
  Q7EVS_VARIABLE = 4,   // queue 3
  Q7EVS_ERROR = 8,      // queue 4
  Q7EVS_LONG_STRING = 132  // queue 3: the characters of a STRING longer than 222
};

// Sub-types of the variable events (types 4 and 132): the event's id is the item number of a
// subscription, or the public address of a static item.
enum : uint8_t { Q7EVS_SUB_SUBSCRIPTION = 2, Q7EVS_SUB_BY_ADDRESS = 255 };

// Sub-types of type 8: the greeting, a frame of its own to a new client and when a client
// has been idle (never queued), and the runtime's error texts.
enum : uint8_t { Q7EVS_SUB_GREETING = 0, Q7EVS_SUB_ERROR_TEXT = 1 };

// Sub-types of type 1 (1..4: events of that queue were lost).
enum : uint8_t {
  Q7EVS_APP_STARTED = 5,
  Q7EVS_APP_STOPPED = 6,
  Q7EVS_APP_CHANGED = 7,
  Q7EVS_PUB_RESET = 8,
  Q7EVS_PUB_STOPPED = 9
};

struct Q7EvsConfig {
  uint32_t queue_size[4];  // bytes per client queue, queues 1..4
  uint32_t queue_key[4];   // keys a client presents to subscribe
  uint16_t tcp_port;
};

// The driver's configuration: capacities 1024, 32000, 32000, 32000, keys 0, port 9000.
Q7EvsConfig Q7Evs_DefaultConfig();

struct Q7EvsServer;  // one block of Q7Evs_GetSize(config) bytes, zeroed by the caller

// Bytes to allocate for a server with this configuration (0: none).
uint32_t Q7Evs_GetSize(const Q7EvsConfig* config);
// 0 when the server listens; 1 on failure (the caller frees the block).
int Q7Evs_Open(Q7EvsServer* server, const Q7EvsConfig* config);
// Allocates a server for the configuration (zeroed, freed with free() after Q7Evs_Close) and
// opens it. Null when it cannot be had, with the reason in *error: the listener's socket error
// (Q7Os_LastOpenError), or WSAENOBUFS when there is no memory for its queues. 0 in *error
// for a server.
Q7EvsServer* Q7Evs_Create(const Q7EvsConfig* config, int* error);
// Closes every client and the listener.
void Q7Evs_Close(Q7EvsServer* server);
// Accepting and one state-machine step per client; now_ms is the millisecond tick.
void Q7Evs_Poll(Q7EvsServer* server, uint32_t now_ms);

// Posts one event, stamped with the current date and time, to every connected client:
// 0, or 1 when some client refused it (queue full; the client is told it lost events).
int Q7Evs_PostAll(Q7EvsServer* server, uint8_t type, uint8_t sub, uint8_t length,
                  const uint8_t* data);
// A NUL-terminated text, cut to 255 bytes.
int Q7Evs_PostText(Q7EvsServer* server, uint8_t type, uint8_t sub, const char* text);
// An error text of the runtime's error reporter (type 8, sub-type 1).
int Q7Evs_PostError(Q7EvsServer* server, const char* text);
// Posts to the client in slot 0..31 with the given stamp. Returns 1 when the client is
// connected (then *refused tells whether its queue was full), 0 when it is not.
int Q7Evs_PostToSlot(Q7EvsServer* server, int slot, uint8_t type, uint8_t sub, uint8_t length,
                     const uint8_t* data, uint32_t date, uint32_t time, int* refused);
// 1 when a client is connected in slot 0..31, else 0.
int Q7Evs_ClientConnected(Q7EvsServer* server, int slot);
// Empties queue 3 of every client, events in flight included (at application stop).
void Q7Evs_ResetVarQueues(Q7EvsServer* server);
// 1 when the subscription flags of some client changed since the last call; clears it.
int Q7Evs_TakeClientsChanged(Q7EvsServer* server);

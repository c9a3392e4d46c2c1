// Public variables (database table 32): the variables the application declares public are
// mirrored both ways with the HMI program's shared registers and sent as events when they
// change; event-server clients subscribe to any variable through workstation requests and
// receive its changes too. Runs on the cycle thread; subscriptions come from the worker
// while it holds the cycle mutex.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;
struct Q7EvsServer;

// One item of table 32 (36 bytes).
struct Q7PubItem {
  uint8_t value_size;     // 1, 2, 4 or 8; 1 for STRING
  uint8_t type;           // Q7TypeCode; 0 = empty item
  uint16_t state;         // Q7PUB_* bits
  uint16_t index;         // variable index
  uint16_t subscribers;
  uint16_t address;       // public address 1..8192 (static items); 0 for subscriptions
  uint16_t reserved;
  uint32_t raw_offset;    // 0 = addressed by index
  uint32_t value;         // database offset of the value (STRING: its current-length byte)
  uint8_t snapshot[8];    // last value sent (STRING: CRC-16 of the characters, length)
  uint8_t clients[8];     // 2 bits per event-server client 1..32
};
static_assert(sizeof(Q7PubItem) == 36);

enum : uint16_t {
  Q7PUB_SNAPSHOT = 0x0001,
  Q7PUB_PENDING = 0x0002,
  Q7PUB_STATIC = 0x0004
};

// Per client and item: not subscribed, up to date, event pending.
enum : uint8_t { Q7PUB_CLIENT_NONE = 0, Q7PUB_CLIENT_SENT = 1, Q7PUB_CLIENT_PENDING = 2 };

// At cold start, warm start and on-line change: 1 when an item of the list was refused.
int Q7Pub_Start(const Q7CodeImage* image, Q7Database* db, Q7EvsServer* evs);
// At application stop.
void Q7Pub_Stop(Q7Database* db, Q7EvsServer* evs);
// Once per cycle, after the programs and the BOOL recorder.
void Q7Pub_Cycle(Q7Database* db, Q7EvsServer* evs);
// Client 0 registers a static item with its public address; client 1..32 subscribes that
// event-server client. Item number + 1, or 0 when refused.
int Q7Pub_AddItem(Q7Database* db, uint16_t client, uint8_t type, uint16_t index,
                  uint16_t address, uint32_t raw_offset);
// 0 removed, 1 not found.
int Q7Pub_RemoveItem(Q7Database* db, uint16_t client, uint8_t type, uint16_t index,
                     uint32_t raw_offset);

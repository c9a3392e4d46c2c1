// External variables: TCP links to other controllers' event servers (tables 33 and 34).
// Each link subscribes to its producer's system and variable queues, writes the public
// values it receives into the bound local variables (converted to the local type, never
// into a forced one) and keeps link-status variables up to date. Two links can form a pair
// (a redundant producer pair): the newer of their values wins.
//
// Code image (little-endian). Link records (directory word 5), ended by a record size of 0:
//   0 record size, 2 producer's event-server port, 4 flags (0x10 first of a pair, 0x20
//   second of a pair, 0x40 no time-stamp order check), 6 number of the link's first entry in
//   the variable list (counted from 0), 8 number of entries, 10 producer's IPv4 address as
//   dotted text, NUL-terminated.
// Variable entries (directory word 6), ended by a type byte 0:
//   0 local type code, 1 kind (bits 0-6; bit 7: a raw offset follows), 2 local index,
//   4 producer's public address (0 for status entries), 6 raw offset (only with bit 7).
// Runs on the cycle thread only.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

// One link of table 33 (1072 bytes).
struct Q7ExtLink {
  uint32_t definition;     // image offset of the link record
  int32_t socket;          // -1 when closed
  uint32_t first_var;      // database offset of the link's first Q7ExtVar (0: none)
  uint32_t partner_var;    // database offset of the partner's first Q7ExtVar (pairs only)
  uint8_t buffer[1024];    // the frame being received
  uint8_t request[14];     // the subscription request, built once
  uint16_t link_flags;     // the record's flags (pairing, time-stamp check)
  uint32_t last_activity;  // millisecond tick; 0 = not started
  uint16_t state;          // Q7EXT_* states
  uint16_t expected;       // length of the frame being received
  uint16_t received;
  uint16_t sent;           // request bytes sent
  uint16_t var_count;
  uint16_t flags;          // bit 0: a value arrived since connecting
};
static_assert(sizeof(Q7ExtLink) == 1072);

// One variable of table 34 (28 bytes).
struct Q7ExtVar {
  uint32_t value;       // database offset of the local variable (STRING: its record); 0 none
  uint32_t lock;        // database offset of its lock byte; 0 none
  uint32_t time;        // producer's time of day of the last value taken (pairs)
  uint32_t date;        // and its packed date
  uint32_t raw_offset;
  uint16_t index;
  uint16_t address;     // producer's public address; 0 for status entries
  uint8_t lock_mask;
  uint8_t kind;
  uint8_t type;
  uint8_t reserved;
};
static_assert(sizeof(Q7ExtVar) == 28);

enum : uint16_t {
  Q7EXT_CLOSED = 0,
  Q7EXT_CONNECTING = 1,
  Q7EXT_READING = 2,
  Q7EXT_REQUESTING = 3,
  Q7EXT_SILENT = 4  // no frame in time
};

uint32_t Q7Ext_CountLinks(const Q7CodeImage* image);
uint32_t Q7Ext_CountVars(const Q7CodeImage* image);
// Fills tables 33 and 34 from the image: 0, or 1 when the tables are too small.
int Q7Ext_Build(const Q7CodeImage* image, Q7Database* db);
// 1 when tables 33 or 34 are too small for the image.
int Q7Ext_CheckCapacity(const Q7CodeImage* image, Q7Database* db);
// Capacity check (1), then the build (on-line change).
int Q7Ext_Rebuild(const Q7CodeImage* image, Q7Database* db);
// Value and lock pointers of every variable by its type.
void Q7Ext_BindVars(Q7Database* db);
// Connects every link; 0 when every connection could be started.
int Q7Ext_OpenAll(Q7Database* db);
void Q7Ext_CloseAll(Q7Database* db);
// One step of every link (now: the cycle's tick).
void Q7Ext_Cycle(Q7Database* db, uint32_t now);
// The link status value: 2 not connected, 1 connecting, 3 no frame for 5 s, 4 connected
// without values, 0 connected with values.
uint8_t Q7Ext_LinkStatus(const Q7ExtLink* link);

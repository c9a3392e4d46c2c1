// Multi-item read of the workstation request handler, and the answer room it shares with the
// handler itself (q7_req.h).
#pragma once

#include <cstdint>

#include "comm/q7_req.h"  // Q7CS_STATUS_FAILED

struct Q7Database;

// Item kinds of a multi-item read. Kinds 8 and 20-25 are none: they fail the read.
enum Q7CsItemKind : uint8_t {
  Q7CS_ITEM_IDENT = 0,  // the index is an identification item (Q7CsIdentItem)
  Q7CS_ITEM_APP_NAME = 1,
  Q7CS_ITEM_STATUS = 2,  // status flags; in step mode also where execution stands
  Q7CS_ITEM_XTI = 3,     // the four bytes ".XTI"
  Q7CS_ITEM_VERSION = 4,
  Q7CS_ITEM_BUILD_STAMP = 5,
  Q7CS_ITEM_CODE = 6,     // index 0 the code identifier, 1 the code CRC
  Q7CS_ITEM_PERIODS = 7,  // index 0 last, 1 configured, 2 longest period, 3 overrun count
  Q7CS_ITEM_VAR8 = 9,     // 9..14: a variable with its lock flag
  Q7CS_ITEM_VAR16 = 10,
  Q7CS_ITEM_VAR32 = 11,
  Q7CS_ITEM_VAR64 = 12,
  Q7CS_ITEM_TIME = 13,
  Q7CS_ITEM_STRING = 14,
  Q7CS_ITEM_PROGRAM = 15,  // the program's state word
  Q7CS_ITEM_ERROR = 16,    // the oldest queued error, taken off the queue
  Q7CS_ITEM_MISSING_NAMES = 17,
  Q7CS_ITEM_STEP = 18,  // SFC step
  Q7CS_ITEM_TRANSITION = 19,
  Q7CS_ITEM_TRACE_STATUS = 26,  // the BOOL recorder's
  Q7CS_ITEM_TRACE_SAMPLES = 27,
  Q7CS_ITEM_ZEROS = 28,     // two 0 bytes
  Q7CS_ITEM_DEBUGGER = 29,  // a call level or a breakpoint slot
  Q7CS_ITEM_FILLER = 30,    // 256 bytes of 0xFF
  Q7CS_ITEM_RAW = 31,       // marks a raw item: the kind and a raw offset follow
  Q7CS_ITEM_RESOURCE = 32,  // a chunk of the resource section
  Q7CS_ITEM_STEP_TIME = 33  // SFC step with the step record's first 32-bit field
};

// Identification items (the index of an item of kind Q7CS_ITEM_IDENT); any other answers
// nothing.
enum Q7CsIdentItem : uint16_t {
  Q7CS_IDENT_OPTIONS = 1,  // the option word with bit 31 set
  Q7CS_IDENT_WORD2 = 2,    // 2..4: fixed words
  Q7CS_IDENT_WORD3 = 3,
  Q7CS_IDENT_WORD4 = 4,
  Q7CS_IDENT_FIRST_BLOCK = 5,  // block names: the cursor restarts at the maker's table
  Q7CS_IDENT_NEXT_BLOCK = 6,
  Q7CS_IDENT_PRODUCT = 7,
  Q7CS_IDENT_MAKER = 8,
  Q7CS_IDENT_LOCKS = 10,  // the lock count and the locked variables
  Q7CS_IDENT_DB_SIZE = 11,
  Q7CS_IDENT_HEAP_FREE = 12,
  Q7CS_IDENT_RUN_SECONDS = 13,
  Q7CS_IDENT_RUN_MS = 14,
  Q7CS_IDENT_ZERO = 15
};

namespace q7req {

// Room for answer data behind the 4-byte answer head, inside the slot's answer buffer.
constexpr uint32_t kAnswerRoom = 1024;
constexpr uint32_t kItemBudget = 1022;

// Multi-item read: `data`/`n` the request data, `out` the answer data. Returns the answer
// data length, or -1 when the read fails (Q7CS_STATUS_FAILED, no data).
int Q7Cs_ReadItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out);

// Block-name cursor of identification items 5 and 6 (maker's table, then user libraries).
const char* Q7Cs_FirstBlockName();
const char* Q7Cs_NextBlockName();

}  // namespace q7req

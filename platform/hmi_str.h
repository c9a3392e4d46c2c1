// HMI string sharing: STRING variables published with PUB_STRING are exchanged with the HMI
// program through the string registers 1..1024, in both directions, at most every 100 ms.
// A change on either side is seen by a CRC-16 of the text; when both changed, the HMI's
// text wins.
#pragma once

#include <cstdint>

struct Q7Database;
struct Q7String;

constexpr uint32_t PUBSTR_MAX = 1024;
constexpr uint32_t PUBSTR_REGISTERS = 1024;
constexpr uint32_t PUBSTR_PERIOD_MS = 100;

// One published variable: its STRING index (looked up in the running database at every
// exchange, so it designates the same variable after an on-line change, which only adds
// variables behind the existing ones), its register and the CRC of the text last exchanged.
struct PubStringEntry {
  uint32_t var;
  uint16_t reg;
  uint16_t crc;
};

struct PubStringList {
  uint16_t count;
  PubStringEntry entries[PUBSTR_MAX];
  uint32_t last_exchange;  // tick
};

// After every cycle, before the first-cycle flags are cleared.
void hmi_sync_strings(Q7Database* db);
// At stop: the list emptied (count 0, indexes and registers 0; the CRCs stay).
void pubstr_clear();
// Appends STRING `var` on register `reg` with the CRC of its text; false when the register
// is outside 1..1024, the list is full or `var` is no STRING.
bool pubstr_add(Q7Database* db, uint32_t var, int32_t reg);
// The CRC by which a text is compared: its characters up to its length (or a NUL before),
// then zeros up to its capacity. Bytes behind the text are whatever an earlier, longer text
// left, and must not look like a change.
uint16_t pubstr_crc(const Q7String* s);
// The list, for tests.
const PubStringList& pubstr_list();

// Helpers shared by the communication server's transport, serial link and file transfer.
#pragma once

#include <cstdint>

#include "comm/q7_cs.h"

namespace q7cs {

constexpr uint8_t kMark0 = 'Q';
constexpr uint8_t kMark1 = '7';
constexpr uint32_t kDayMs = 86400000u;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// A mark-frame head: 'Q' '7' and a non-zero length (with length 0 it is a Modbus/TCP head).
inline bool is_mark_head(const uint8_t* frame) {
  return frame[0] == kMark0 && frame[1] == kMark1 && (frame[2] != 0 || frame[3] != 0);
}

// Tick difference taken unsigned first, then reduced to a day, as the idle rules read it.
inline uint32_t day_diff(uint32_t later, uint32_t earlier) { return (later - earlier) % kDayMs; }

// The slot record for a number 1..32, or null.
inline Q7CsSlot* slot_at(Q7CsServer* server, int slot) {
  if (!server || slot < 1 || slot > Q7CS_SLOTS) return nullptr;
  return &server->slots[slot - 1];
}

// A slot holding a complete request, or null.
Q7CsSlot* request_slot(Q7CsServer* server, int slot);
// Returns a TCP slot to free: abortive close and the whole slot zeroed; a file transfer it
// owned is ended.
void free_tcp_slot(Q7CsServer* server, int index);
// Ends the file transfer of the server (file and listing closed, no owner).
void end_transfer(Q7CsServer* server);
// Common tail of the answer senders.
void queue_answer(Q7CsServer* server, int index, uint16_t n);

// Largest answer a slot can hold: the serial link appends two CRC bytes.
constexpr uint16_t kMaxAnswer = Q7CS_BUFFER - 2;

}  // namespace q7cs

// Helpers shared by the communication server's transport, serial link and file transfer: the
// server's internal header. What is not inline is defined in q7_cs.cpp, but for the end of
// a transfer (q7_cs_file.cpp).
#pragma once

#include <cstdint>

#include "comm/q7_cs.h"
#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"

namespace q7cs {

constexpr uint8_t kMark0 = 'Q';
constexpr uint8_t kMark1 = '7';

// A mark-frame head: 'Q' '7' and a non-zero length (with length 0 it is a Modbus/TCP head).
inline bool is_mark_head(const uint8_t* frame) {
  return frame[0] == kMark0 && frame[1] == kMark1 && (frame[2] != 0 || frame[3] != 0);
}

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
void Q7Cs_QueueAnswer(Q7CsServer* server, int index, uint16_t n);

// Largest answer a slot can hold: the serial link appends two CRC bytes.
constexpr uint16_t kMaxAnswer = Q7CS_BUFFER - 2;

}  // namespace q7cs

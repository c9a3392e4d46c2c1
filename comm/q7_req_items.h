// Multi-item read of the workstation request handler, and the answer room it shares with the
// handler itself (q7_req.h).
#pragma once

#include <cstdint>

struct Q7Database;

namespace q7req {

// Room for answer data behind the 4-byte answer head, inside the slot's answer buffer.
constexpr uint32_t kAnswerRoom = 1024;
constexpr uint32_t kItemBudget = 1022;

// Multi-item read: `data`/`n` the request data, `out` the answer data. Returns the answer
// data length, or -1 when the read fails (status 255, no data).
int Q7Cs_ReadItems(Q7Database* db, const uint8_t* data, uint32_t n, uint8_t* out);

// Block-name cursor of identification items 5 and 6 (maker's table, then user libraries).
const char* Q7Cs_FirstBlockName();
const char* Q7Cs_NextBlockName();

}  // namespace q7req

// File transfer of the upload file "q7.upl" (kind-19 frames), served inside
// Q7Cs_NextRequest.
#pragma once

#include <cstdint>

struct Q7CsServer;

// Sub-commands (byte 5 of a kind-19 request).
enum : uint8_t {
  Q7CS_FT_OPEN_WRITE = 1,   // size, name: creates the file
  Q7CS_FT_WRITE = 2,        // count, bytes
  Q7CS_FT_CLOSE = 3,        // answers the checksum
  Q7CS_FT_OPEN_READ = 4,    // name: answers the size
  Q7CS_FT_READ = 5,         // answers a count and up to 800 bytes
  Q7CS_FT_CLOSE_READ = 6,   // closes as 3 does; a fetch ends with it
  Q7CS_FT_DIR_OPEN = 7,
  Q7CS_FT_DIR_NEXT = 8,     // answers a name and its NUL, an empty name at the end
  Q7CS_FT_DIR_CLOSE = 9,
  Q7CS_FT_APPLY = 10
};

// Answer status (bytes 5-6 of the answer): done, or the failure of a sub-command.
enum : uint16_t {
  Q7CS_FT_DONE = 0,
  Q7CS_FT_ERR_COMMAND = 1,  // no such sub-command
  Q7CS_FT_ERR_OPEN_WRITE = 2,
  Q7CS_FT_ERR_WRITE = 3,
  Q7CS_FT_ERR_CLOSE = 4,    // of 3 and 6
  Q7CS_FT_ERR_OPEN_READ = 5,
  Q7CS_FT_ERR_READ = 6,
  Q7CS_FT_ERR_APPLY = 7,
  Q7CS_FT_ERR_DIR_OPEN = 8,
  Q7CS_FT_ERR_DIR_CLOSE = 9,
  Q7CS_FT_ERR_DIR_NEXT = 10
};

// Builds and queues the answer and releases the request.
void Q7Cs_FileTransfer(Q7CsServer* server, int slot);
uint32_t Q7Cs_TransferChecksum(uint32_t checksum, const uint8_t* data, uint32_t n);

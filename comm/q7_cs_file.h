// File transfer of the upload file "q7.upl" (kind-19 frames), served inside
// Q7Cs_NextRequest.
#pragma once

#include <cstdint>

struct Q7CsServer;

// Builds and queues the answer and releases the request.
void Q7Cs_FileTransfer(Q7CsServer* server, int slot);
uint32_t Q7Cs_TransferChecksum(uint32_t checksum, const uint8_t* data, uint32_t n);

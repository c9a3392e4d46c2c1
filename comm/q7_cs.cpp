// Communication server: transport, framing, request queue, discovery.
// STAND-IN: the entry points exist so the driver links; a following change fills them in.
#include "comm/q7_cs.h"

#include <cstring>

void Q7Cs_Open(Q7CsServer* server, const Q7CsSettings*) {
  std::memset(server, 0, sizeof *server);
  server->listen_socket = -1;
  server->udp_socket = -1;
}
void Q7Cs_Close(Q7CsServer* server) { std::memset(server, 0, sizeof *server); }
void Q7Cs_CloseTcpSlots(Q7CsServer*) {}
void Q7Cs_Poll(Q7CsServer*) {}
int Q7Cs_NextRequest(Q7CsServer*, int*) { return 0; }
void Q7Cs_ReleaseRequest(Q7CsServer*, int) {}
uint8_t* Q7Cs_GetRequestFrame(Q7CsServer*, int) { return nullptr; }
uint8_t* Q7Cs_GetRequestBody(Q7CsServer*, int) { return nullptr; }
uint16_t Q7Cs_GetRequestLength(Q7CsServer*, int) { return 0; }
uint8_t* Q7Cs_GetAnswerFrame(Q7CsServer*, int) { return nullptr; }
uint8_t* Q7Cs_GetAnswerBody(Q7CsServer*, int) { return nullptr; }
void Q7Cs_SendStatus(Q7CsServer*, int, uint16_t) {}
void Q7Cs_SendAnswer(Q7CsServer*, int, uint16_t) {}
void Q7Cs_SendRawAnswer(Q7CsServer*, int, uint16_t) {}
int Q7Cs_GetDownloadRequest(Q7CsServer*, int, Q7DownloadParams*) { return 0; }
int Q7Cs_GetControlRequest(Q7CsServer*, int, Q7StartRequest*) { return 0; }
void Q7Cs_CloseIdleSlots(Q7CsServer*, uint32_t, uint32_t) {}
int Q7Cs_CountBusySlots(const Q7CsServer*) { return 0; }
int Q7Cs_OpenSerial(Q7CsServer*, const char*) { return 0; }
void Q7Cs_CloseSerial(Q7CsServer*) {}
void Q7Cs_PollSerial(Q7CsServer*) {}
void Q7Cs_FileTransfer(Q7CsServer*, int) {}
uint32_t Q7Cs_TransferChecksum(uint32_t checksum, const uint8_t*, uint32_t) { return checksum; }

// Communication server: the runtime's front door for the programming workstation and for
// Modbus clients. One Q7CsServer owns a TCP listener, the UDP discovery socket (11173), 32
// client slots and, optionally, the serial link in slot 1. It only moves bytes: it cuts the
// incoming streams into frames, keeps one complete request per slot and sends the answers
// that the request handlers put into the slot. It never blocks and has no thread: the main
// loop calls Q7Cs_Poll, then drains the requests with Q7Cs_NextRequest.
//
// Frames (big-endian): 'Q' '7', length L (1..1024, bytes after this field), kind, body.
// Modbus/TCP (MBAP) frames on the same port are recognised and given kind 17; Modbus RTU
// frames on the serial link kind 16.
//
// Slot numbers at this interface are 1..32; 0 or above 32 is refused (NULL / no effect).
#pragma once

#include <cstdint>

#include "core/vm/q7_mem.h"
#include "platform/com_port.h"

struct Q7DownloadParams;  // core/vm/q7_mem.h
struct Q7Os_WaitItem;     // core/os/q7_socket.h
struct Q7StartRequest;    // core/vm/q7_mem.h

constexpr int Q7CS_SLOTS = 32;
constexpr int Q7CS_BUFFER = 1036;
constexpr uint16_t Q7CS_MAX_FRAME_LEN = 1024;  // largest L of a mark frame
constexpr uint16_t Q7CS_DISCOVERY_PORT = 11173;
constexpr uint16_t Q7CS_DEFAULT_TCP_PORT = 502;
constexpr uint32_t Q7CS_IDLE_TIMEOUT_MS = 70000;  // what the main loop passes every 5 s

// Slot flags.
enum : uint16_t {
  Q7CS_IN_USE = 0x0001,
  Q7CS_REQUEST = 0x0002,    // a complete request waits
  Q7CS_ANSWER = 0x0004,     // an answer is ready
  Q7CS_CRC = 0x0008,        // the answer's CRC was appended (serial link)
  Q7CS_RECEIVING = 0x0010,
  Q7CS_SENDING = 0x0020,
  Q7CS_TCP = 0x0100,
  Q7CS_SERIAL = 0x0200
};

// Request kinds (byte 4 of a mark frame; 16 and 17 are given to Modbus frames).
enum Q7CsRequestKind : int {
  Q7CS_KIND_NONE = 0,
  Q7CS_KIND_WORKSTATION = 1,
  Q7CS_KIND_DL_OPEN = Q7MEM_DL_OPEN,  // the download's steps, handed to the kernel as they are
  Q7CS_KIND_DL_WRITE = Q7MEM_DL_WRITE,
  Q7CS_KIND_DL_CLOSE = Q7MEM_DL_CLOSE,
  Q7CS_KIND_STOP = 5,
  Q7CS_KIND_COLD_START = 6,
  Q7CS_KIND_HOT_START = 7,
  Q7CS_KIND_ONLINE_CHANGE = 8,
  Q7CS_KIND_MODBUS_RTU = 16,
  Q7CS_KIND_MODBUS_TCP = 17,
  Q7CS_KIND_FILE_TRANSFER = 19,
  Q7CS_KIND_STATUS_PROBE = 21,
  Q7CS_KIND_REDUNDANCY = 128
};

// Download targets (byte 5 of a kind 2..4 frame, Q7DownloadParams::target).
enum : uint8_t {
  Q7CS_DL_TARGET_CODE = 1,   // "q7.cod"
  Q7CS_DL_TARGET_CHANGE = 3  // "q7.upd", for an on-line change
};

struct Q7CsSlot {
  uint16_t id;           // 1..32 while in use, 0 when free
  uint16_t flags;        // Q7CS_*
  uint16_t received;     // bytes of the current frame received
  uint16_t expected;     // bytes expected, 0 while the head is not yet known
  uint16_t answer_left;  // answer bytes still to send
  uint16_t answer_len;   // answer length
  uint8_t rx[Q7CS_BUFFER];
  uint8_t tx[Q7CS_BUFFER];
  uint32_t last_activity;  // millisecond tick; 0 = idle timer not started
  int32_t socket;          // TCP slots (valid while Q7CS_TCP is set)
  ComPort com;             // serial link (slot 1 only)
};

// One contiguous object, zeroed at open and at close.
struct Q7CsServer {
  // File transfer ("q7.upl"): one transfer at a time for the whole server.
  uintptr_t upl_handle;  // 0 = none open
  uint32_t checksum;
  uintptr_t dir_handle;  // 0 = none
  uint16_t transfer_owner;  // slot number that opened the file or listing, 0 = none
  uint32_t now;             // millisecond tick, refreshed at every poll
  Q7CsSlot slots[Q7CS_SLOTS];
  int32_t listen_socket;  // -1 when none
  int32_t udp_socket;     // -1 when none
  uint16_t tcp_port;      // 0 = no TCP
  uint16_t discovery_port;  // UDP port bound for discovery (11173 unless the settings move it)
  // Why the listener / the discovery socket did not open (Q7Os_LastOpenError), 0 when it did
  // or was not asked for: the driver says so at start.
  int32_t listen_error;
  int32_t discovery_error;
  // The last poll found a connection it could not accept (out of descriptors): the main loop
  // does not wait on the listener until an accept works again, or it would never sleep.
  uint8_t accept_failed;
  // What the main loop's wait found quiet, for the polls of the pass after it
  // (Q7Cs_NoteWaitResult): a socket with nothing in it is not read, which saves an idle pass
  // its system calls.
  uint8_t quiet_known;
  uint8_t listener_quiet;
  uint8_t udp_quiet;
  uint32_t quiet_slots;  // bit i: slot i + 1
};

struct Q7CsSettings {
  uint16_t tcp_port;      // 0: no TCP listener
  uint16_t serial_off;    // non-zero: no serial link even with a settings text
  const char* serial;     // "COMn:baud,parity,data,stop", or null
  uint16_t discovery_port;  // 0: the standard 11173; tests move it to run side by side
  uint8_t no_discovery = 0;  // non-zero: no discovery socket (a Modbus slave block's server)
};

void Q7Cs_Open(Q7CsServer* server, const Q7CsSettings* settings);
void Q7Cs_Close(Q7CsServer* server);
void Q7Cs_CloseTcpSlots(Q7CsServer* server);
// One transport step: discovery, accept, two send/receive steps per slot, the serial link.
void Q7Cs_Poll(Q7CsServer* server);
// Kind of the first slot holding a complete request (slot number written), 0 when none.
// Kinds 19 and 21 (and a kind-0 mark frame) are served here and never returned. A slot
// still sending its previous answer keeps its next request until the answer has gone.
int Q7Cs_NextRequest(Q7CsServer* server, int* slot);
// As Q7Cs_NextRequest, but serves no kind itself: a server that answers Modbus frames only (a
// Modbus slave block's) gets every request, file transfer and status probe included, and
// releases what is not Modbus unanswered.
int Q7Cs_NextModbusOnlyRequest(Q7CsServer* server, int* slot);
void Q7Cs_ReleaseRequest(Q7CsServer* server, int slot);

uint8_t* Q7Cs_GetRequestFrame(Q7CsServer* server, int slot);
// Frame byte 5 of a complete kind-1 frame, else NULL.
uint8_t* Q7Cs_GetRequestBody(Q7CsServer* server, int slot);
// Length of the complete request's frame, 0 when none. On the serial link the CRC that
// followed the frame is checked and not counted.
uint16_t Q7Cs_GetRequestLength(Q7CsServer* server, int slot);
uint8_t* Q7Cs_GetAnswerFrame(Q7CsServer* server, int slot);
uint8_t* Q7Cs_GetAnswerBody(Q7CsServer* server, int slot);

// 7-byte status answer; never to a Modbus client (the frame must be a mark frame).
void Q7Cs_SendStatus(Q7CsServer* server, int slot, uint16_t status);
// Kind-1 answer of n body bytes already written at Q7Cs_GetAnswerBody.
void Q7Cs_SendAnswer(Q7CsServer* server, int slot, uint16_t n);
// n bytes already in the answer buffer (Modbus, file transfer, redundancy).
void Q7Cs_SendRawAnswer(Q7CsServer* server, int slot, uint16_t n);

// 1 and `out` filled for a complete frame of kind 2..4 whose name and data fit the frame.
int Q7Cs_GetDownloadRequest(Q7CsServer* server, int slot, Q7DownloadParams* out);
// 1 and `out` filled for a complete frame of kind 5..8 whose name fits the frame.
int Q7Cs_GetControlRequest(Q7CsServer* server, int slot, Q7StartRequest* out);

// Closes TCP clients silent for longer than timeout_ms (timer started at the first check
// after the last traffic).
void Q7Cs_CloseIdleSlots(Q7CsServer* server, uint32_t now_ms, uint32_t timeout_ms);
// Slots whose flags and id are both non-zero (the main loop's busy count).
int Q7Cs_CountBusySlots(const Q7CsServer* server);

// What the next poll would find work on, for the main loop's wait: the listener and the
// discovery socket (read), each TCP client (read while it holds no request; write while an
// answer is going out) and the serial link (read). -1 when a request already waits to be
// served, so that nothing is waited for; else the number of items written (at most `max`).
constexpr int Q7CS_WAIT_ITEMS = Q7CS_SLOTS + 2;
int Q7Cs_WaitItems(const Q7CsServer* server, Q7Os_WaitItem* items, int max);
// Hands the result of a wait on those items to the polls until the next call, which then do
// not read the sockets that were waited on and found quiet (a socket that gets something
// meanwhile is ready at the next wait). With no items nothing is taken for quiet: the caller
// makes that call once its polls are done, since another poller (the standby's gateway)
// must read every socket.
void Q7Cs_NoteWaitResult(Q7CsServer* server, const Q7Os_WaitItem* items, int n);
// True while some slot has an answer queued or still going out.
bool Q7Cs_AnswerPending(const Q7CsServer* server);

// Master transports: the protocol logic (frames, answer checks) is written once in
// q7_mb_link.cpp; each transport (TCP, UDP, serial RTU/ASCII) fills this table in a file of
// its own. Every step returns at once and leaves its outcome in the node's state.
#pragma once

#include <cstdint>

#include "comm/modbus/q7_mb_records.h"

struct Q7MbTransport {
  // 0 open, 1 connecting, 7 failed.
  int (*open)(Q7MbNode* node, const Q7MbSrcNode& src);
  void (*close)(Q7MbNode* node);
  // States 1, 2: established: state 0; failed: closed, state 7, error 130.
  void (*check_connect)(Q7MbNode* node);
  // State 3: all sent: state 4; a fatal error: state 7, error 130.
  void (*send)(Q7MbNode* node, const Q7MbSrcNode& src);
  // State 5 (the time-out is the caller's): a complete answer: state 6.
  void (*receive)(Q7MbNode* node, const Q7MbSrcNode& src);
  uint8_t mbap;  // frames carry the MBAP head
};

extern const Q7MbTransport q7mb_tcp_transport;
extern const Q7MbTransport q7mb_udp_transport;
extern const Q7MbTransport q7mb_serial_transport;
const Q7MbTransport* q7mb_transport(const Q7MbNode* node);

// Link steps of a connection (the state machine's calls).
int Q7Mb_OpenLink(Q7MbNode* node);
void Q7Mb_CloseLink(Q7MbNode* node);
void Q7Mb_CheckConnect(Q7MbNode* node);
void Q7Mb_BuildRequest(Q7MbNode* node, Q7MbRequest* request);
void Q7Mb_SendStep(Q7MbNode* node);
void Q7Mb_ReceiveStep(Q7MbNode* node, uint32_t now);
void Q7Mb_EvaluateAnswer(Q7MbNode* node, Q7MbRequest* request);

// Answer lengths a serial line predicts from an answer's first three bytes (RTU, with its
// CRC); 0 for a function code that is not known. The ASCII length is one less (one LRC byte).
uint16_t q7mb_rtu_answer_length(const uint8_t* head);

// "a.b.c.d" with an optional ":port": 1 and the address (host order) and port when valid.
int q7mb_parse_ipv4(const char* text, uint32_t* address, uint16_t* port);
// The node's slave address text without its "UDP:" prefix.
const char* q7mb_address_text(const Q7MbNode* node, const Q7MbSrcNode& src);
// The settings text without an "ASCII:" prefix, and whether it was there.
const char* q7mb_serial_text(const char* text, int* ascii);
// The COM port number of a settings text ("COM" and one or two digits before the colon),
// -1 when it has none.
int q7mb_settings_port(const char* text);

// Workstation request handler: one kind-1 request served against the VM database between
// two cycles.
#pragma once

#include <cstdint>

struct Q7Database;

// Request types (body byte 1).
enum Q7CsRequestType : uint8_t {
  Q7CS_REQ_PING = 1,  // with the code check
  Q7CS_REQ_READ_ITEMS = 2,
  Q7CS_REQ_IMMEDIATE = 3,  // append immediate code
  Q7CS_REQ_SUBSCRIBE = 4,
  Q7CS_REQ_UNSUBSCRIBE = 5,
  Q7CS_REQ_SUBSCRIBE_RAW = 6,  // by raw offset
  Q7CS_REQ_UNSUBSCRIBE_RAW = 7,
  Q7CS_REQ_READ_MEMORY = 8
};

// Answer status (answer byte 1).
enum Q7CsAnswerStatus : uint8_t {
  Q7CS_STATUS_OK = 0,
  Q7CS_STATUS_FAILED = 255
};

// Serves the request body into the answer body and returns the answer body's length.
// `request_len` is the body's length as received (Q7Cs_GetRequestLength - 5); nothing past
// it is read. Called with the cycle mutex held.
uint16_t Q7Cs_ServeRequest(Q7Database* database, const uint8_t* request, uint16_t request_len,
                           uint8_t* answer);

// Workstation request handler: one kind-1 request served against the VM database between
// two cycles.
#pragma once

#include <cstdint>

struct Q7Database;

// Serves the request body into the answer body and returns the answer body's length.
// `request_len` is the body's length as received (Q7Cs_GetRequestLength - 5); nothing past
// it is read. Called with the cycle mutex held.
uint16_t Q7Cs_ServeRequest(Q7Database* database, const uint8_t* request, uint16_t request_len,
                           uint8_t* answer);

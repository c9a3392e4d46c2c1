// The HART pass-through of the HART analog-input module (SBUS_KIND_94Q62, "94Q62"): one HART
// request at a time travels to the field device on one of the module's eight channels and
// its answer comes back, both inside the module's normal turn on the slot serial bus, so an
// exchange takes several PLC cycles. The module's program reads its analog inputs and, by the
// HART state, follows the read with the request step or one poll for the answer. The three
// operations are what the HART blocks call (fblib/fb_hart.cpp), on the PLC cycle thread.
#pragma once

#include <cstdint>

struct SbusModule;

// HART states, as hart_read_state reports them.
constexpr int HART_STATE_IDLE = 0;
constexpr int HART_STATE_QUEUED = 1;     // hart_send_request took the request
constexpr int HART_STATE_ACCEPTED = 2;   // the module took it
constexpr int HART_STATE_POLLING = 3;    // a poll for the answer is under way
constexpr int HART_STATE_READY = 4;      // the answer is in the frame buffer
constexpr int HART_STATE_NO_ANSWER = -1;  // none within the answer time-out, or a malformed one
constexpr int HART_STATE_REFUSED = -100;  // the module refused the request
constexpr int HART_STATE_NO_MODULE = -101;  // no HART module in the slot (reported, never held)
constexpr int HART_STATE_OFFLINE = -102;  // a transaction failed while the module's data was
                                          // not valid
// Held while the module answered a poll with an error number (kept apart, in SbusHart::error,
// so that no error number can pass for a state of the exchange); reported as that number.
constexpr int HART_STATE_MODULE_ERROR = -128;

constexpr uint32_t HART_ANSWER_TIMEOUT_MS = 5000;
constexpr int HART_FRAME_SIZE = 267;
constexpr int HART_MAX_DATA = 255;
constexpr int HART_HEAD = 9;  // bytes of a frame before its data

// A HART request as hart_send_request takes it, and an answer as hart_read_reply hands it out,
// laid out as the module's frame buffer. An answer's data are its status bytes and data.
struct HartRequest {
  uint8_t preambles;   // 5..20
  uint8_t delimiter;   // bit 7 set: a 5-byte long address, else a 1-byte short address
  uint8_t address[5];  // a short address uses the first byte
  uint8_t command;
  uint8_t count;       // bytes of data
  uint8_t data[HART_MAX_DATA];
};
static_assert(sizeof(HartRequest) == HART_HEAD + HART_MAX_DATA, "laid out as the frame buffer");

// Queues the request for the channel: 1; -1 no module or not the HART module, -2 channel
// outside 0..7, -4 no request, -3 preamble count outside 5..20, -5 a request in progress (a
// state above 0), -6 the module's data not valid. Tested in this order.
int hart_send_request(SbusModule* m, int channel, const HartRequest* request);
// The answer, once: 1 with *out at the frame buffer (the state goes back to 0); -1 no HART
// module, -2 no out, -4 nothing pending (state 0 or below), -3 not ready yet, -5 the
// module's data not valid.
int hart_read_reply(SbusModule* m, const uint8_t** out);
// The state (HART_STATE_*, or the module's error number), -101 for no HART module. A
// negative state, and an error number, is reported once and then becomes 0.
int hart_read_state(SbusModule* m);

// The cyclic part of the HART module's program: the analog read that chooses the next step
// by the HART state, the request step and the poll step, and the error callback.
void sbus_hart_add_steps(SbusModule* m);

// HART_SEND, HART_READ and HART_STATE: front ends of the HART module's pass-through on the
// module that the slot holds. The exchange itself runs on the slot serial bus over the
// following cycles.
#include "fblib/fb_hart.h"

#include <algorithm>
#include <cstring>

#include "fblib/fb_args.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_hart.h"

namespace {

SbusModule* module_of(Q7Database* db, const uint16_t* args) {
  return sbus_get_module(fb::get_dint(db, fb::word(args, 0)));
}

uint8_t get8(Q7Database* db, uint16_t i) {
  const uint8_t* p = fb::p8(db, i);
  return p ? *p : 0;
}

void set8(Q7Database* db, uint16_t i, uint8_t v) {
  if (uint8_t* p = fb::p8(db, i)) *p = v;
}

// A byte array argument of `size` elements (the constant word behind it); size 0 is an array
// of nothing. False when the array does not lie whole in its table.
bool bytes(Q7Database* db, uint16_t first, uint16_t size, fb::Array* out) {
  *out = fb::Array{};
  return size == 0 || fb::array(db, Q7T_USINT, first, size, out);
}

int address_bytes(uint8_t delimiter) { return delimiter & 0x80 ? 5 : 1; }

}  // namespace

namespace fbh {

// HART_SEND (SLOT, CHANNEL, PREAMBLES, DELIMITER, ADDRESS, ADDRESS size, COMMAND, DATA,
// DATA size, COUNT, result).
FB_HANDLER(hart_send) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::Array address, data;
  const bool arrays = bytes(db, fb::word(args, 4), fb::word(args, 5), &address) &&
                      bytes(db, fb::word(args, 7), fb::word(args, 8), &data);
  HartRequest request{};
  request.preambles = get8(db, fb::word(args, 2));
  request.delimiter = get8(db, fb::word(args, 3));
  const uint32_t n = std::min<uint32_t>(uint32_t(address_bytes(request.delimiter)), address.count);
  for (uint32_t i = 0; i < n; ++i) request.address[i] = *address.at(i);
  request.command = get8(db, fb::word(args, 6));
  request.count = uint8_t(std::min<uint32_t>({get8(db, fb::word(args, 9)), data.count, HART_MAX_DATA}));
  for (uint32_t i = 0; i < request.count; ++i) request.data[i] = *data.at(i);
  // Arrays that are not the application's own make no request.
  fb::set_dint(db, fb::word(args, 10),
               hart_send_request(module_of(db, args), fb::get_dint(db, fb::word(args, 1)),
                                 arrays ? &request : nullptr));
  return 0;
}

// HART_READ (SLOT, PREAMBLES, DELIMITER, ADDRESS, ADDRESS size, COMMAND, DATA, DATA size,
// COUNT, result): the outputs change only when the answer is handed out.
FB_HANDLER(hart_read) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::Array address, data;
  const bool arrays = bytes(db, fb::word(args, 3), fb::word(args, 4), &address) &&
                      bytes(db, fb::word(args, 6), fb::word(args, 7), &data);
  const uint8_t* frame = nullptr;
  // Without its arrays the answer is not taken, so it waits for a call that has them.
  const int result = hart_read_reply(module_of(db, args), arrays ? &frame : nullptr);
  fb::set_dint(db, fb::word(args, 9), result);
  if (result != 1 || !frame) return 0;
  // The frame buffer in HartRequest's layout: preambles, delimiter, address, command, count.
  set8(db, fb::word(args, 1), frame[0]);
  set8(db, fb::word(args, 2), frame[1]);
  const uint32_t n = std::min<uint32_t>(uint32_t(address_bytes(frame[1])), address.count);
  for (uint32_t i = 0; i < n; ++i) *address.at(i) = frame[2 + i];
  set8(db, fb::word(args, 5), frame[7]);
  set8(db, fb::word(args, 8), frame[8]);
  // The data the frame buffer holds, whatever count the device gave.
  const uint32_t count = std::min<uint32_t>({frame[8], data.count, HART_FRAME_SIZE - HART_HEAD});
  for (uint32_t i = 0; i < count; ++i) *data.at(i) = frame[HART_HEAD + i];
  return 0;
}

// HART_STATE (SLOT, result).
FB_HANDLER(hart_state) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::set_dint(db, fb::word(args, 1), hart_read_state(module_of(db, args)));
  return 0;
}

}  // namespace fbh

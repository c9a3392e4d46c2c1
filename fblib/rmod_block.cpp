// Shared pieces of the remote-module blocks.
#include "fblib/rmod_block.h"

#include <cstring>

#include "core/vm/q7_blocks.h"
#include "platform/io/rmod/rmod_frame.h"

namespace rmodblk {

uint32_t answer(int command, void* instance, uint32_t size, void (*init)(uint8_t*)) {
  switch (command) {
    case Q7FB_INSTANCE_SIZE: return size;
    case Q7FB_INSTANCE_INIT:
      if (instance) {
        uint8_t* inst = static_cast<uint8_t*>(instance);
        // A block that starts without an entry must not take entry 0 for its own.
        inst[kEntryIndex] = RMOD_NO_ENTRY;
        inst[kOk] = 0;
        if (init) init(inst);
      }
      return 0;
    case Q7FB_CHECK_ARGS: return 1;
    default: return 0;
  }
}

uint32_t answer_cleared(int command, void* instance, uint32_t size, void (*init)(uint8_t*)) {
  if (command == Q7FB_INSTANCE_INIT && instance && size > 2)
    std::memset(static_cast<uint8_t*>(instance) + 2, 0, size - 2);
  return answer(command, instance, size, init);
}

bool runnable(const void* instance, const uint16_t* args, const uint16_t* instr, int needed) {
  if (!instance || !args) return false;
  if (!instr) return true;
  uint16_t count;
  std::memcpy(&count, instr + 1, 2);
  return count >= needed;
}

RmodEntry begin(uint8_t* instance, bool enable, int32_t port, int32_t address,
                const RmodEntryLayout& layout) {
  RmodEntry e = rmod_entry_for(instance + kEntryIndex, instance, port, address, layout);
  if (e.valid()) e.set_enable(enable);
  return e;
}

bool put_hex(RmodEntry& e, int k, int at, int digits, uint32_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  int n = 0;
  char* text = e.text(k, &n);
  if (!text || at < 0 || digits < 0 || at + digits > n) return false;
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[at + i] = kHex[value & 0xF];
  return true;
}

uint32_t get_hex(const RmodEntry& e, int k, int at, int digits) {
  int n = 0;
  const char* room = e.room(k, &n);
  if (!room || at < 0 || digits < 0 || digits > 8 || at + digits > n) return 0;
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i)
    v = v << 4 | (rmod_hex_value(uint8_t(room[at + i])) & 0xF);
  return v;
}

bool put_text(RmodEntry& e, int k, int at, const char* chars, int n) {
  int length = 0;
  char* text = e.text(k, &length);
  if (!text || at < 0 || n < 0 || at + n > length) return false;
  std::memcpy(text + at, chars, size_t(n));
  return true;
}

const char* room_at(const RmodEntry& e, int k, int at, int n) {
  int length = 0;
  const char* room = e.room(k, &length);
  if (!room || at < 0 || n < 0 || at + n > length) return nullptr;
  return room + at;
}

}  // namespace rmodblk

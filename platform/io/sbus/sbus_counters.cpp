// The counter services of the slot serial-bus counter modules over the slot's counter block.
#include "platform/io/sbus/sbus_counters.h"

#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/sbus/sbus_io.h"
#include "platform/io/slot_io.h"

namespace {

constexpr uint8_t kCounting = 0x01;
constexpr uint8_t kBaseDue = 0x02;  // the base comes from the module's next count read

struct Layout {
  int channels;
  int base_word;  // first base
  int flag_byte;  // first counting flag
};

bool layout_of(const SbusModule* m, Layout* out) {
  if (!m) return false;
  switch (m->kind) {
    case SBUS_KIND_94596_COUNT: *out = {2, 4, 24}; return true;
    case SBUS_KIND_94361_COUNT8: *out = {8, 16, 96}; return true;
    case SBUS_KIND_94361_COUNT4: *out = {4, 16, 96}; return true;
    default: return false;
  }
}

// A channel's place in the block: null when the module, the channel or the block is missing.
struct Counter {
  uint32_t* block;
  Layout layout;
  int channel;
  uint32_t& low() const { return block[2 * channel]; }
  uint32_t& high() const { return block[2 * channel + 1]; }
  uint32_t& base() const { return block[layout.base_word + channel]; }
  uint8_t& flags() const { return reinterpret_cast<uint8_t*>(block)[layout.flag_byte + channel]; }
  uint64_t total() const { return uint64_t(high()) << 32 | low(); }
  void set_total(uint64_t v) const {
    low() = uint32_t(v);
    high() = uint32_t(v >> 32);
  }
};

bool counter_of(const SbusModule* m, int channel, Counter* out) {
  Layout l;
  if (!layout_of(m, &l) || channel < 0 || channel >= l.channels) return false;
  uint32_t* block = slot_get_area_block(m->slot);
  if (!block) return false;
  *out = Counter{block, l, channel};
  return true;
}

// The module's 32-bit hardware count of a channel (four counters: count 2n for counter n).
uint32_t hardware(const SbusModule* m, int channel) {
  if (m->kind == SBUS_KIND_94596_COUNT) return m->data.c2.count[channel & 1];
  return m->data.c8.count[(m->kind == SBUS_KIND_94361_COUNT4 ? 2 * channel : channel) & 7];
}

// The hardware counter is still to be cleared: its count is from before the clear.
bool clear_due(const SbusModule* m, int channel) {
  const bool two = m->kind == SBUS_KIND_94596_COUNT;
  const uint8_t mask = two ? m->data.c2.stop_mask : m->data.c8.stop_mask;
  return (mask >> channel) & 1;
}

void request_clear(SbusModule* m, int channel) {
  const bool two = m->kind == SBUS_KIND_94596_COUNT;
  uint8_t& mask = two ? m->data.c2.stop_mask : m->data.c8.stop_mask;
  mask = uint8_t(mask | 1u << channel);
}

// Progress since the base into the total; the base moves to the hardware count.
void catch_up(SbusModule* m, const Counter& c) {
  if (!(c.flags() & kCounting) || (c.flags() & kBaseDue) || !sbus_data_valid(m) ||
      clear_due(m, c.channel))
    return;
  const uint32_t now = hardware(m, c.channel), base = c.base();
  uint64_t progress;
  if (now >= base) progress = now - base;
  else if (m->kind == SBUS_KIND_94361_COUNT4) progress = (uint64_t(1) << 32) - base + now;
  else progress = uint64_t(0xFFFFFFFFu) - base + now;
  c.set_total(c.total() + progress);
  c.base() = now;
}

}  // namespace

int sbus_cnt_usable(const SbusModule* m, int channel) {
  Counter c;
  return counter_of(m, channel, &c) ? 1 : 0;
}

int sbus_cnt_start(SbusModule* m, int channel) {
  Counter c;
  if (!counter_of(m, channel, &c) || (c.flags() & kCounting)) return 0;
  if (clear_due(m, channel)) {
    c.base() = 0;  // what the counter holds once the module has cleared it
    c.flags() = kCounting;
  } else if (sbus_data_valid(m)) {
    c.base() = hardware(m, channel);
    c.flags() = kCounting;
  } else {
    c.flags() = kCounting | kBaseDue;
  }
  return 1;
}

int sbus_cnt_stop(SbusModule* m, int channel) {
  Counter c;
  if (!counter_of(m, channel, &c)) return 0;
  if (c.flags() & kCounting) {
    catch_up(m, c);
    c.flags() = 0;
    request_clear(m, channel);
  }
  return 1;
}

int sbus_cnt_is_running(const SbusModule* m, int channel) {
  Counter c;
  return counter_of(m, channel, &c) && (c.flags() & kCounting) ? 1 : 0;
}

uint64_t sbus_cnt_get(SbusModule* m, int channel) {
  Counter c;
  if (!counter_of(m, channel, &c)) return 0;
  catch_up(m, c);
  return c.total();
}

int sbus_cnt_set(SbusModule* m, int channel, uint32_t low, uint32_t high) {
  Counter c;
  if (!counter_of(m, channel, &c)) return 0;
  c.set_total(uint64_t(high) << 32 | low);
  return 1;
}

void sbus_cnt_cleared(SbusModule* m, int channel) {
  if (!m) return;
  if (m->kind == SBUS_KIND_94596_COUNT) m->data.c2.count[channel & 1] = 0;
  else if (m->kind == SBUS_KIND_94361_COUNT4)
    m->data.c8.count[(2 * channel) & 7] = m->data.c8.count[(2 * channel + 1) & 7] = 0;
  else m->data.c8.count[channel & 7] = 0;
}

void sbus_cnt_counts_read(SbusModule* m) {
  Layout l;
  if (!layout_of(m, &l)) return;
  uint8_t& found = m->kind == SBUS_KIND_94596_COUNT ? m->data.c2.found : m->data.c8.found;
  for (int ch = 0; ch < l.channels; ++ch) {
    Counter c;
    if (!counter_of(m, ch, &c) || !(c.flags() & kCounting)) continue;
    if (c.flags() & kBaseDue) {
      c.base() = hardware(m, ch);
      c.flags() = kCounting;
    } else if (found && hardware(m, ch) < c.base()) {
      c.base() = 0;
    }
  }
  found = 0;
}

// The counter module classes: the 2-channel counter/frequency module 94596 (two frequencies
// or two counters) and the 8-channel 94361 (eight frequencies, eight counters or four
// counters). Their start-up writes the module's counting settings; the settings that would
// disturb running counters ("cold" steps) are left out after a hot restart, when the slot's
// board type is already recorded. Counters the application stopped are cleared in the module.
#include <charconv>

#include "platform/io/sbus/sbus_class_counter.h"
#include "platform/io/sbus/sbus_classes.h"
#include "platform/io/sbus/sbus_counters.h"
#include "platform/io/slot_io.h"

namespace {

constexpr uint32_t kCnt8SetupTimeoutMs = 120;  // the 8-channel module is slow to take settings

SbusCnt2& c2(SbusModule* m) { return m->data.c2; }
SbusCnt8& c8(SbusModule* m) { return m->data.c8; }

bool acknowledged(const SbusBus* bus, const SbusModule* m) { return sbus_reply_framed(bus, m, '!'); }

// ---- the 2-channel module -------------------------------------------------------------------

int build_ca(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XCA\r", sbus_address(m)); }
int build_da(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "@%02XDA\r", sbus_address(m)); }

int build_signal(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02XB%01X\r", sbus_address(m), unsigned(c2(m).signal_mode & 0x0F));
}

// Signal mode 1 has no trigger levels: their two steps are skipped.
int parse_signal_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  if (c2(m).signal_mode != 1) return 1;
  m->current_step += 3;
  return 2;
}

int build_high(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X1H%02d\r", sbus_address(m), int(c2(m).high_level));
}
int build_low(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X1L%02d\r", sbus_address(m), int(c2(m).low_level));
}

// Counter mode goes on to its firmware check when the configuration matches; frequency mode
// goes straight to its cyclic reads.
int parse_cnt2_config(SbusBus* bus, SbusModule* m, int received) {
  const int here = m->current_step;
  const int r = sbus_parse_cfg_check(bus, m, received);
  if (r != 2 || m->kind != SBUS_KIND_94596_COUNT) return r;
  m->current_step = here + 1;  // past the configuration write
  return 1;
}

int build_firmware(SbusBus* bus, SbusModule* m) { return sbus_format(bus, "$%02XF\r", sbus_address(m)); }

// "!AA", a letter and a version number: the next step is for firmware B2.4 and later only.
int parse_firmware(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  uint32_t address;
  const char* r = bus->reply;
  const char* end = r + m->steps[m->current_step].reply_length - 1;
  float version = 0;
  if (!sbus_hex(r + 1, 2, &address) || r + 4 >= end) return -1;
  auto parsed = std::from_chars(r + 4, end, version);
  if (parsed.ec != std::errc()) return -1;
  if (r[3] < 'A' || version < 2.4f) ++m->current_step;
  return 1;
}

int build_d00(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "~%02XD%02X\r", sbus_address(m), 0u);
}

int build_read_one(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "#%02X%01X\r", sbus_address(m), unsigned(c2(m).channel & 1));
}

// The channel to clear next: 0 when its bit is asked for, else 1.
uint8_t next_clear(const SbusCnt2& d) { return d.stop_mask & 1 ? 0 : 1; }

// ">" and 8 hexadecimal digits: channel 0, then channel 1; then the outputs when changed, a
// counter to clear, or the outputs again at the 1000th read.
int parse_read_one(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  uint32_t value;
  if (!sbus_hex(bus->reply + 1, 8, &value)) return -1;
  SbusCnt2& d = c2(m);
  const uint8_t ch = d.channel & 1;
  d.count[ch] = value;
  if (ch == 0) {
    d.channel = 1;
    return 2;
  }
  d.channel = 0;
  m->status |= SBUS_DATA_VALID;
  sbus_cnt_counts_read(m);
  if (d.do_changed) return 1;
  if (m->kind == SBUS_KIND_94596_COUNT && d.stop_mask) {
    d.channel = next_clear(d);
    ++m->current_step;  // past the output write, to the clear
    return 1;
  }
  if (d.refresh < 1000) ++d.refresh;
  return d.refresh >= 1000 ? 1 : 2;
}

int build_do(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XDO%02X\r", sbus_address(m), unsigned(c2(m).do_byte));
}

int parse_cnt2_do_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusCnt2& d = c2(m);
  d.do_changed = 0;
  d.refresh = 0;
  if (m->kind != SBUS_KIND_94596_COUNT) return 1;
  if (d.stop_mask) {
    d.channel = next_clear(d);
    return 1;
  }
  m->current_step = m->first_cyclic;
  return 2;
}

int build_clear2(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X6%01X\r", sbus_address(m), unsigned(c2(m).channel & 1));
}

int parse_clear2_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusCnt2& d = c2(m);
  const uint8_t ch = d.channel & 1;
  d.stop_mask = uint8_t(d.stop_mask & ~(1u << ch));
  sbus_cnt_cleared(m, ch);
  if (d.stop_mask) {
    d.channel = next_clear(d);
    return 2;
  }
  d.channel = 0;
  return 1;
}

// ---- the 8-channel module ---------------------------------------------------------------------

// Its settings take the module long: the replies of the set-up get more time.
int parse_cnt8_reset_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  sbus_set_reply_timeout(kCnt8SetupTimeoutMs);
  return 1;
}

int build_type(SbusBus* bus, SbusModule* m) {
  const uint8_t ch = c8(m).index & 7;
  return sbus_format(bus, "$%02X7C%01XR%02X\r", sbus_address(m), unsigned(ch),
                     unsigned(c8(m).chan_type[ch]));
}

int parse_type_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusCnt8& d = c8(m);
  if (++d.index < 8) return 0;
  d.index = 0;
  sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS);
  return 1;
}

int build_threshold(SbusBus* bus, SbusModule* m) {
  const uint8_t i = c8(m).index < 3 ? c8(m).index : 0;
  return sbus_format(bus, "$%02X0%01X%05d\r", sbus_address(m), unsigned(2 * i), int(c8(m).threshold[i]));
}

int parse_threshold_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusCnt8& d = c8(m);
  if (++d.index < 3) return 2;
  d.index = 0;
  return 1;
}

int build_thr_enable(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X4%02X\r", sbus_address(m), unsigned(c8(m).thr_enable));
}
int build_time_base(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XFT%02X\r", sbus_address(m), unsigned(c8(m).time_base));
}
int build_freq_enable(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XFA%02X\r", sbus_address(m), unsigned(c8(m).freq_enable));
}
int build_freq_high(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XFH%02X\r", sbus_address(m), unsigned(c8(m).freq_high));
}
int build_sc(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "@%02XSC%02X\r", sbus_address(m), 0u);
}

// ">" and eight fields of 8 hexadecimal digits. A reply with fewer is a bad reply: the counts
// keep their last values rather than reading as 0.
int parse_counts(SbusBus* bus, SbusModule* m, int) {
  if (!sbus_reply_framed(bus, m, '>')) return -1;
  uint32_t values[8];
  for (int i = 0; i < 8; ++i)
    if (!sbus_hex(bus->reply + 1 + 8 * i, 8, &values[i])) return -1;
  SbusCnt8& d = c8(m);
  for (int i = 0; i < 8; ++i) d.count[i] = values[i];
  m->status |= SBUS_DATA_VALID;
  sbus_cnt_counts_read(m);
  if (m->kind == SBUS_KIND_94361_FREQ) return 1;
  if (!d.stop_mask) return 2;
  d.index = sbus_lowest_bit(d.stop_mask);
  return 1;
}

int build_clear8(SbusBus* bus, SbusModule* m) {
  return sbus_format(bus, "$%02X6%01X\r", sbus_address(m), unsigned(c8(m).index & 7));
}

int parse_clear8_ack(SbusBus* bus, SbusModule* m, int) {
  if (!acknowledged(bus, m)) return -1;
  SbusCnt8& d = c8(m);
  const uint8_t ch = d.index & 7;
  d.stop_mask = uint8_t(d.stop_mask & ~(1u << ch));
  sbus_cnt_cleared(m, ch);
  for (uint8_t next = uint8_t(ch + 1); next < 8; ++next)
    if (d.stop_mask & (1u << next)) {
      d.index = next;
      return 2;
    }
  d.index = 0;
  return 1;
}

}  // namespace

SbusModule* sbus_class_cnt2(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  const bool cold = slot_area_is_free(slot) != 0;
  sbus_step(m, build_ca, sbus_parse_ack, 4);
  sbus_step(m, build_da, sbus_parse_ack, 4);
  if (cold) sbus_step(m, build_signal, parse_signal_ack, 4);
  sbus_step(m, build_high, sbus_parse_ack, 4);
  sbus_step(m, build_low, sbus_parse_ack, 4);
  sbus_step(m, sbus_build_cfg_read, parse_cnt2_config, 10);
  sbus_step(m, sbus_build_cfg_write, sbus_parse_ack, 4);
  if (kind == SBUS_KIND_94596_COUNT) {
    sbus_step(m, build_firmware, parse_firmware, 8);
    sbus_step(m, build_d00, sbus_parse_ack, 4);
  }
  sbus_cyclic(m, build_read_one, parse_read_one, 10);
  sbus_cyclic(m, build_do, parse_cnt2_do_ack, 4);
  if (kind == SBUS_KIND_94596_COUNT) sbus_cyclic(m, build_clear2, parse_clear2_ack, 4);
  SbusCnt2& d = c2(m);
  d.do_changed = 1;
  d.high_level = 28;
  d.low_level = 4;
  return m;
}

SbusModule* sbus_class_cnt8(SbusBus* bus, int slot, int kind) {
  SbusModule* m = sbus_begin_class(bus, slot, kind);
  if (!m) return nullptr;
  const int reset = sbus_find_step(m, sbus_build_reset);
  if (reset >= 0) m->steps[reset].parser = parse_cnt8_reset_ack;
  if (slot_area_is_free(slot)) {
    sbus_step(m, build_type, parse_type_ack, 4);
    sbus_step(m, build_threshold, parse_threshold_ack, 4);
    sbus_step(m, build_thr_enable, sbus_parse_ack, 4);
    if (kind == SBUS_KIND_94361_FREQ) {
      sbus_step(m, build_time_base, sbus_parse_ack, 4);
      sbus_step(m, build_freq_enable, sbus_parse_ack, 4);
      sbus_step(m, build_freq_high, sbus_parse_ack, 4);
    } else {
      sbus_step(m, build_sc, sbus_parse_ack, 4);
    }
  }
  sbus_config_steps(m);
  sbus_cyclic(m, sbus_build_ai_read, parse_counts, 66);
  if (kind != SBUS_KIND_94361_FREQ) sbus_cyclic(m, build_clear8, parse_clear8_ack, 4);
  SbusCnt8& d = c8(m);
  const uint8_t type = kind == SBUS_KIND_94361_FREQ     ? 0x51
                       : kind == SBUS_KIND_94361_COUNT8 ? 0x50
                                                        : 0x55;
  for (uint8_t& t : d.chan_type) t = type;
  d.time_base = 1;
  d.freq_enable = 255;
  return m;
}

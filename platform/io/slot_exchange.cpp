// The per-cycle I/O exchange: board supervision, the first-cycle configuration, the boards'
// scans and the copy between each configured device and its channels.
#include <cmath>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "core/os/drv_sys.h"
#include "core/os/q7_red_role.h"
#include "core/vm/q7_database.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/analog_boards.h"
#include "platform/io/counter_boards.h"
#include "platform/io/pwm_board.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/slot_config.h"
#include "platform/io/slot_exchange.h"
#include "platform/io/slot_io.h"
#include "platform/io/slot_state.h"
#include "platform/pac_prim.h"
#include "platform/ping.h"
#include "platform/sched.h"

namespace {

// Runs one I/O pass per cycle: supervise the boards, configure, scan, then walk the record chain
// and dispatch each used device's record by its type. The state is shared through g_slot, where
// `used` decides whether a record is exchanged and the images hold the last channel values. The
// order matters: supervision sets the came-back flags, the configuration acts on them, the walk
// uses them to force a full write, and only then are they cleared.
constexpr uint32_t kCheckPeriodMs = 8000;

uint8_t board_id(int slot) { return _pac_inp(slot_get_base(slot)); }

// A board that misses a check leaves the exchange; once it answers again it comes back and
// is configured again in this cycle. The misses are counted up to 3.
void check_boards() {
  for (int slot = 0; slot < SLOT_COUNT; ++slot) {
    uint8_t expected = g_slot.expected_id[slot];
    // An empty slot has no id to compare, and a serial-bus module is judged by sbus_module_ok
    // instead.
    if (expected == SLOT_ID_NONE || expected == SLOT_ID_MODULE) continue;
    bool match = board_id(slot) == expected;
    if (match) {
      // A board that failed its id read during configuration starts with one miss, so it also
      // returns through this branch.
      if (g_slot.misses[slot] > 0) {
        g_slot.came_back[slot] = 1;
        g_slot.came_back_any = 1;
      }
      g_slot.misses[slot] = 0;
    } else if (g_slot.misses[slot] < 3) {
      // With `used` cleared, the walk skips the slot's records and reports required ones. The flag
      // is set again only when the configuration accepts the board.
      g_slot.used[slot] = 0;
      ++g_slot.misses[slot];
      g_slot.ai[slot].configured = 0;
      slot_cnt_forget(slot);
    }
  }
}

void set_bool(uint8_t* v, bool locked, int bit) {
  if (v && !locked) *v = bit ? 1 : 0;
}

void write_bools(Q7Database* db, const IoDeviceRecord& r, uint32_t channels, uint32_t bits) {
  uint32_t n = r.count < channels ? r.count : channels;
  for (uint32_t i = 0; i < n; ++i) {
    bool locked = false;
    set_bool(slot_bool_channel(db, r, i, &locked), locked, (bits >> i) & 1);
  }
}

void digital_in(Q7Database* db, const IoDeviceRecord& r, const BoardType& b) {
  int slot = r.device;
  uint32_t bits = b.channels == 32 ? slot_read_di32(slot)
                  : b.channels == 16 ? slot_read_di16(slot)
                                     : slot_read_di8(slot);
  // A set mask bit forces its channel to 0: inputs 0x0007 with mask 0x0003 leave 0x0004.
  if (b.kind == BoardKind::DigitalInMasked) bits &= ~uint32_t(io_param(r, 0)) & 0xFFFFu;
  uint32_t n = r.count < b.channels ? r.count : b.channels;
  for (uint32_t i = 0; i < n; ++i) {
    bool locked = false;
    uint8_t* v = slot_bool_channel(db, r, i, &locked);
    if (!v || locked) continue;
    *v = uint8_t((bits >> i) & 1);
    g_slot.in_image[slot][i] = *v;
  }
}

// Written only when a channel changed, apart from the first cycle and the cycle in which the
// slot came back.
void digital_out(Q7Database* db, const IoDeviceRecord& r, const BoardType& b, bool all) {
  int slot = r.device;
  // Called even when everything is to be written, because it also refreshes out_image, from which
  // the value below is built.
  bool changed = slot_do_changed(r, db);
  if (!changed && !all) return;
  uint32_t value = 0;
  for (uint32_t i = 0; i < b.channels && i < 32; ++i)
    if (g_slot.out_image[slot][i]) value |= 1u << i;
  if (b.channels == 32) slot_write_do32(slot, value);
  else if (b.channels == 16) slot_write_do16(slot, value);
  else slot_write_do8(slot, value);
}

// Codes other than 5, 6, 7 and 9 take 10, in step with the configuration, which falls back to the
// gain of code 8.
float full_scale(int range) {
  switch (range) {
    case 5: return 2.5f;
    case 6: return 20.0f;
    case 7: return 1.25f;
    case 9: return 5.0f;
    default: return 10.0f;
  }
}

// Two decimal digits packed in one byte: 0x12 gives 12. Digits are not checked, so the callers'
// channel range test must catch the rest.
int bcd(int32_t byte) { return ((byte >> 4) & 0xF) * 10 + (byte & 0xF); }

void analog_in(Q7Database* db, const IoDeviceRecord& r, const BoardType& b, bool now) {
  int slot = r.device;
  SlotAnalogIn& ai = g_slot.ai[slot];
  uint32_t n = r.count < b.channels ? r.count : b.channels;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t p = io_param(r, i);
    // A raw sample of 16384 with code 8 gives 16384 * 10 / 32768 = 5.0.
    float value = float(slot_ai_sample(slot, int(i))) * full_scale(p & 0xFF) / 32768.0f;
    // The limits apply before scaling. A sample on or outside them is dropped from the mean too,
    // so the channel keeps its last value.
    if (ai.limit_on && (value >= ai.high || value <= ai.low)) continue;
    value = slot_io_scale(bcd((p >> 8) & 0xFF), value);
    bool locked = false;
    uint8_t* v = slot_dword_channel(db, r, i, &locked);
    // On a forced cycle the present value is shown at once, instead of waiting for a full set of
    // samples.
    if (now && v && !locked) std::memcpy(v, &value, 4);
    ai.sum[i] += value;
    // The sum holds scaled values. With `samples` at 1 the channel is written on every accepted
    // sample.
    if (++ai.count[i] >= ai.samples) {
      float mean = ai.sum[i] / float(ai.count[i]);
      if (v && !locked) std::memcpy(v, &mean, 4);
      ai.sum[i] = 0;
      ai.count[i] = 0;
    }
  }
}

void analog_out(Q7Database* db, const IoDeviceRecord& r, const BoardType& b, bool all) {
  int slot = r.device;
  uint32_t n = r.count < b.channels ? r.count : b.channels;
  for (uint32_t i = 0; i < n; ++i) {
    // The change test comes first because it stores the variable's bits in ao_image, which is read
    // just below.
    if (!slot_ao_changed(r, db, int(i)) && !all) continue;
    float value;
    std::memcpy(&value, &g_slot.ao_image[slot][i], 4);
    int32_t p = io_param(r, i);
    int scale = bcd((p >> 8) & 0xFF);
    const ScaleTable& t = g_slot.scale;
    if (scale >= 1 && scale < SCALE_CHANNELS && t.enabled[scale]) {
      // Inverts the scale line: inputs 0..10 mapped to 0..100 have slope 10 and intercept 0, so 50
      // becomes 5. The result is then held within the two inputs.
      value = (value - t.intercept[scale]) / t.slope[scale];
      if (value < t.low_in[scale]) value = t.low_in[scale];
      if (value > t.high_in[scale]) value = t.high_in[scale];
    }
    // A low parameter byte of 48, the character '0', selects current output limited to 0..20;
    // other codes select voltage limited to -10..10.
    bool current = (p & 0xFF) == '0';
    float low = current ? 0.0f : -10.0f, high = current ? 20.0f : 10.0f;
    // A NaN fails both comparisons of the clamp below and would reach the board, so it becomes the
    // low limit.
    if (std::isnan(value)) value = low;
    value = value <= low ? low : value >= high ? high : value;
    if (current) slot_ao_write_current(slot, int(i), value);
    else slot_ao_write_voltage(slot, int(i), value);
  }
}

void exchange_board(Q7Database* db, const IoDeviceRecord& r, bool all) {
  // Device numbers run past the slots, while the per-slot arrays used below do not.
  if (r.device >= SLOT_COUNT) return;
  const BoardType* b = slot_board_type(r.type);
  if (!b) return;
  switch (b->kind) {
    case BoardKind::DigitalIn:
    case BoardKind::DigitalInMasked: digital_in(db, r, *b); break;
    case BoardKind::DigitalOut: digital_out(db, r, *b, all); break;
    case BoardKind::AnalogIn: analog_in(db, r, *b, all); break;
    case BoardKind::AnalogOut: analog_out(db, r, *b, all); break;
    case BoardKind::Pwm: {
      uint8_t bits = 0;
      // After a failed read the channels keep their previous values.
      if (slot_pwm_read_inputs(r.device, &bits, nullptr) == 0)
        write_bools(db, r, b->channels, bits);
      break;
    }
    case BoardKind::Counter3: {
      uint32_t bits = 0;
      for (int c = 0; c < 3; ++c) {
        int status = 1;
        // A bit is set only for a successful read with status 0; a failed read shows as 0.
        if (slot_cnt3_status(r.device, c, &status) == 0 && !status) bits |= 1u << c;
      }
      write_bools(db, r, 3, bits);
      break;
    }
    case BoardKind::Counter8Freq: {
      const uint32_t* block = slot_block(r.device);
      uint32_t n = r.count < 8 ? r.count : 8;
      for (uint32_t i = 0; block && i < n; ++i) {
        bool locked = false;
        uint8_t* v = slot_dword_channel(db, r, i, &locked);
        // The first two words hold the eight flag bytes, then come two words per counter, so
        // counter 3 starts at word 8.
        if (v && !locked) std::memcpy(v, &block[2 + 2 * i], 4);  // low word of value i
      }
      break;
    }
    default: break;
  }
}

void exchange_record(Q7Database* db, const IoDeviceRecord& r, bool all) {
  switch (r.type) {
    case IO_TYPE_BOARD_PRESENCE: {
      uint32_t bits = 0;
      for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        uint8_t expected = g_slot.expected_id[slot];
        // Boards are read live here, so presence does not depend on the miss count.
        bool present = expected == SLOT_ID_NONE     ? false
                       : expected == SLOT_ID_MODULE ? sbus_module_ok(slot) != 0
                                                    : board_id(slot) == expected;
        if (present) bits |= 1u << slot;
      }
      write_bools(db, r, 8, bits);
      return;
    }
    case IO_TYPE_PAIR_STATUS:  // its contents are not defined; left untouched
      return;
    case IO_TYPE_PAIR_SERIAL_LINK:  // configured only in a redundant role: the ports' activity
      write_bools(db, r, 16, Q7Red_MirrorActivity());
      return;
    case IO_TYPE_RMOD_PORT: write_bools(db, r, 1, rmod_port_open(io_param(r, 0)) ? 1 : 0); return;
    case IO_TYPE_HMI_LINK: write_bools(db, r, 1, 1); return;
    case IO_TYPE_DIP_SWITCH: write_bools(db, r, 8, pac_GetDIPSwitch() & 0xFF); return;
    case IO_TYPE_SCHEDULER:
      write_bools(db, r, 10, sched_channel_enables());
      sched_apply_outputs(db);
      return;
    case IO_TYPE_LED: {
      bool locked = false;
      const uint8_t* v = r.count ? slot_bool_channel(db, r, 0, &locked) : nullptr;
      // A record without a usable channel turns the LED off.
      pac_EnableLED(v && *v ? 1 : 0);
      return;
    }
    default: break;
  }
  if (r.type >= IO_TYPE_PING_FIRST && r.type <= IO_TYPE_PING_LAST) {
    // The results are shown only while all five ping records are configured.
    if (g_slot.ping_count < PING_TARGETS) return;
    // Targets are numbered as ping_start received them: entry 3 of the second ping type is target
    // 13.
    uint32_t bits = 0;
    for (int i = 0; i < 10; ++i)
      if (ping_result(10 * (r.type - IO_TYPE_PING_FIRST) + i)) bits |= 1u << i;
    write_bools(db, r, 10, bits);
    return;
  }
  if (sbus_is_module_type(r.type)) {
    sbus_exchange(r, db);
    return;
  }
  exchange_board(db, r, all);
}

}  // namespace

int slot_io_exchange(const uint8_t* chain_bytes, Q7Database* db, uint8_t* area) {
  g_slot.db = db;
  g_slot.area = area;
  const uint32_t now = GetTickCount();
  // The unsigned difference survives the tick counter's wrap: from 0xFFFFFF00 to 0x00001F40 is
  // 8256 ms, so a check is due.
  g_slot.check_cycle = now - g_slot.last_check >= kCheckPeriodMs;
  if (g_slot.check_cycle) g_slot.last_check = now;
  const bool first = drv_first_cycle != 0;
  // On the first cycle the expected ids are not yet those of this run; the configuration sets
  // them.
  if (!first) check_boards();
  slot_io_configure(chain_bytes, db, area);

  slot_ai_scan();
  slot_cnt8_scan();
  slot_cnt3_scan();
  sbus_poll();
  rmod_poll_ports();

  IoChain chain = io_chain_of(chain_bytes, db);
  uint32_t offset = 0, number = 0;
  IoDeviceRecord r;
  while (io_next_record(chain, &offset, &number, &r) == IO_RECORD) {
    if (r.size < IO_RECORD_HEAD) continue;
    bool used = r.device < SLOT_DEVICES && g_slot.used[r.device];
    if (used && r.kind == IO_KIND_DEVICE) {
      // A forced exchange rewrites outputs even if unchanged, since a new or returned board may
      // not hold the image's values.
      bool all = first || (r.device < SLOT_COUNT && g_slot.came_back[r.device]);
      exchange_record(db, r, all);
    } else if (!used && g_slot.check_cycle && r.optional == 0) {
      slot_report("Board error in the slot No. %d !", int(r.device));
      // Devices 0..9 have their own codes, so device 3 gives Q7E_BOARD + 3; higher ones share a
      // single code.
      int code = r.device >= 10 ? Q7E_BOARD_HIGH : Q7E_BOARD + r.device;
      Q7DB_PushError(db, uint16_t(code), 0, 0);
    }
  }
  // Cleared only after the walk has read the flags; left set, they would configure the returned
  // boards again next cycle.
  g_slot.came_back_any = 0;
  std::memset(g_slot.came_back, 0, sizeof g_slot.came_back);
  return 0;
}

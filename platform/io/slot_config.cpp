// The first-cycle configuration: the per-run reset, the walk of the I/O configuration chain
// that turns device records into working devices, and the scaling table. The walk runs again
// for the boards of slots that came back. A record that cannot be used as it stands (too
// short, past the end of the chain, a device or slot that does not exist, channels that are
// not variables of the application) is refused with a message and configures nothing.
#include <cmath>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "core/os/q7_red_role.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_mem.h"
#include "host/ce_files.h"
#include "host/fleetmem.h"
#include "host/pac_sdk.h"
#include "platform/hmi_link.h"
#include "platform/hmi_str.h"
#include "platform/io/analog_boards.h"
#include "platform/io/counter_boards.h"
#include "platform/io/pwm_board.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/slot_config.h"
#include "platform/io/slot_state.h"
#include "platform/pac_prim.h"
#include "platform/ping.h"
#include "platform/sched.h"
#include "platform/usrlib.h"

namespace {

constexpr const char* kFolders[] = {
    "\\Email_ETH",           "\\Email_ETH\\Sirevoy",  "\\System_Disk\\Trelvane\\Sirevoy",
    "\\System_Disk\\Trelvane\\Sirevoy\\user",         "\\Micro_SD\\Sirevo",
    "\\Micro_SD\\Sirevo\\user", "\\Micro_SD\\Sirevo\\g_Alarm", "\\email_eth\\g_Alarm"};

// Ping types configured in this run (bit type - IO_TYPE_PING_FIRST).
uint8_t g_ping_types = 0;

void reset_run() {
  // One orderly stop allows one hot start: once a new run has started, the hot image is gone.
  DeleteFile(Q7MEM_HOT_FILE);
  for (const char* folder : kFolders) CreateDirectory(folder, nullptr);
  for (uint32_t reg : {FLEET_REG_ALARM_WRITTEN, FLEET_REG_ALARM_READ, FLEET_REG_ALARM_BUSY})
    UserShare_Set_Short(reg, 0);
  rmod_reset_tables();
  for (SlotAnalogIn& ai : g_slot.ai) ai = SlotAnalogIn{};
  slot_analog_reset_run();
  for (int slot = 0; slot < SLOT_COUNT; ++slot) slot_cnt_new_run(slot);
  g_slot.ping_count = 0;
  g_ping_types = 0;
  sched_clear();
  sched_set_configured(false);
  Q7Red_ResetMirrors();
  g_slot.sched_configured = false;
  g_slot.hmi_configured = false;
  usrlib_project_begin();
}

// The channels a record's type exchanges, and whether they are BOOL (8-bit) variables.
uint32_t type_channels(const IoDeviceRecord& r, const BoardType* b, bool* bools) {
  *bools = true;
  if (b) {
    *bools = b->kind != BoardKind::AnalogIn && b->kind != BoardKind::AnalogOut &&
             b->kind != BoardKind::Counter8Freq;
    return b->channels;
  }
  if (sbus_is_module_type(r.type)) return sbus_record_channels(r.type, bools);
  switch (r.type) {
    case IO_TYPE_BOARD_PRESENCE: case IO_TYPE_DIP_SWITCH: return 8;
    case IO_TYPE_RMOD_PORT: case IO_TYPE_HMI_LINK: case IO_TYPE_LED: return 1;
    case IO_TYPE_SCHEDULER: case IO_TYPE_SCALING_BANK0: case IO_TYPE_SCALING_BANK1:
    case IO_TYPE_SCALING_BANK2: return 10;
    case IO_TYPE_PAIR_STATUS: return 12;
    case IO_TYPE_PAIR_SERIAL_LINK: return 16;
    default: return r.type >= IO_TYPE_PING_FIRST && r.type <= IO_TYPE_PING_LAST ? 10 : 0;
  }
}

bool channels_exist(Q7Database* db, const IoDeviceRecord& r, uint32_t n, bool bools) {
  if (n == 0) return true;
  int type = bools ? Q7T_BOOL : Q7T_DINT;
  uint32_t last = uint32_t(r.first) + n - 1;
  return r.first != 0 && last <= 0xFFFF &&
         Q7DB_GetVarPtrAndLock(db, type, r.first, nullptr, nullptr) &&
         Q7DB_GetVarPtrAndLock(db, type, last, nullptr, nullptr);
}

// The checks every device record passes before it configures anything; reported on the
// first cycle only.
bool record_usable(Q7Database* db, const IoDeviceRecord& r, const BoardType* b, bool report) {
  if (r.size < IO_RECORD_HEAD) {
    if (report)
      slot_report("I/O record %u is %u bytes, too short for a device record; it is not used",
                  unsigned(r.number), unsigned(r.size));
    return false;
  }
  if (r.device >= SLOT_DEVICES) {
    if (report)
      slot_report("I/O record %u names device %u, not one of 0..255; it is not used",
                  unsigned(r.number), unsigned(r.device));
    return false;
  }
  if (b && r.device >= g_slot.slot_count) {
    if (report)
      slot_report("I/O record %u (type %X) names slot %u, but the controller has %d slots; "
                  "it is not used", unsigned(r.number), unsigned(r.type), unsigned(r.device),
                  g_slot.slot_count);
    return false;
  }
  bool bools;
  uint32_t n = type_channels(r, b, &bools);
  if (r.count < n) n = r.count;
  if (!channels_exist(db, r, n, bools)) {
    if (report)
      slot_report("I/O record %u (type %X): channels %u..%u are not %s variables of the "
                  "application; it is not used", unsigned(r.number), unsigned(r.type),
                  unsigned(r.first), unsigned(r.first + n - 1), bools ? "BOOL" : "32-bit");
    return false;
  }
  return true;
}

void mark(const IoDeviceRecord& r, bool board) {
  g_slot.used[r.device] = 1;
  if (r.optional != 0) return;
  g_slot.board_type[r.device] = r.type;
  if (board) slot_set_area_type(r.device, r.type);
}

// A dotted IPv4 text of four decimal numbers 0..255 (at most 3 digits each), as a 32-bit value.
bool parse_ipv4(const char* text, uint32_t* out) {
  uint32_t value = 0;
  const char* p = text;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0 && *p++ != '.') return false;
    int digits = 0, n = 0;
    while (*p >= '0' && *p <= '9' && digits < 3) n = n * 10 + (*p++ - '0'), ++digits;
    if (digits == 0 || n > 255) return false;
    value = value << 8 | uint32_t(n);
  }
  *out = value;
  return *p == '\0';
}

// False for a record that is skipped (a sixth record, or a second of one type).
bool configure_pings(const IoDeviceRecord& r) {
  int bank = r.type - IO_TYPE_PING_FIRST;
  if (g_slot.ping_count >= PING_TARGETS || (g_ping_types & (1u << bank))) return false;
  g_ping_types |= uint8_t(1u << bank);
  g_slot.ping_count += 10;
  for (int i = 0; i < 10; ++i) {
    const uint8_t* entry = io_param_bytes(r, 24u * i, 24);
    if (!entry) break;  // entries the record does not hold stay idle
    char text[17] = {};
    std::memcpy(text, entry, 16);  // the text is read within its 16-byte field
    uint32_t address = 0;
    if (std::strlen(text) < 7 || !parse_ipv4(text, &address) || address == 0 ||
        address == 0xFFFFFFFFu)
      continue;
    int32_t period_s, timeout_s;
    std::memcpy(&period_s, entry + 16, 4);
    std::memcpy(&timeout_s, entry + 20, 4);
    int64_t period = int64_t(period_s) * 1000, timeout = int64_t(timeout_s) * 1000;
    period = period < 6000 ? 6000 : period > 86400000 ? 86400000 : period;
    timeout = timeout < 2000 ? 2000 : timeout > 30000 ? 30000 : timeout;
    if (period < 3 * timeout) period = 3 * timeout;
    ping_start(10 * bank + i, text, uint32_t(period), uint32_t(timeout));
  }
  return true;
}

void zero_counts(uint32_t* block, int counters) {
  if (!block) return;
  auto* flags = reinterpret_cast<uint8_t*>(block);
  for (int c = 0; c < counters; ++c) {
    flags[c] = 0;
    block[2 + 2 * c] = 0;
    block[3 + 2 * c] = 0;
  }
}

void configure_analog_in(const IoDeviceRecord& r) {
  SlotAnalogIn& ai = g_slot.ai[r.device];
  ai = SlotAnalogIn{};
  ai.sixteen = r.type == 0x636216;
  int channels = ai.sixteen ? 16 : 8;
  static constexpr uint8_t kGain[10] = {0, 0, 0, 0, 0, 2, 2, 3, 0, 1};
  for (int i = 0; i < channels; ++i) {
    int range = io_param(r, uint32_t(i)) & 0xFF;
    slot_ai_set_gain(r.device, i, kGain[range >= 5 && range <= 9 ? range : 8]);
  }
  ai.high = io_param_real(r, 16);
  ai.low = io_param_real(r, 17);
  ai.limit_on = (ai.high < 1000 || ai.low > -1000) && ai.high >= ai.low;
  int32_t n = io_param(r, 18);
  ai.samples = uint16_t(n >= 1 && n <= 500 ? n : 1);
  ai.configured = 1;
  slot_ai_init(r.device);
  slot_write_reg2_16(r.device, 0);
}

// A backplane board: the board in its slot must show the type's id byte.
void configure_board(const IoDeviceRecord& r, const BoardType& b) {
  if (b.first_half) return;  // an output half: configured through its first half
  int slot = r.device;
  g_slot.expected_id[slot] = b.id;
  // The board error follows; the failed read counts as a miss, so that a board that answers
  // later comes back as any lost board does.
  if (_pac_inp(slot_get_base(slot)) != b.id) {
    if (g_slot.misses[slot] == 0) g_slot.misses[slot] = 1;
    return;
  }
  uint32_t* block = slot_block(slot);
  bool same = slot_area_type(slot) == r.type;
  switch (b.kind) {
    case BoardKind::DigitalInMasked: {
      int32_t mask = io_param(r, 0);
      _pac_outp(slot_get_base(slot) + 2 * 5, uint8_t(mask));
      _pac_outp(slot_get_base(slot) + 2 * 6, uint8_t(mask >> 8));
      break;
    }
    case BoardKind::AnalogOut: slot_ao_init(slot); break;
    case BoardKind::AnalogIn: configure_analog_in(r); break;
    case BoardKind::Pwm:
      if (slot_pwm_init(slot) != 0) return;
      for (int i = 0; i < 8; ++i) slot_pwm_set_channel_mode(slot, i, (io_param(r, 0) >> i) & 1);
      slot_pwm_set_configured(slot);
      break;
    case BoardKind::Counter3: {
      int modes[3];
      for (int c = 0; c < 3; ++c) {
        int32_t m = io_param(r, uint32_t(c));
        modes[c] = m >= 1 && m <= 3 ? m : 1;
      }
      // The set-up resets the counters: pulses since the last reading are counted first.
      if (same) slot_cnt_catch_up_kept(slot, false);
      else zero_counts(block, 3);
      slot_cnt3_configure(slot, modes, io_param(r, 3) > 0);
      break;
    }
    case BoardKind::Counter8Freq:
    case BoardKind::Counter8:
      // Frequencies start anew; counts are kept while the slot keeps its type.
      if (same && b.kind == BoardKind::Counter8) slot_cnt_catch_up_kept(slot, true);
      else zero_counts(block, 8);
      slot_cnt8_configure(slot, r);
      break;
    default: break;
  }
  mark(r, true);
}

void configure_record(Q7Database* db, const IoDeviceRecord& r, const BoardType* b) {
  if (b) {
    configure_board(r, *b);
    return;
  }
  switch (r.type) {
    case IO_TYPE_BOARD_PRESENCE: case IO_TYPE_DIP_SWITCH: case IO_TYPE_LED: mark(r, false); return;
    case IO_TYPE_RMOD_PORT:
      if (rmod_configure_port(r)) mark(r, false);
      return;
    case IO_TYPE_HMI_LINK:
      if (g_slot.hmi_configured || !hmi_link_configure()) return;
      g_slot.hmi_configured = true;
      mark(r, false);
      return;
    case IO_TYPE_SCHEDULER:
      if (g_slot.sched_configured) return;
      sched_load_file();
      // Only now may the evaluator read the channels the load wrote.
      sched_set_configured(true);
      sched_set_key(&sched_server, io_param(r, 0));
      sched_enable_server(&sched_server);
      g_slot.sched_configured = true;
      mark(r, false);
      return;
    case IO_TYPE_SCALING_BANK0: slot_io_set_scaling(r, db); mark(r, false); return;
    case IO_TYPE_SCALING_BANK1: case IO_TYPE_SCALING_BANK2: slot_io_set_scaling(r, db); return;
    case IO_TYPE_PAIR_SERIAL_LINK: {
      // The mirrored serial ports: 16 pairs (COM number, silence time-out in seconds).
      uint32_t n = r.param_count * 4 < 32 ? r.param_count * 4 : 32;
      if (Q7Red_ConfigureMirrors(io_param_bytes(r, 0, n), n)) {
        mark(r, false);
        return;
      }
      slot_report("Please must set the PAC's rotary switch to 7(Main) or 9(Backup) when using "
                  "the 'i_redundancy_rs485' !");
      Q7DB_PushError(db, Q7E_REDUNDANT_ROLE, 0, 0);
      return;
    }
    default: break;
  }
  if (r.type >= IO_TYPE_PING_FIRST && r.type <= IO_TYPE_PING_LAST) {
    if (configure_pings(r)) mark(r, false);
  } else if (sbus_is_module_type(r.type)) {
    g_slot.used[r.device] = uint8_t(sbus_configure(r, db) ? 1 : 0);
  }
}

}  // namespace

void slot_io_configure(const uint8_t* chain_bytes, Q7Database* db, uint8_t* area) {
  const bool first = drv_first_cycle != 0;
  if (!first && !g_slot.came_back_any) return;
  g_slot.db = db;
  g_slot.area = area;
  if (first) {
    reset_run();
    g_slot.slot_count = pac_GetSlotCount();
    std::memset(g_slot.expected_id, 0, sizeof g_slot.expected_id);
    std::memset(g_slot.misses, 0, sizeof g_slot.misses);
  }
  IoChain chain = io_chain_of(chain_bytes, db);
  uint32_t offset = 0, number = 0;
  IoDeviceRecord r;
  for (;;) {
    IoNext next = io_next_record(chain, &offset, &number, &r);
    if (next == IO_END) break;
    if (next == IO_BROKEN) {
      if (first)
        slot_report("I/O configuration: record %u (%u bytes at byte %u) does not fit the "
                    "configuration; it and the records behind it are not used",
                    unsigned(r.number), unsigned(r.size), unsigned(r.offset));
      break;
    }
    if (r.kind != IO_KIND_DEVICE) continue;
    const BoardType* b = slot_board_type(r.type);
    if (!first && !(b && r.device < SLOT_COUNT && g_slot.came_back[r.device])) continue;
    if (!record_usable(db, r, b, first)) continue;
    configure_record(db, r, b);
  }
  if (!first) return;
  for (int d = 0; d < SLOT_DEVICES; ++d)
    if (g_slot.used[d] != 1) g_slot.board_type[d] = 0;
  g_slot.board_types_known = true;
  if (g_slot.hmi_configured) {
    UserShare_Set_Long(FLEET_REG_HMI_START, 0);
    hmi_start_program(HMI_PROGRAM);
  }
}

void slot_io_set_scaling(const IoDeviceRecord& r, Q7Database* db) {
  int bank = r.type - IO_TYPE_SCALING_BANK0;
  if (bank < 0 || bank > 2) return;
  ScaleTable& t = g_slot.scale;
  for (int k = 0; k < 10; ++k) {
    float x1 = io_param_real(r, 4u * k), x2 = io_param_real(r, 4u * k + 1);
    float y1 = io_param_real(r, 4u * k + 2), y2 = io_param_real(r, 4u * k + 3);
    // Equal inputs would divide by zero: such a channel stays disabled.
    bool on = x1 < x2 && y1 != y2 && std::isfinite(x1) && std::isfinite(x2) &&
              std::isfinite(y1) && std::isfinite(y2);
    int ch = bank * 10 + k;
    if (on) {
      t.low_in[ch] = x1;
      t.high_in[ch] = x2;
      t.out_low[ch] = y1;
      t.out_high[ch] = y2;
      t.slope[ch] = (y2 - y1) / (x2 - x1);
      t.intercept[ch] = (y1 * x2 - y2 * x1) / (x2 - x1);
    }
    t.enabled[ch] = on ? 1 : 0;
    if (uint32_t(k) < r.count) {
      bool locked = false;
      uint8_t* v = slot_bool_channel(db, r, uint32_t(k), &locked);
      if (v && !locked) *v = on ? 1 : 0;  // a locked variable keeps its value
    }
  }
}

float slot_io_scale(int ch, float value) {
  const ScaleTable& t = g_slot.scale;
  if (ch < 1 || ch >= SCALE_CHANNELS || !t.enabled[ch]) return value;
  if (value < t.low_in[ch]) return t.out_low[ch];
  if (value > t.high_in[ch]) return t.out_high[ch];
  return t.slope[ch] * value + t.intercept[ch];
}

int slot_io_scale_enabled(int ch) {
  return ch >= 1 && ch < SCALE_CHANNELS && g_slot.scale.enabled[ch] ? 1 : 0;
}

float slot_io_unscale(int ch, float value) {
  if (!slot_io_scale_enabled(ch)) return value;
  const ScaleTable& t = g_slot.scale;
  // A slope that underflowed to 0 gives an infinity, which the limits take in; a NaN (from
  // such a slope, or from the value) gives the low input.
  float in = (value - t.intercept[ch]) / t.slope[ch];
  if (!(in >= t.low_in[ch])) return t.low_in[ch];
  if (in > t.high_in[ch]) return t.high_in[ch];
  return in;
}

// Slot I/O driver: the kernel's entries, the board type table, the restart check and the
// helpers the exchange and the configuration share.
#include "platform/io/slot_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "core/os/drv_sys.h"
#include "core/vm/q7_database.h"
#include "platform/hmi_link.h"
#include "platform/hmi_str.h"
#include "platform/io/counter_boards.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/slot_state.h"
#include "platform/ping.h"
#include "platform/report.h"
#include "platform/sched.h"
#include "platform/usrlib.h"

SlotState g_slot;

namespace {

constexpr BoardType kBoards[] = {
    {0x6143, 44, BoardKind::DigitalIn, 32, 0},
    {0x6231, 98, BoardKind::DigitalIn, 16, 0},
    {0x6125, 23, BoardKind::DigitalIn, 16, 0},
    {0x6216, 24, BoardKind::DigitalIn, 16, 0},
    {0x6314D, 46, BoardKind::DigitalIn, 16, 0},
    {0x6439, 18, BoardKind::DigitalIn, 8, 0},
    {0x6541, 19, BoardKind::DigitalIn, 8, 0},
    {0x6345D, 21, BoardKind::DigitalIn, 8, 0},
    {0x6592D, 22, BoardKind::DigitalIn, 8, 0},
    {0x6152D, 29, BoardKind::DigitalIn, 8, 0},
    {0x6654D, 30, BoardKind::DigitalInMasked, 16, 0},
    {0x6526, 47, BoardKind::DigitalOut, 32, 0},
    {0x6251, 45, BoardKind::DigitalOut, 16, 0},
    {0x6163, 28, BoardKind::DigitalOut, 16, 0},
    {0x6329, 20, BoardKind::DigitalOut, 16, 0},
    {0x6635, 16, BoardKind::DigitalOut, 8, 0},
    {0x6965, 25, BoardKind::DigitalOut, 8, 0},
    {0x6325, 17, BoardKind::DigitalOut, 8, 0},
    {0x6634, 31, BoardKind::DigitalOut, 8, 0},
    // Output halves of the combined boards: exchanged once their first half is configured.
    {0x6314E, 0, BoardKind::DigitalOut, 16, 0x6314D},
    {0x6654E, 0, BoardKind::DigitalOut, 16, 0x6654D},
    {0x6345E, 0, BoardKind::DigitalOut, 8, 0x6345D},
    {0x6592E, 0, BoardKind::DigitalOut, 8, 0x6592D},
    {0x6152E, 0, BoardKind::DigitalOut, 8, 0x6152D},
    {0x636208, 3, BoardKind::AnalogIn, 8, 0},
    {0x636216, 3, BoardKind::AnalogIn, 16, 0},
    {0x6395, 5, BoardKind::AnalogOut, 4, 0},
    {0x6549, 100, BoardKind::Pwm, 8, 0},
    {0x6183, 50, BoardKind::Counter3, 3, 0},
    {0x6361C, 113, BoardKind::Counter8Freq, 8, 0},
    {0x6361F4, 113, BoardKind::Counter8, 0, 0},
    {0x6361F8, 113, BoardKind::Counter8, 0, 0},
};

void clear_images() {
  std::memset(g_slot.out_image, 0, sizeof g_slot.out_image);
  std::memset(g_slot.ao_image, 0, sizeof g_slot.ao_image);
}

}  // namespace

const BoardType* slot_board_type(int32_t type) {
  for (const BoardType& b : kBoards)
    if (b.type == type) return &b;
  return nullptr;
}

void slot_report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  platform_vreport(format, args);
  va_end(args);
}

namespace {

uint8_t* channel(Q7Database* db, int type, const IoDeviceRecord& r, uint32_t i, bool* locked) {
  int lock = 0;
  uint32_t index = uint32_t(r.first) + i;
  void* p = index <= 0xFFFF ? Q7DB_GetVarPtrAndLock(db, type, index, &lock, nullptr) : nullptr;
  *locked = lock != 0;
  return static_cast<uint8_t*>(p);
}

}  // namespace

uint8_t* slot_bool_channel(Q7Database* db, const IoDeviceRecord& r, uint32_t i, bool* locked) {
  return channel(db, Q7T_BOOL, r, i, locked);
}

uint8_t* slot_dword_channel(Q7Database* db, const IoDeviceRecord& r, uint32_t i, bool* locked) {
  return channel(db, Q7T_DINT, r, i, locked);
}

uint32_t* slot_block(int slot) {
  if (!g_slot.area || slot < 0 || slot >= SLOT_COUNT) return nullptr;
  return reinterpret_cast<uint32_t*>(g_slot.area + 32 + slot * SLOT_IO_BLOCK_WORDS * 4);
}

void slot_set_area_type(int slot, int32_t type) {
  if (g_slot.area && slot >= 0 && slot < SLOT_COUNT) std::memcpy(g_slot.area + 4 * slot, &type, 4);
}

int32_t slot_area_type(int slot) {
  int32_t type = 0;
  if (g_slot.area && slot >= 0 && slot < SLOT_COUNT) std::memcpy(&type, g_slot.area + 4 * slot, 4);
  return type;
}

// ---- kernel entries -----------------------------------------------------------------------

uint32_t slot_io_get_size() { return SLOT_IO_AREA_SIZE; }

int slot_io_open(const uint8_t*, Q7Database* db, uint8_t* area) {
  std::memset(g_slot.used, 0, sizeof g_slot.used);
  g_slot.db = db;
  g_slot.area = area;
  if (area) std::memset(area, 0, 32);
  clear_images();
  std::memset(g_slot.in_image, 0, sizeof g_slot.in_image);
  return 0;
}

// A required record's type must be the one configured for its device in the last run of this
// process. A process that has not configured yet knows the board types from the area of the
// saved state (the slot type words), so a hot restart after a power cycle finds its boards;
// devices that are not boards have nothing to mismatch then. An output half is checked
// through its first half, whose type its device holds.
int slot_io_check_restart(const uint8_t* chain_bytes, Q7Database* db, uint8_t* area) {
  IoChain chain = io_chain_of(chain_bytes, db);
  uint32_t offset = 0, number = 0;
  IoDeviceRecord r;
  while (io_next_record(chain, &offset, &number, &r) == IO_RECORD) {
    if (r.size < IO_RECORD_HEAD || r.kind != IO_KIND_DEVICE || r.optional != 0) continue;
    const BoardType* board = slot_board_type(r.type);
    int32_t type = board && board->first_half ? board->first_half : r.type;
    int32_t known;
    if (g_slot.board_types_known) {
      known = r.device < SLOT_DEVICES ? g_slot.board_type[r.device] : 0;
    } else if (board && r.device < SLOT_COUNT && area) {
      std::memcpy(&known, area + 4 * r.device, 4);
    } else {
      continue;
    }
    // A further part of a slot serial-bus module is checked through its module's main code.
    if (known == type || (known != 0 && sbus_same_module(r.type, known))) continue;
    slot_report("Can not Hot-restart ! (board mismatch in the slot No. %d)", int(r.device));
    int code = r.device >= 10 ? Q7E_BOARD_MISMATCH_HIGH : Q7E_BOARD_MISMATCH + r.device;
    Q7DB_PushError(db, uint16_t(code), 0, 0);
    return 1;
  }
  return 0;
}

int slot_io_restart(const uint8_t*, Q7Database* db, uint8_t* area) {
  g_slot.db = db;
  g_slot.area = area;
  clear_images();
  drv_relink_cycle = 1;
  rmod_relink();
  return 0;
}

int slot_io_settle(const uint8_t*, Q7Database* db, uint8_t* area) {
  g_slot.db = db;
  g_slot.area = area;
  slot_cnt_catch_up_all();
  return 0;
}

int slot_io_close(const uint8_t*, Q7Database*, uint8_t*) {
  sbus_close_all();
  rmod_close_tables();
  std::memset(g_slot.used, 0, sizeof g_slot.used);
  ping_stop_all();
  g_slot.ping_count = 0;
  // Waits for an evaluator pass in progress: none runs on this run's variables after it.
  sched_set_configured(false);
  if (g_slot.sched_configured) sched_stop_server(&sched_server);
  if (g_slot.hmi_configured) hmi_link_close();
  g_slot.sched_configured = false;
  g_slot.hmi_configured = false;
  pubstr_clear();
  usrlib_project_end();
  // The database goes with the stop: nothing may reach its area any more.
  g_slot.db = nullptr;
  g_slot.area = nullptr;
  return 0;
}

// ---- for the slot serial bus --------------------------------------------------------------

uint32_t* slot_get_area_block(int slot) { return slot_block(slot); }

int slot_area_is_free(int slot) { return slot_area_type(slot) == 0 ? 1 : 0; }

void slot_set_board_type(int slot, int optional, int32_t type) {
  if (optional != 0 || slot < 0 || slot >= SLOT_COUNT) return;
  g_slot.board_type[slot] = type;
  slot_set_area_type(slot, type);
}

void slot_mark_module(int slot) {
  if (slot >= 0 && slot < SLOT_COUNT) g_slot.expected_id[slot] = SLOT_ID_MODULE;
}

int slot_do_changed(const IoDeviceRecord& r, Q7Database* db) {
  if (r.device >= SLOT_COUNT) return 0;
  int changed = 0;
  for (uint32_t i = 0; i < r.count && i < 32; ++i) {
    bool locked = false;
    const uint8_t* v = slot_bool_channel(db, r, i, &locked);
    uint8_t bit = v && *v ? 1 : 0;
    if (g_slot.out_image[r.device][i] != bit) {
      g_slot.out_image[r.device][i] = bit;
      changed = 1;
    }
  }
  return changed;
}

int slot_ao_changed(const IoDeviceRecord& r, Q7Database* db, int ch) {
  if (r.device >= SLOT_COUNT || ch < 0 || ch >= 8) return 0;
  bool locked = false;
  const uint8_t* v = slot_dword_channel(db, r, uint32_t(ch), &locked);
  uint32_t bits = 0;
  if (v) std::memcpy(&bits, v, 4);
  if (g_slot.ao_image[r.device][ch] == bits) return 0;
  g_slot.ao_image[r.device][ch] = bits;
  return 1;
}

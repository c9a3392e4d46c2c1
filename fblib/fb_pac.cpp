// Controller functions: battery state, reboot, serial number, EEPROM cells, clock set and
// get, system load.
#include <cmath>
#include <cstring>

#include "core/os/drv_sys.h"
#include "core/os/q7_clock.h"
#include "fblib/fb_args.h"
#include "fblib/fb_handlers.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/pac_prim.h"
#include "platform/sysload.h"

namespace {

constexpr int kEepromArea = 1;

bool is_64(int type) { return type == Q7T_LINT || type == Q7T_LREAL || type == Q7T_ULINT; }

// Byte address and width of EEPROM cell `cell` for `type`; false when refused.
bool eep_cell(int type, int32_t cell, uint32_t* address, uint32_t* width) {
  if (type < Q7T_BOOL || type > Q7T_ULINT || (type >= Q7T_STRING && type < Q7T_SINT)) return false;
  if (is_64(type) ? (cell < 1001 || cell > 1200) : (cell < 1 || cell > 1200)) return false;
  if (cell <= 1000) {
    *address = uint32_t(cell - 1) * 4;
    *width = 4;
  } else {
    *address = uint32_t(cell - 501) * 8;
    *width = 8;
  }
  return true;
}

// One EEPROM call: OK cleared, the cell and the value variable checked.
struct EepCall {
  int type;
  uint32_t ok, address, width, size;
  uint8_t* value;
};

bool eep_begin(Q7Database* db, const uint16_t* args, EepCall* c) {
  c->type = fb::word(args, 0);
  c->ok = fb::word(args, 3);
  fb::set_bool(db, c->ok, false);
  if (!eep_cell(c->type, fb::get_dint(db, fb::word(args, 1)), &c->address, &c->width)) return false;
  c->value = fb::numeric(db, c->type, fb::word(args, 2), &c->size);
  return c->value != nullptr;
}

void eep_done(Q7Database* db, const EepCall& c) {
  drv_refresh_watchdog();
  fb::set_bool(db, c.ok, true);
}

}  // namespace

namespace fbh {

FB_HANDLER(pac_battery) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int32_t battery = fb::get_dint(db, fb::word(args, 0));
  bool ok = (battery == 1 && drv_battery1.load() == 99) || (battery == 2 && drv_battery2.load() == 99);
  fb::set_bool(db, fb::word(args, 1), ok);
  return 0;
}

FB_HANDLER(pac_reboot) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  fb::set_bool(db, fb::word(args, 0), true);
  // The simulated controller's restart ends the driver process; the host keeps running.
  drv_report_error("PAC_REBOOT: the application restarts the controller");
  pac_Reboot();
}

FB_HANDLER(pac_sn) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  uint8_t serial[8] = {};
  drv_get_serial_number(serial);
  for (int k = 0; k < 8; ++k) fb::set_dint(db, fb::word(args, k), serial[k]);
  return 0;
}

// EEP_READ and EEP_WRITE (TYPE literal, ADDRESS, VALUE, OK).
FB_HANDLER(eep_read) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  EepCall c;
  if (!eep_begin(db, args, &c)) return 0;
  uint8_t cell[8] = {};
  pac_ReadMemory(c.address, cell, c.width, kEepromArea);
  if (c.type == Q7T_REAL || c.type == Q7T_LREAL) {
    float f;
    double d;
    std::memcpy(&f, cell, 4);
    std::memcpy(&d, cell, 8);
    if (c.type == Q7T_REAL ? std::isnan(f) : std::isnan(d)) {
      std::memset(c.value, 0, c.size);
      return 0;
    }
  }
  std::memcpy(c.value, cell, c.size);  // little-endian: the low bytes of the cell
  eep_done(db, c);
  return 0;
}

FB_HANDLER(eep_write) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  EepCall c;
  if (!eep_begin(db, args, &c)) return 0;
  uint8_t cell[8] = {};  // narrower values zero-extended, a 32-bit one with a zero upper half
  std::memcpy(cell, c.value, c.size);
  pac_EnableEEPROM(1);
  pac_WriteMemory(c.address, cell, c.width, kEepromArea);
  // Writing is enabled only for the write, so that nothing else reaches the cells by mistake.
  pac_EnableEEPROM(0);
  // While the EEPROM's file cannot take writes (a full disk), a crash of the machine would
  // lose this one: the block says so instead of answering TRUE.
  if (!host_pac_memory_kept(kEepromArea)) {
    drv_refresh_watchdog();
    return 0;
  }
  eep_done(db, c);
  return 0;
}

// TIME_SET (EN, YEAR, MONTH, DAY, HOUR, MINUTE, SECOND); instance data: the previous EN.
FB_HANDLER(time_set) {
  auto* previous = static_cast<uint8_t*>(instance_data);
  switch (command) {
    case Q7FB_INSTANCE_SIZE: return 1;
    case Q7FB_CHECK_ARGS: return 1;
    case Q7FB_INSTANCE_INIT:
    case Q7FB_INSTANCE_EXIT:
      if (previous) *previous = 0;
      return 0;
    case Q7FB_RUN: break;
    default: return 0;
  }
  if (!previous) return 0;
  bool en = fb::get_bool(db, fb::word(args, 0));
  if (en && *previous == 0) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    WORD* fields[6] = {&t.wYear, &t.wMonth, &t.wDay, &t.wHour, &t.wMinute, &t.wSecond};
    bool fits = true;
    for (int k = 0; k < 6; ++k) {
      int32_t v = fb::get_dint(db, fb::word(args, 1 + k));
      if (v < 0 || v > 0xFFFF) fits = false;  // would wrap into another valid value
      *fields[k] = WORD(v);
    }
    if (fits) SetLocalTime(&t);  // a time the clock refuses leaves it as it was
  }
  *previous = en ? 1 : 0;
  return 0;
}

// TIME_GET (YEAR, MONTH, DAY, DAY_OF_WEEK, HOUR, MINUTE, SECOND).
FB_HANDLER(time_get) {
  switch (command) {
    case Q7FB_INSTANCE_SIZE: return 4;
    case Q7FB_CHECK_ARGS: return 1;
    case Q7FB_RUN: break;
    default: return 0;
  }
  ClockSnapshot s = Q7Os_ReadClock();
  const uint16_t fields[7] = {s.year, s.month, s.day, s.weekday, s.hour, s.minute, s.second};
  for (int k = 0; k < 7; ++k) fb::set_dint(db, fb::word(args, k), fields[k]);
  return 0;
}

// GETSYSUSAGE (SELECT, VALUE).
FB_HANDLER(getsysusage) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  int32_t select = fb::get_dint(db, fb::word(args, 0));
  int32_t value = select == 0 ? drv_get_cpu_load() : select == 1 ? drv_get_mem_load() : 0;
  fb::set_dint(db, fb::word(args, 1), value);
  return 0;
}

}  // namespace fbh

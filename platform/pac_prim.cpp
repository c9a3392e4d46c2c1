// Slot I/O bases, digital registers, watchdog, serial number and battery flags over the
// controller SDK.
#include "platform/pac_prim.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/pac_sdk.h"

// Reads and writes board registers through a table of slot base addresses, and wraps the SDK's
// watchdog, serial number and status port. slot_init_offsets has to run before any register
// access, because until then every base is 0. Wider values are put together from, or split into,
// single-byte registers, lowest byte first.
int32_t SlotBaseTable[8];
std::atomic<int16_t> drv_battery1{99};
std::atomic<int16_t> drv_battery2{99};

namespace {

constexpr int32_t kStatusPort = 0x901C;
constexpr int kWatchdog = 1;

// Registers lie two addresses apart, so register 3 is at base + 6. The mask keeps the index inside
// the table: slot 8 would reach slot 0.
uint8_t reg_in(int slot, int reg) { return _pac_inp(SlotBaseTable[slot & 7] + 2 * reg); }

void reg_out(int slot, int reg, uint32_t value) {
  _pac_outp(SlotBaseTable[slot & 7] + 2 * reg, uint8_t(value & 0xFF));
}

}  // namespace

void slot_init_offsets() {
  for (int slot = 0; slot < 8; ++slot) SlotBaseTable[slot] = _pac_get_slot_offset(uint8_t(slot));
}

int32_t slot_get_base(int slot) { return SlotBaseTable[slot & 7]; }

// A raw byte of 0xFE reads as 0x01; the mask drops the upper bits that the complement sets.
uint32_t slot_read_di8(int slot) { return ~uint32_t(reg_in(slot, 1)) & 0xFFu; }

uint32_t slot_read_di16(int slot) {
  uint32_t raw = uint32_t(reg_in(slot, 1)) | uint32_t(reg_in(slot, 2)) << 8;
  return ~raw & 0xFFFFu;
}

uint32_t slot_read_di32(int slot) {
  uint32_t raw = uint32_t(reg_in(slot, 1)) | uint32_t(reg_in(slot, 2)) << 8 |
                 uint32_t(reg_in(slot, 3)) << 16 | uint32_t(reg_in(slot, 4)) << 24;
  return ~raw;
}

// Outputs are written as given, without the inversion that inputs get.
void slot_write_do8(int slot, uint32_t value) { reg_out(slot, 0, value); }

void slot_write_do16(int slot, uint32_t value) {
  reg_out(slot, 0, value);
  reg_out(slot, 1, value >> 8);
}

void slot_write_do32(int slot, uint32_t value) {
  reg_out(slot, 0, value);
  reg_out(slot, 1, value >> 8);
  reg_out(slot, 2, value >> 16);
  reg_out(slot, 3, value >> 24);
}

// Writes the registers that carry bits 16-31 in slot_write_do32 and leaves 0 and 1 alone.
void slot_write_reg2_16(int slot, uint32_t value) {
  reg_out(slot, 2, value);
  reg_out(slot, 3, value >> 8);
}

// Concurrent first callers wait until the single read is done, then all copy the same bytes.
int drv_get_serial_number(uint8_t out[8]) {
  static std::once_flag once;
  static uint8_t cached[8];
  std::call_once(once, [] {
    char text[32] = {};
    pac_GetSerialNumber(text);
    text[17] = '\0';
    unsigned v[8] = {};
    // Digits that do not parse leave their bytes 0.
    sscanf(text, "%02X%02X%02X%02X%02X%02X%02X%02X", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
           &v[6], &v[7]);
    for (int i = 0; i < 8; ++i) cached[i] = uint8_t(v[i]);
  });
  memcpy(out, cached, 8);
  return 0;
}

void drv_enable_watchdog(uint32_t timeout) { pac_EnableWatchDog(kWatchdog, timeout); }

void drv_refresh_watchdog() { pac_RefreshWatchDog(kWatchdog); }

void drv_disable_watchdog() { pac_DisableWatchDog(kWatchdog); }

// Takes bit 1 of one port read and bit 2 of a second: if both return 0x04, flag1 is 99 and flag2
// is 0.
void drv_read_battery_flags(std::atomic<int16_t>* flag1, std::atomic<int16_t>* flag2) {
  uint8_t first = _pac_inp(kStatusPort);
  uint8_t second = _pac_inp(kStatusPort);
  *flag1 = (first & 2) ? 0 : 99;
  *flag2 = (second & 4) ? 0 : 99;
}

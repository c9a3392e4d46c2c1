// The thin layer over the controller SDK: slot I/O bases, digital board registers, the
// hardware watchdog, the serial number and the battery flags.
#pragma once

#include <atomic>
#include <cstdint>

// I/O base of each backplane slot 0..7, filled once at start-up.
extern int32_t SlotBaseTable[8];

// Battery flags: 99 while the battery is good, 0 when it is low. Written by the monitor
// thread, read by the cycle thread.
extern std::atomic<int16_t> drv_battery1;
extern std::atomic<int16_t> drv_battery2;

void slot_init_offsets();
int32_t slot_get_base(int slot);  // slot 0..7; the callers check it against the slot count

// Inputs are active low: a read returns the complement of the registers.
uint32_t slot_read_di8(int slot);
uint32_t slot_read_di16(int slot);
uint32_t slot_read_di32(int slot);
void slot_write_do8(int slot, uint32_t value);
void slot_write_do16(int slot, uint32_t value);
void slot_write_do32(int slot, uint32_t value);
void slot_write_reg2_16(int slot, uint32_t value);

// Copies the eight serial-number bytes (read from the controller once) into out; returns 0.
int drv_get_serial_number(uint8_t out[8]);

void drv_enable_watchdog(uint32_t timeout);
void drv_refresh_watchdog();
void drv_disable_watchdog();

// Reads both battery flags from the controller's status port.
void drv_read_battery_flags(std::atomic<int16_t>* flag1, std::atomic<int16_t>* flag2);

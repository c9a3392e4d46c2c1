// The controller SDK over a simulated controller. Its settings come from
// ROOT/System_Disk/Trelvane/controller.txt (keys in docs/root.md); slot I/O and the slot
// selection reach the hardware installed behind the SDK (host/pac_hardware.h); retain memory
// (area 0) and EEPROM (area 1) are RAM images that outlive the process, kept durable in
// checked files below ROOT (host/pac_memory.h), so that they survive a restart and a power
// cut.
#pragma once

#include <cstddef>
#include <cstdint>

// I/O address map of the simulated controller: slot n has its base at
// PAC_SLOT_BASE + n * PAC_SLOT_SPAN; register r of its board is at base + 2 * r.
constexpr int32_t PAC_SLOT_BASE = 0x1000;
constexpr int32_t PAC_SLOT_SPAN = 0x200;
constexpr int32_t PAC_STATUS_PORT = 0x901C;  // bit 1: battery 1 low, bit 2: battery 2 low
constexpr int PAC_MAX_SLOTS = 8;
constexpr uint32_t PAC_RETAIN_SIZE = 64 * 1024;  // area 0
constexpr uint32_t PAC_EEPROM_SIZE = 64 * 1024;  // area 1
// Exit code of the process after pac_Reboot (the service that restarts the driver can
// tell a reboot from an orderly end, 0).
constexpr int PAC_REBOOT_EXIT_CODE = 3;

int32_t _pac_get_slot_offset(uint8_t slot);
uint8_t _pac_inp(int32_t address);
void _pac_outp(int32_t address, uint8_t value);
void pac_ChangeSlot(uint8_t slot);
// Time-out in milliseconds.
void pac_EnableWatchDog(int watchdog, uint32_t timeout);
void pac_RefreshWatchDog(int watchdog);
void pac_DisableWatchDog(int watchdog);
int pac_GetRotaryID();
int pac_GetSlotCount();
uint32_t pac_GetDIPSwitch();
void pac_EnableLED(int on);
// The serial number as hexadecimal text (16 digits), NUL-terminated, into 32 bytes.
void pac_GetSerialNumber(char* buffer);
// Bytes outside the area read 0 and are not written.
void pac_ReadMemory(uint32_t address, void* buffer, uint32_t length, int area);
void pac_WriteMemory(uint32_t address, const void* buffer, uint32_t length, int area);
// Area 1 accepts writes only after pac_EnableEEPROM(1).
void pac_EnableEEPROM(int on);
// Saves the memory areas and ends the process with PAC_REBOOT_EXIT_CODE.
[[noreturn]] void pac_Reboot();
int pac_SDExists();

// The slot that pac_ChangeSlot last selected (-1 before). What the slots hold is the
// hardware's behind the SDK (host/pac_hardware.h).
int host_pac_selected_slot();

// ---- settings and simulation state ------------------------------------------------------

// (Re)reads controller.txt; a missing or malformed file gives a message on stderr and the
// defaults for what it could not read. Called on first use of any SDK function.
void host_pac_load();
// Loads settings from a text instead of the file (tests). Returns the number of lines that
// were refused.
int host_pac_load_text(const char* text);
// Watchdog: an enabled watchdog that is not refreshed within its time-out expires (a thread
// watches the deadline): the message on stderr, then pac_Reboot (exit code 3).
// host_pac_watchdog_reboots(false) makes an expiry only counted and reported (tests).
void host_pac_watchdog_reboots(bool reboot);
// True once an expiry was seen; the count of expiries so far.
bool host_pac_watchdog_expired();
uint32_t host_pac_watchdog_expiries();
int host_pac_led();
// The Linux network interface that plays adapter "LAN1" (lan 1) or "LAN2" (lan 2), from
// the keys lan1 and lan2; "" when not set (the adapter list then takes the first and
// second interface that is not the loopback).
void host_pac_lan_interface(int lan, char* buffer, size_t size);
// TCP port of the HMI link (controller.txt hmi_port; 5555 by default), so that tests can
// move it off the fixed port.
int host_pac_hmi_port();
// TCP port of the schedule service (controller.txt sched_port; 49495 by default).
int host_pac_sched_port();
// Makes the memory areas durable in their files now and returns once they are (their writer
// threads otherwise do it within about 50 ms of a write while the disk keeps up); an area with
// a batch open keeps its last committed state. -1 when a file could not take it. Called before
// a reboot and at the driver's end.
int host_pac_flush();
// Opens the retain memory area, and the EEPROM's when it has a file, now: the driver at its
// start, so that no cycle waits for their files.
void host_pac_memory_open();
// Writes to the area between begin and end reach its file together, as one change that a
// power cut either keeps whole or loses whole (batches nest; the last end writes).
void host_pac_memory_begin(int area);
void host_pac_memory_end(int area);
// True when the area's file was found damaged at its load (kept aside; the area started
// empty).
bool host_pac_memory_damaged(int area);
// False once the area's file failed to take its writer's last write (a full disk), until one
// succeeds (host_memory_kept): battery memory still holds every write, but a crash of the
// machine would lose what the file lacks.
bool host_pac_memory_kept(int area);
// Blocks of 512 bytes that writes changed in the area since its load (tests).
uint64_t host_pac_memory_blocks_written(int area);
// Tests: the areas are let go as a killed process leaves them (nothing more reaches their
// files; their RAM images stay), and opened anew on their next use.
void host_pac_memory_drop();
// Tests: while held, nothing is written to the areas' files nor to the boards' state files (a
// disk that does not answer).
void host_pac_memory_hold_disk(bool hold);
// Tests: the next n writes to the areas' files succeed and every further one fails; -1 lifts
// it.
void host_pac_memory_fail_disk_after(int64_t n);
// Tests: the host path of the area's RAM image (the memory that outlives the process); false
// when it has none.
bool host_pac_memory_ram_path(int area, char* buffer, size_t size);

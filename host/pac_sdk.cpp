// STAND-IN (being filled in): the simulated controller answers defaults.
#include "host/pac_sdk.h"

#include <cstdlib>
#include <cstring>

int32_t _pac_get_slot_offset(uint8_t slot) { return PAC_SLOT_BASE + int32_t(slot & 7) * PAC_SLOT_SPAN; }
uint8_t _pac_inp(int32_t) { return 0xFF; }
void _pac_outp(int32_t, uint8_t) {}
void pac_ChangeSlot(uint8_t) {}
void pac_EnableWatchDog(int, uint32_t) {}
void pac_RefreshWatchDog(int) {}
void pac_DisableWatchDog(int) {}
int pac_GetRotaryID() { return 0; }
int pac_GetSlotCount() { return 0; }
uint32_t pac_GetDIPSwitch() { return 0; }
void pac_EnableLED(int) {}
void pac_GetSerialNumber(char* buffer) { if (buffer) strcpy(buffer, "0000000000000000"); }
void pac_ReadMemory(uint32_t, void* buffer, uint32_t length, int) { if (buffer) memset(buffer, 0, length); }
void pac_WriteMemory(uint32_t, const void*, uint32_t, int) {}
void pac_EnableEEPROM(int) {}
void pac_Reboot() { exit(PAC_REBOOT_EXIT_CODE); }
int pac_SDExists() { return 0; }
int host_board_attach(int, const HostBoardModel*) { return 0; }
int host_board_register(const HostBoardModel*) { return 0; }
const HostBoardModel* host_board_at(int) { return nullptr; }
int host_pac_selected_slot() { return -1; }
void host_pac_load() {}
int host_pac_load_text(const char*) { return 0; }
bool host_pac_watchdog_expired() { return false; }
uint32_t host_pac_watchdog_expiries() { return 0; }
int host_pac_led() { return 0; }
int host_pac_flush() { return 0; }

// STAND-IN (being filled in): shared registers in process memory.
#include "host/fleetmem.h"

#include <cstring>

namespace {
uint64_t g_cells[FLEET_REGISTERS];
template <typename T> void put(uint32_t a, T v) { if (a >= 1 && a < FLEET_REGISTERS) { uint64_t c = 0; memcpy(&c, &v, sizeof v); g_cells[a] = c; } }
template <typename T> void get(uint32_t a, T* v) { if (!v) return; uint64_t c = (a >= 1 && a < FLEET_REGISTERS) ? g_cells[a] : 0; memcpy(v, &c, sizeof *v); }
}  // namespace

void UserShare_Set_Coil(uint32_t a, uint8_t v) { put<uint8_t>(a, v ? 1 : 0); }
void UserShare_Get_Coil(uint32_t a, uint8_t* v) { get(a, v); }
void UserShare_Set_Char(uint32_t a, int8_t v) { put(a, v); }
void UserShare_Get_Char(uint32_t a, int8_t* v) { get(a, v); }
void UserShare_Set_UChar(uint32_t a, uint8_t v) { put(a, v); }
void UserShare_Get_UChar(uint32_t a, uint8_t* v) { get(a, v); }
void UserShare_Set_Short(uint32_t a, int16_t v) { put(a, v); }
void UserShare_Get_Short(uint32_t a, int16_t* v) { get(a, v); }
void UserShare_Set_UShort(uint32_t a, uint16_t v) { put(a, v); }
void UserShare_Get_UShort(uint32_t a, uint16_t* v) { get(a, v); }
void UserShare_Set_Long(uint32_t a, int32_t v) { put(a, v); }
void UserShare_Get_Long(uint32_t a, int32_t* v) { get(a, v); }
void UserShare_Set_ULong(uint32_t a, uint32_t v) { put(a, v); }
void UserShare_Get_ULong(uint32_t a, uint32_t* v) { get(a, v); }
void UserShare_Set_Float(uint32_t a, float v) { put(a, v); }
void UserShare_Get_Float(uint32_t a, float* v) { get(a, v); }
void UserShare_Set_Int64(uint32_t a, uint32_t lo, uint32_t hi) { put(a, uint64_t(hi) << 32 | lo); }
void UserShare_Get_Int64(uint32_t a, uint32_t* lo, uint32_t* hi) { uint64_t c = 0; get(a, &c); if (lo) *lo = uint32_t(c); if (hi) *hi = uint32_t(c >> 32); }
void UserShare_Set_UInt64(uint32_t a, uint32_t lo, uint32_t hi) { UserShare_Set_Int64(a, lo, hi); }
void UserShare_Get_UInt64(uint32_t a, uint32_t* lo, uint32_t* hi) { UserShare_Get_Int64(a, lo, hi); }
void UserShare_Set_Double(uint32_t a, uint32_t lo, uint32_t hi) { UserShare_Set_Int64(a, lo, hi); }
void UserShare_Get_Double(uint32_t a, uint32_t* lo, uint32_t* hi) { UserShare_Get_Int64(a, lo, hi); }
void UserSetReg_Str_Trelvane(uint32_t, const char*, uint32_t) {}
void UserGetReg_Str_Trelvane(uint32_t, char* buffer, uint32_t length) { if (buffer && length) buffer[0] = 0; }
uint8_t UserGetReg_Str_flag_for_Sirevo(uint32_t) { return 0; }
int host_fleet_open() { return 0; }
void host_fleet_close() {}
void host_fleet_set_hmi_text(uint32_t, const char*) {}
void host_fleet_get_runtime_text(uint32_t, char* buffer, uint32_t length) { if (buffer && length) buffer[0] = 0; }
void host_fleet_set_flag(uint32_t, uint8_t) {}

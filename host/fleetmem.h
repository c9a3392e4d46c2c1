// The shared registers between the runtime and the HMI program: typed values by register
// address and strings by string register number, kept in a memory-mapped file below ROOT
// ("\System_Disk\Trelvane\fleetmem.shm") so that another process can read and write them.
//
// File layout (all little-endian):
//   0   8 bytes  "TRVFLEET"
//   8   4 bytes  layout version (3)
//   12  4 bytes  FLEET_REGISTERS
//   16  4 bytes  FLEET_STRINGS
//   20  44 bytes zero
//   64  FLEET_REGISTERS cells of 8 bytes: cell a holds register a (cell 0 unused); a value
//       sits in the low bytes of its cell, the rest zero; one 64-bit atomic word per cell.
//   then FLEET_STRINGS + 1 string records of FLEET_STRING_RECORD bytes (record 0 unused):
//       0    2 bytes  sequence of the runtime's text (odd while the runtime writes it)
//       2    2 bytes  sequence of the HMI's text (odd while the HMI writes it)
//       4    1 byte   flag: written by the HMI; non-zero = do not exchange this pass
//       5    3 bytes  zero
//       8    4 bytes  stamp of the runtime's text
//       12   4 bytes  stamp of the HMI's text
//       16   4 bytes  stamp counter of the record
//       20   4 bytes  zero
//       24   256      the runtime's text (NUL-terminated)
//       280  256      the HMI's text (NUL-terminated)
//
// A register holds one text, the one written last: each side writes its own text (so the
// two processes need no common lock), and a writer, inside its odd sequence, takes the next
// value of the record's stamp counter (an atomic add: the value before the add, plus 1) as
// its text's stamp. A reader takes the text whose stamp is newer (the 32-bit difference
// read as signed); on equal stamps, the runtime's.
#pragma once

#include <cstdint>

constexpr uint32_t FLEET_REGISTERS = 8216;  // addresses 1..8215
constexpr uint32_t FLEET_STRINGS = 1024;    // string registers 1..1024
constexpr uint32_t FLEET_TEXT = 256;
constexpr uint32_t FLEET_HEADER = 64;
constexpr uint32_t FLEET_STRING_RECORD = 24 + 2 * FLEET_TEXT;
constexpr uint32_t FLEET_FILE_SIZE =
    FLEET_HEADER + FLEET_REGISTERS * 8 + (FLEET_STRINGS + 1) * FLEET_STRING_RECORD;

// The HMI run/quit pair: these two codes in registers 8203 and 8204 order the HMI program
// to end; 0 and 0 let it run. Every writer of the quit pair uses these two.
constexpr uint32_t FLEET_REG_HMI_RUN1 = 8203;
constexpr uint32_t FLEET_REG_HMI_RUN2 = 8204;
constexpr int16_t FLEET_QUIT_CODE_1 = 0x5155;  // "QU"
constexpr int16_t FLEET_QUIT_CODE_2 = 0x4954;  // "IT"
// The HMI start word, 0 when the HMI program is started or stopped.
constexpr uint32_t FLEET_REG_HMI_START = 8205;
// The alarm file's counts: records written, records the HMI has read, and non-zero while
// the HMI reads the file.
constexpr uint32_t FLEET_REG_ALARM_WRITTEN = 8207;
constexpr uint32_t FLEET_REG_ALARM_READ = 8208;
constexpr uint32_t FLEET_REG_ALARM_BUSY = 8209;

// Addresses outside 1..8215 and string registers outside 1..1024 are ignored (getters give
// 0 or an empty text). A 64-bit value goes as two 32-bit halves, low half first.
void UserShare_Set_Coil(uint32_t address, uint8_t value);  // stored as 0 or 1
void UserShare_Get_Coil(uint32_t address, uint8_t* value);
void UserShare_Set_Char(uint32_t address, int8_t value);
void UserShare_Get_Char(uint32_t address, int8_t* value);
void UserShare_Set_UChar(uint32_t address, uint8_t value);
void UserShare_Get_UChar(uint32_t address, uint8_t* value);
void UserShare_Set_Short(uint32_t address, int16_t value);
void UserShare_Get_Short(uint32_t address, int16_t* value);
void UserShare_Set_UShort(uint32_t address, uint16_t value);
void UserShare_Get_UShort(uint32_t address, uint16_t* value);
void UserShare_Set_Long(uint32_t address, int32_t value);
void UserShare_Get_Long(uint32_t address, int32_t* value);
void UserShare_Set_ULong(uint32_t address, uint32_t value);
void UserShare_Get_ULong(uint32_t address, uint32_t* value);
void UserShare_Set_Float(uint32_t address, float value);
void UserShare_Get_Float(uint32_t address, float* value);
void UserShare_Set_Int64(uint32_t address, uint32_t low, uint32_t high);
void UserShare_Get_Int64(uint32_t address, uint32_t* low, uint32_t* high);
void UserShare_Set_UInt64(uint32_t address, uint32_t low, uint32_t high);
void UserShare_Get_UInt64(uint32_t address, uint32_t* low, uint32_t* high);
void UserShare_Set_Double(uint32_t address, uint32_t low, uint32_t high);  // IEEE bits
void UserShare_Get_Double(uint32_t address, uint32_t* low, uint32_t* high);

// Publishes the runtime's text of a string register: at most `length` characters, cut at
// the first NUL and at 255.
void UserSetReg_Str_Trelvane(uint32_t reg, const char* chars, uint32_t length);
// Reads the register's text, as the HMI side holds it (the runtime's own text until the HMI
// writes a newer one), into buffer (length bytes including the NUL).
void UserGetReg_Str_Trelvane(uint32_t reg, char* buffer, uint32_t length);
// Non-zero: the register must not be exchanged in this pass.
uint8_t UserGetReg_Str_flag_for_Sirevo(uint32_t reg);

// ---- for the HMI side, tools and tests --------------------------------------------------

// Maps the file (creating it when missing or of the wrong size/mark); 0 on success. The
// functions above map it on first use; without ROOT they work on process memory.
int host_fleet_open();
void host_fleet_close();
// The HMI side of a string register: its text and the flag; the register's text as the HMI
// reads it (the newer of the two), and the runtime's own text alone.
void host_fleet_set_hmi_text(uint32_t reg, const char* text);
void host_fleet_get_text(uint32_t reg, char* buffer, uint32_t length);
void host_fleet_get_runtime_text(uint32_t reg, char* buffer, uint32_t length);
void host_fleet_set_flag(uint32_t reg, uint8_t flag);

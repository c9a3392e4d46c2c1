// The slot I/O driver's own state, shared by its exchange and its configuration, and the
// table of board type codes: the driver's internal header, its functions and the state
// defined in slot_io.cpp.
#pragma once

#include <cstdint>

#include "platform/io/io_records.h"

struct Q7Database;

constexpr int SLOT_COUNT = 8;
constexpr int SLOT_DEVICES = 256;
constexpr uint8_t SLOT_ID_NONE = 0;
constexpr uint8_t SLOT_ID_MODULE = 255;
constexpr int SCALE_CHANNELS = 30;

// Analog input board bookkeeping of one slot (the limits, averaging and marks are this
// driver's; the samples come from the board's scan).
struct SlotAnalogIn {
  uint8_t configured;
  uint8_t sixteen;  // 16-channel board
  uint8_t limit_on;
  float high, low;
  uint16_t samples;  // N, 1..500
  float sum[16];
  uint16_t count[16];
};

struct ScaleTable {
  float intercept[32], slope[32], high_in[32], low_in[32], out_high[32], out_low[32];
  uint8_t enabled[32];
};

struct SlotState {
  uint8_t used[SLOT_DEVICES];        // configured in this run and answering
  int32_t board_type[SLOT_DEVICES];  // configured type of each required device; kept at stop
  bool board_types_known;            // the table was filled by a configuration of this process
  uint8_t expected_id[SLOT_COUNT];
  uint8_t came_back[SLOT_COUNT];
  uint8_t came_back_any;
  uint8_t misses[SLOT_COUNT];
  uint8_t out_image[SLOT_COUNT][32];
  uint8_t in_image[SLOT_COUNT][32];
  uint32_t ao_image[SLOT_COUNT][8];  // REAL bits
  Q7Database* db;
  uint8_t* area;
  uint32_t last_check;
  bool check_cycle;
  SlotAnalogIn ai[SLOT_COUNT];
  ScaleTable scale;
  // Once-per-run services.
  bool hmi_configured;
  bool sched_configured;
  int ping_count;
  int slot_count;  // of the controller, read at each configuration
};

extern SlotState g_slot;

// What a board type code is: its id byte, its channels and how they are exchanged.
enum class BoardKind : uint8_t {
  None, DigitalIn, DigitalInMasked, DigitalOut, AnalogIn, AnalogOut, Pwm, Counter3,
  Counter8Freq, Counter8
};
struct BoardType {
  int32_t type;
  uint8_t id;        // id byte in register 0; 0 for a second half (no configuration)
  BoardKind kind;
  uint8_t channels;  // channels the board has
  int32_t first_half;  // for a second half: the first half's type code
};
// The board type of a type code; null for anything that is not a backplane board.
const BoardType* slot_board_type(int32_t type);

// Reports a text both as a driver error (event server) and on standard error.
void slot_report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Channel `i` of a record: the variable's address (null when it does not exist) and lock.
uint8_t* slot_bool_channel(Q7Database* db, const IoDeviceRecord& r, uint32_t i, bool* locked);
uint8_t* slot_dword_channel(Q7Database* db, const IoDeviceRecord& r, uint32_t i, bool* locked);

// The 32-word block of a slot in the area; null without an area.
uint32_t* slot_block(int slot);
// Writes the slot's type word in the area.
void slot_set_area_type(int slot, int32_t type);
int32_t slot_area_type(int slot);

// The 300-byte data area of a slot serial-bus module: what its command steps send and its
// reply parsers store, laid out per module class. Every class begins with the configuration
// triple that the "$AA2" step compares and the "%0000" step writes; the rest is a union of
// the classes' own fields. The exchange with the application's variables reads and writes
// these fields (sbus_io.cpp).
#pragma once

#include <cstdint>

constexpr int SBUS_DATA_SIZE = 300;

// Type code TT, baud code CC and data format FF as the module keeps them, and the unit flags.
struct SbusConfig {
  uint8_t type;    // TT: the range code of a single-range input or output module, else fixed
  uint8_t baud;    // CC: 0x0A (115200) is what the bus writes
  uint8_t format;  // FF
  uint8_t units;   // bit 0: temperatures in degrees Fahrenheit
};
constexpr uint8_t SBUS_UNIT_FAHRENHEIT = 0x01;

// Digital output, input and combined modules.
struct SbusDigital {
  uint32_t out;  // bit n: output n on
  uint32_t in;   // bit n: input n on
};

// The 4-channel output module (94395): its range is the configuration's type code.
struct SbusAo4 {
  float value[4];  // engineering units
  uint8_t next;    // channel written at the next turn, 0..3
  uint8_t change_mask;
};

// The 8-channel (and 4-channel ranged) output modules.
struct SbusAo8 {
  float value[8];
  uint8_t range[8];    // output range code per channel
  uint16_t opw_reads;  // open-wire reads since all channels were last marked
  uint8_t next;        // channel of the next write
  uint8_t range_next;  // channel of the next output-range set-up
  uint8_t opw_bits;    // bit n: channel n has an open wire
  uint8_t pending;     // bit n: channel n waits to be written
};

// The HART pass-through of the HART input module (94Q62), behind its analog values.
struct SbusHart {
  int8_t state;     // HART_STATE_* of platform/io/sbus/sbus_hart.h
  uint8_t channel;  // 0..7
  uint8_t frame[267];  // the request as queued, later the decoded answer (HartRequest layout)
  int16_t error;    // the module's error number while the state is HART_STATE_MODULE_ERROR
  uint32_t answer_timeout;  // ms
  uint32_t send_time;       // tick
};

// Analog input modules with one range for all channels (the configuration's type code).
struct SbusAi {
  int16_t raw[8];
  SbusHart hart;  // SBUS_KIND_94Q62 only
};

// Analog input modules with a range code per channel.
struct SbusAiRange {
  int16_t raw[20];
  uint8_t range[20];
  uint8_t range_next;  // channel of the next input-range set-up
  uint8_t mode;        // 94362K: non-zero = 20 channels; 94362A: non-zero = 16 channels
  uint8_t status;      // 94362A: the status byte
  uint8_t do_byte;     // 94326: its digital outputs
  uint8_t do_changed;  // 94326
  uint16_t refresh;    // 94326: reads since the outputs were last written
};

// The bridge module (94354).
struct SbusBridge {
  float excitation;
  int16_t raw[2];
  uint8_t range[2];
  uint8_t do_byte, di_byte, do_changed, exc_changed;
  uint16_t refresh;
  uint8_t range_next;
};

// The multi-function module (94164N, either kind).
struct SbusMulti {
  uint16_t ao_raw[2];
  int16_t raw[6];
  uint8_t ao_range[2];
  uint8_t range[6];
  uint8_t do_byte, di_byte, do_changed, ao_pending, opw_bits;
  uint16_t refresh;
  uint8_t ao_next;
  uint8_t range_next;  // shared by the input-range and the output-range set-up
};

// The 2-channel counter module (94596, either kind). Its counter block is the slot's block of the
// I/O driver's area, slot_get_area_block(slot): looked up when used, so that no pointer into
// the database outlives a relink.
struct SbusCnt2 {
  uint32_t count[2];
  uint8_t channel, do_byte, do_changed, signal_mode, high_level, low_level;
  uint16_t refresh;
  uint8_t stop_mask;  // bit n: hardware counter n is to be cleared
  uint8_t found;      // the module was found: its next count read checks the bases
};

// The 8-channel counter module (94361, any of its kinds); its counter block as for SbusCnt2.
struct SbusCnt8 {
  uint32_t count[8];
  uint8_t chan_type[8];
  uint16_t threshold[3];
  uint8_t thr_enable, time_base, freq_enable, freq_high;
  uint8_t index;  // current channel, set-up index
  uint8_t stop_mask;  // bit n: hardware counter n is to be cleared
  uint8_t found;      // the module was found: its next count read checks the bases
};

struct SbusData {
  SbusConfig cfg;
  union {
    SbusDigital dig;
    SbusAo4 ao4;
    SbusAo8 ao8;
    SbusAi ai;
    SbusAiRange air;
    SbusBridge br;
    SbusMulti mu;
    SbusCnt2 c2;
    SbusCnt8 c8;
    uint8_t bytes[SBUS_DATA_SIZE - sizeof(SbusConfig)];
  };
};
static_assert(sizeof(SbusData) == SBUS_DATA_SIZE, "a module's data area is 300 bytes");

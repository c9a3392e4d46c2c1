// The exchange between the application's variables and the slot serial-bus modules' data:
// the I/O callbacks a set-up binds to a slot (called every cycle for each configured record
// of the slot) and the module data services they use. A locked (forced) variable is never
// written; inputs are written only while the module's data is valid.
#pragma once

#include <cstdint>

struct IoDeviceRecord;
struct Q7Database;
struct SbusModule;

// I/O callbacks.
void sbus_io_write_do(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_read_di(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_dio(const IoDeviceRecord& r, Q7Database* db);       // ...D inputs, ...E outputs
void sbus_io_write_ao(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_read_opw(const IoDeviceRecord& r, Q7Database* db);  // open-wire bits
void sbus_io_ao_opw(const IoDeviceRecord& r, Q7Database* db);    // ...1 outputs, ...2 open wire
void sbus_io_read_ai(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_ai_do(const IoDeviceRecord& r, Q7Database* db);      // 94326
void sbus_io_ai_status(const IoDeviceRecord& r, Q7Database* db);  // 94362A
void sbus_io_bridge(const IoDeviceRecord& r, Q7Database* db);      // 94354, by type code
void sbus_io_multi(const IoDeviceRecord& r, Q7Database* db);       // 94164N, by type code
void sbus_io_read_counts(const IoDeviceRecord& r, Q7Database* db);  // counts or frequencies
void sbus_io_cnt2(const IoDeviceRecord& r, Q7Database* db);        // ...E outputs, ...CD counts
void sbus_io_cnt8_freq(const IoDeviceRecord& r, Q7Database* db);   // 0x94361CD frequencies
void sbus_io_clear_bools(const IoDeviceRecord& r, Q7Database* db);  // every BOOL channel FALSE

// Module data services.
void sbus_set_do_bits(SbusModule* m, uint32_t bits);
uint32_t sbus_get_di_bits(const SbusModule* m, uint32_t channels);
// A clamped output value in engineering units; marks the channel for writing.
void sbus_set_ao_value(SbusModule* m, int channel, float value);
// The output range code a channel's value is clamped by.
uint8_t sbus_ao_range(const SbusModule* m, int channel);
// All inputs of the module decoded by its kind's range codes and unit rules; their count.
int sbus_get_ai_values(const SbusModule* m, float out[20]);
uint32_t sbus_get_opw_bits(const SbusModule* m);
// The module's hardware counts or measured frequencies into out (at most 8); their count.
int sbus_get_counts(const SbusModule* m, uint32_t out[8]);
int sbus_data_valid(const SbusModule* m);

// Settings of the set-ups, stored as the module's programs send them.
void sbus_set_multi_ao_ranges(SbusModule* m, const uint8_t codes[2]);  // raw outputs cleared
void sbus_set_unit(SbusModule* m, bool fahrenheit);
void sbus_set_freq_format(SbusModule* m, uint8_t format);  // FF of the 2-channel module
void sbus_set_signal_mode(SbusModule* m, uint8_t mode);    // 0..3
void sbus_set_high_level(SbusModule* m, uint8_t tenths);   // trigger levels, tenths of a volt
void sbus_set_low_level(SbusModule* m, uint8_t tenths);
// The 8-channel module's three thresholds (0..32767) and their enable bits.
void sbus_set_thresholds(SbusModule* m, const uint16_t thresholds[3], uint8_t enable);
void sbus_set_time_base(SbusModule* m, uint8_t time_base);
// Frequency enable and high masks (bit n: channel n).
void sbus_set_freq_modes(SbusModule* m, uint8_t enable, uint8_t high);

// The exchange between the application's variables and the slot serial-bus modules' data:
// the I/O callbacks a set-up binds to a slot (called every cycle for each configured record
// of the slot) and the module data services they use. A locked (forced) variable is never
// written; inputs are written only while the module's data is valid.
#pragma once

#include <cstdint>

struct IoDeviceRecord;
struct Q7Database;
struct SbusBus;
struct SbusModule;

// The factory: the module of a main type code's class and kind for the slot; null when the
// slot is past 7, the bus has no module array or holds 8 modules, or the type is not a
// module's main code.
SbusModule* sbus_create_module(SbusBus* bus, int slot, int32_t type);

// I/O callbacks.
void sbus_io_write_do(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_read_di(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_dio(const IoDeviceRecord& r, Q7Database* db);       // ...D inputs, ...E outputs
void sbus_io_write_ao(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_read_opw(const IoDeviceRecord& r, Q7Database* db);  // open-wire bits
void sbus_io_ao_opw(const IoDeviceRecord& r, Q7Database* db);    // ...1 outputs, ...2 open wire
void sbus_io_read_ai(const IoDeviceRecord& r, Q7Database* db);
void sbus_io_ai_do(const IoDeviceRecord& r, Q7Database* db);      // kind 16
void sbus_io_ai_status(const IoDeviceRecord& r, Q7Database* db);  // kind 26
// The exit callback of every slot: the bus is closed with all its modules.
void sbus_io_close(int slot);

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
int sbus_data_valid(const SbusModule* m);

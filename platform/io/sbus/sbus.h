// The slot serial bus: modules in the I/O slots reached over "COM0:115200,N,8,1", the slot
// chosen by the SDK's slot selection. The slot I/O driver hands it the records of module
// types on the first cycle of a run, polls it every cycle, exchanges each configured record
// with its variables and closes it at stop.
//
// The area's header, for the slot I/O driver: these entries are defined with the module
// set-ups in sbus_setup.cpp. The bus engine: sbus_engine.h; the module classes:
// sbus_classes.h; the exchange with the variables: sbus_io.h.
#pragma once

#include <cstdint>

struct Q7Database;
struct IoDeviceRecord;
struct SbusModule;

// A type code of a slot serial-bus module (a module's main record or a further part of it).
bool sbus_is_module_type(int32_t type);
// The channels a record of the type has, and whether they are BOOL (8-bit) variables.
uint32_t sbus_record_channels(int32_t type, bool* bools);
// 1 when a record of `type` belongs to the module a record of `main` made: the same code, or
// a further part of that module.
int sbus_same_module(int32_t type, int32_t main);
// First cycle: sets up the record's module; 1 when the record is configured (the slot-used
// flag), 0 when refused (reported).
int sbus_configure(const IoDeviceRecord& record, Q7Database* db);
// 1 when the slot's module has taken a good cyclic reply and is not lost since.
int sbus_module_ok(int slot);
// Every cycle, for each configured record: its variables and the module's data.
void sbus_exchange(const IoDeviceRecord& record, Q7Database* db);
// Every cycle, once: one transaction step of the bus.
void sbus_poll();
// Application stop: the bus is closed and every module forgotten.
void sbus_close_all();
// The module bound to slot 0..7, or null.
SbusModule* sbus_get_module(int slot);

// The slot serial bus: modules in the I/O slots reached over "COM0:115200,N,8,1", the slot
// chosen by the SDK's slot selection. The slot I/O driver hands it the records of module
// types, polls it every cycle and closes it at stop.
#pragma once

#include <cstdint>

struct Q7Database;
struct IoDeviceRecord;

bool sbus_is_module_type(int32_t type);
int sbus_configure(const IoDeviceRecord& record, Q7Database* db);  // 1 when the module is set up
int sbus_module_ok(int slot);
void sbus_exchange(const IoDeviceRecord& record, Q7Database* db);
void sbus_poll();
void sbus_close_all();

// The set-up of slot serial-bus modules from the application's I/O configuration records
// (the entries the slot I/O driver calls are the area's, in sbus.h): the factory the set-ups
// make their modules with, and the exit callback they bind to every slot.
#pragma once

#include <cstdint>

struct SbusBus;
struct SbusModule;

// The factory: the module of a main type code's class and kind for the slot; null when the
// slot is past 7, the bus has no module array or holds 8 modules, or the type is not a
// module's main code.
SbusModule* sbus_create_module(SbusBus* bus, int slot, int32_t type);
// The exit callback of every slot: the bus is closed with all its modules.
void sbus_io_close(int slot);

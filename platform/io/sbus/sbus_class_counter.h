// The counter module classes of the slot serial bus: the 2-channel counter/frequency module
// (kinds 35, 36) and the 8-channel one (kinds 37, 38, 39).
#pragma once

struct SbusBus;
struct SbusModule;

SbusModule* sbus_class_cnt2(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_cnt8(SbusBus* bus, int slot, int kind);

// The mixed-signal module classes of the slot serial bus: the bridge module (kind 17) and the
// multi-function module (kinds 32, 33).
#pragma once

struct SbusBus;
struct SbusModule;

SbusModule* sbus_class_bridge(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_multi(SbusBus* bus, int slot, int kind);

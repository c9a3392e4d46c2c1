// The slot I/O driver's first-cycle configuration, which turns the device records of the I/O
// configuration chain into working devices, and the scaling table it builds.
#pragma once

#include <cstdint>

struct IoDeviceRecord;
struct Q7Database;

// The first-cycle configuration (and again for the boards of slots that came back); called
// by the exchange, does nothing on other cycles.
void slot_io_configure(const uint8_t* chain, Q7Database* db, uint8_t* area);
// Builds ten scale channels from a scaling bank record (type 42, 43 or 44) and writes their
// enable flags into the record's ten BOOL channels.
void slot_io_set_scaling(const IoDeviceRecord& record, Q7Database* db);
// A value through scale channel 1..29 (unchanged when the channel is not enabled).
float slot_io_scale(int channel, float value);
// 1 when scale channel 1..29 is enabled.
int slot_io_scale_enabled(int channel);
// The way back: the input that scale channel 1..29 takes to `value`, limited to its two
// inputs (unchanged when the channel is not enabled).
float slot_io_unscale(int channel, float value);

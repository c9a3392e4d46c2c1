// The slot serial-bus module classes: the 44 slot kinds, the class constructors that build
// each module's program of command steps (a start-up of name check, status reset, range and
// configuration set-up, then cyclic reads and writes), the command builders and the reply
// parsers. Builders and parsers that several classes share are declared here for the classes
// that live in files of their own (sbus_class_mixed.cpp, sbus_class_counter.cpp).
#pragma once

#include <cstdint>

#include "platform/io/sbus/sbus_engine.h"

enum class SbusClassId : uint8_t {
  Do, Di, Dio8, Dio16, Dio4, Ao4, Ao8, Ai, AiRange, Bridge, Cnt2, Cnt8, Multi
};

// Builds a module of the kind for the slot; null when the bus refuses it.
using SbusClass = SbusModule* (*)(SbusBus* bus, int slot, int kind);

SbusModule* sbus_class_do(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_di(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_dio8(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_dio16(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_dio4(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_ao4(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_ao8(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_ai(SbusBus* bus, int slot, int kind);
SbusModule* sbus_class_ai_range(SbusBus* bus, int slot, int kind);
// The classes in files of their own: sbus_class_mixed.h (bridge, multi-function) and
// sbus_class_counter.h (2- and 8-channel counters).

// The model name of a slot kind ("" outside 0..43).
const char* sbus_model_name(int kind);

// The class of a slot kind, and its constructor.
SbusClassId sbus_kind_class(int kind);
SbusClass sbus_kind_constructor(int kind);

// Channels of a module's cyclic analog read (0 for a kind without one), of its input-range
// set-up and of its analog outputs; the mode-dependent kinds as their mode now stands.
int sbus_ai_channels(const SbusModule* m);
int sbus_range_channels(const SbusModule* m);
int sbus_ao_channels(int kind);

// What every class begins with: a module object of the kind with its data cleared and its
// FF, addressed as module 00, its name check and status reset; null when the bus refuses.
SbusModule* sbus_begin_class(SbusBus* bus, int slot, int kind);
// Appends a start-up step or a cyclic step with its expected reply length.
void sbus_step(SbusModule* m, SbusBuilder b, SbusParser p, int reply);
void sbus_cyclic(SbusModule* m, SbusBuilder b, SbusParser p, int reply);
// The configuration read and write, the last start-up work of the classes that have them.
void sbus_config_steps(SbusModule* m);
uint8_t sbus_lowest_bit(uint8_t mask);  // 0 for none

// Shared steps. Start-up: name check ($AAM), status reset (~AA1), configuration read ($AA2)
// and write (%0000), input ranges ($AA7C); cyclic: the analog read (#AA).
int sbus_build_name(SbusBus* bus, SbusModule* m);
int sbus_parse_name(SbusBus* bus, SbusModule* m, int received);
int sbus_build_reset(SbusBus* bus, SbusModule* m);
int sbus_parse_ack(SbusBus* bus, SbusModule* m, int received);
int sbus_build_cfg_read(SbusBus* bus, SbusModule* m);
int sbus_parse_cfg_check(SbusBus* bus, SbusModule* m, int received);
int sbus_build_cfg_write(SbusBus* bus, SbusModule* m);
int sbus_build_range(SbusBus* bus, SbusModule* m);
int sbus_parse_range_ack(SbusBus* bus, SbusModule* m, int received);
int sbus_build_ai_read(SbusBus* bus, SbusModule* m);
int sbus_parse_ai(SbusBus* bus, SbusModule* m, int received);
int sbus_parse_out_ack(SbusBus* bus, SbusModule* m, int received);
// The open-wire status ($AAB): the output modules' and the multi-function module's.
int sbus_build_opw(SbusBus* bus, SbusModule* m);
int sbus_parse_opw(SbusBus* bus, SbusModule* m, int received);

// Parser helpers: the reply has `first` as its first character and its CR at the current
// step's expected length; hexadecimal fields of fixed width.
bool sbus_reply_framed(const SbusBus* bus, const SbusModule* m, char first);
bool sbus_hex(const char* p, int digits, uint32_t* out);
// Formats the request into the bus's buffer; its length (never past the buffer).
int sbus_format(SbusBus* bus, const char* format, ...) __attribute__((format(printf, 2, 3)));

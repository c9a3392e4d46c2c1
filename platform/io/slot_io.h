// Slot I/O driver: the kernel's entries for the backplane boards, the slot serial bus and
// the remote-module poll engine. Each takes the image's I/O configuration chain (null when
// the image has none), the database and the I/O driver's area (table 23, null when empty).
// Once per cycle the exchange (slot_exchange.h) supervises the boards, configures them on the
// first cycle of a run (slot_config.h), and copies data between each configured device and
// its channels.
#pragma once

#include <cstdint>

struct Q7Database;
struct IoDeviceRecord;

// Size of the driver's area in the database: 8 slot type words, 8 blocks of 32 counter
// words, 16 spare bytes.
constexpr uint32_t SLOT_IO_AREA_SIZE = 1072;
constexpr uint32_t SLOT_IO_BLOCK_WORDS = 32;

uint32_t slot_io_get_size();
// Cold start, when the database is built. 0.
int slot_io_open(const uint8_t* chain, Q7Database* db, uint8_t* area);
// Before a hot restart or an on-line change: 0 allows, 1 refuses (reported, error queued).
int slot_io_check_restart(const uint8_t* chain, Q7Database* db, uint8_t* area);
// When a hot restart or an on-line change relinks the database: every output is written
// again at the next exchange, and the relink-cycle flag is set.
int slot_io_restart(const uint8_t* chain, Q7Database* db, uint8_t* area);
// At a stop, before its state is saved: what the area keeps is brought up to date (the counts
// of the counting boards, read now), so that a hot start finds every pulse until the stop. 0.
int slot_io_settle(const uint8_t* chain, Q7Database* db, uint8_t* area);
// At every application stop: what the configuration set up is undone. 0. The blocks' own
// run resources (the COM-port blocks' ports, file sending) are the glue's to end, before.
int slot_io_close(const uint8_t* chain, Q7Database* db, uint8_t* area);

// For the slot serial bus.
uint32_t* slot_get_area_block(int slot);  // null while no area is recorded
int slot_area_is_free(int slot);
void slot_set_board_type(int slot, int optional, int32_t type);
void slot_mark_module(int slot);
// 1 when any of the record's BOOL channels differs from the slot's output image (the image
// takes the new values).
int slot_do_changed(const IoDeviceRecord& record, Q7Database* db);
int slot_ao_changed(const IoDeviceRecord& record, Q7Database* db, int channel);

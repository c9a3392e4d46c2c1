// Slot I/O driver: the kernel's entries for the backplane boards, the slot serial bus and
// the remote-module poll engine. Each takes the image's I/O configuration chain (null when
// the image has none), the database and the I/O driver's area (table 23, null when empty).
// STAND-IN: the boards, modules and first-cycle configuration come with the I/O driver; until
// then the entries keep only the duties the lifecycle relies on (marked below).
#pragma once

#include <cstdint>

struct Q7Database;

// Size of the driver's area in the database.
uint32_t slot_io_get_size();
// Cold start, when the database is built. 0.
int slot_io_open(const uint8_t* chain, Q7Database* db, uint8_t* area);
// Before a warm start or an on-line change: 0 allows, 1 refuses (error queued).
int slot_io_check_restart(const uint8_t* chain, Q7Database* db, uint8_t* area);
// When a warm start or an on-line change relinks the database: sets the relink-cycle flag.
int slot_io_restart(const uint8_t* chain, Q7Database* db, uint8_t* area);
// At every application stop. 0.
int slot_io_close(const uint8_t* chain, Q7Database* db, uint8_t* area);
// Once per cycle; runs the first-cycle configuration. 0.
int slot_io_exchange(const uint8_t* chain, Q7Database* db, uint8_t* area);
// First-cycle configuration (every cycle; works only on the first cycle of a run): deletes
// "\q7.hot", so that one orderly stop allows one hot start.
void slot_io_configure(const uint8_t* chain, Q7Database* db, uint8_t* area);

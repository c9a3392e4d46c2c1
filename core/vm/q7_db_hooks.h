// The database build's calls into the subsystems that fill their own tables: the block registry
// (classes, instances, C functions, program states), the heap, the slot I/O driver, Modbus
// and external variables. Each hook is one call site; the build and the layout call nothing
// of those subsystems directly, so this file is the one place that ties them in.
#pragma once

#include <cstdint>

#include "core/vm/q7_code.h"

struct Q7Database;

// Sizes that only the block registry knows: registered classes, their class data and the
// application's instance data (each rounded up to 8).
struct Q7DbLayoutSizes {
  uint64_t class_count;
  uint64_t class_data;
  uint64_t instance_data;
};

// The services of the subsystems above the kernel (slot I/O driver, Modbus, external variables).
// The kernel library does not link them: the driver installs them once at start
// (Q7DB_InstallServices, core/q7_db_services.cpp); until then the stand-ins run: table 23 has the
// driver's fixed size, tables 30, 33 and 34 stay empty, and the build opens no I/O.
struct Q7DbServices {
  uint64_t (*io_area_size)();
  uint64_t (*modbus_size)(const Q7CodeImage* image);
  uint64_t (*ext_link_count)(const Q7CodeImage* image);
  uint64_t (*ext_var_count)(const Q7CodeImage* image);
  int (*slot_io_open)(const Q7CodeImage* image, Q7Database* db);
  int (*modbus_build)(const Q7CodeImage* image, Q7Database* db);  // fill table 30, bind
  int (*ext_build)(const Q7CodeImage* image, Q7Database* db);     // fill 33 and 34, bind
};
// Installs the services (every field must be set); null restores the stand-ins.
void Q7DB_SetServices(const Q7DbServices* services);

uint64_t Q7DB_HookIoAreaSize();
Q7DbLayoutSizes Q7DB_HookLayoutSizes(const Q7CodeImage* image);
uint64_t Q7DB_HookModbusSize(const Q7CodeImage* image);
uint64_t Q7DB_HookExtLinkCount(const Q7CodeImage* image);
uint64_t Q7DB_HookExtVarCount(const Q7CodeImage* image);

int Q7DB_HookHeapSetup(const Q7CodeImage* image, Q7Database* db, int restart);
void Q7DB_HookInitProgramStates(Q7Database* db);
// Classes registered, instances built with the init commands, C functions linked.
int Q7DB_HookBlocks(const Q7CodeImage* image, Q7Database* db);
int Q7DB_HookSlotIoOpen(const Q7CodeImage* image, Q7Database* db);
int Q7DB_HookModbusBuild(const Q7CodeImage* image, Q7Database* db);
int Q7DB_HookExtBuild(const Q7CodeImage* image, Q7Database* db);

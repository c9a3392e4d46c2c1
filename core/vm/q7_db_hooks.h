// The database build's calls into the Parts that fill their own tables: the block registry
// (classes, instances, C functions, program states), the heap, the slot I/O driver, Modbus
// and external variables. Each hook is one call site; the build and the layout call nothing
// of those Parts directly, so this file is the one place that ties them in.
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

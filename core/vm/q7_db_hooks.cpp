// Call sites of the database build into the Parts that own the other tables.
//
// The block registry, the program executor and the heap are called here. STAND-IN: the slot
// I/O driver, Modbus and the external variables are not in the tree yet; until they are,
// their tables stay empty and the build opens no I/O. Each body below is the single place to
// call the owner's entry once it exists.
#include "core/vm/q7_db_hooks.h"

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_heap.h"

Q7DbLayoutSizes Q7DB_HookLayoutSizes(const Q7CodeImage* image) {
  Q7DbLayoutSizes sizes{0, 0, 0};
  Q7Fb_LayoutSizes(image, &sizes.class_count, &sizes.class_data, &sizes.instance_data);
  return sizes;
}

uint64_t Q7DB_HookModbusSize(const Q7CodeImage* image) {
  // CALL SITE: byte size of table 30 from the image's Modbus section (Modbus configuration).
  return 0;
}

uint64_t Q7DB_HookExtLinkCount(const Q7CodeImage* image) {
  // CALL SITE: number of external links (external variables).
  return 0;
}

uint64_t Q7DB_HookExtVarCount(const Q7CodeImage* image) {
  // CALL SITE: number of external variables (external variables).
  return 0;
}

int Q7DB_HookHeapSetup(const Q7CodeImage* image, Q7Database* db, int restart) {
  return Q7Heap_Setup(image, db, restart);
}

void Q7DB_HookInitProgramStates(Q7Database* db) {
  Q7VM_InitProgramStates(db);
}

int Q7DB_HookBlocks(const Q7CodeImage* image, Q7Database* db) {
  return Q7Fb_StartCold(image, db);
}

int Q7DB_HookSlotIoOpen(const Q7CodeImage* image, Q7Database* db) {
  // CALL SITE: slot_io_open with table 23 (slot I/O driver).
  return 0;
}

int Q7DB_HookModbusBuild(const Q7CodeImage* image, Q7Database* db) {
  // CALL SITE: Modbus configuration into table 30 and Q7Mb_BindVars.
  return 0;
}

int Q7DB_HookExtBuild(const Q7CodeImage* image, Q7Database* db) {
  // CALL SITE: Q7Ext_Build and Q7Ext_BindVars.
  return 0;
}

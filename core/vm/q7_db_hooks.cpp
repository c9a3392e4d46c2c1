// Call sites of the database build into the Parts that own the other tables.
//
// STAND-IN: the block registry (q7_blocks.h), the heap, the slot I/O driver, Modbus and the
// external variables are not in the tree yet. Until they are, the layout reserves no class
// table, no class data and only the image's minimum instance data, the build registers no
// classes, links no C functions, sets up no heap and opens no I/O. Each body below is the
// single place to call the owner's entry once it exists.
#include "core/vm/q7_db_hooks.h"

#include "core/vm/q7_database.h"

Q7DbLayoutSizes Q7DB_HookLayoutSizes(const Q7CodeImage* image) {
  // CALL SITE: Q7Fb_EnumClasses with actions 1, 4 and 6 (block registry).
  return Q7DbLayoutSizes{0, 0, 0};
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
  // CALL SITE: Q7Heap_Setup(image, db, restart) (heap).
  return 0;
}

void Q7DB_HookInitProgramStates(Q7Database* db) {
  // CALL SITE: Q7VM_InitProgramStates(db) (program executor).
}

int Q7DB_HookBlocks(const Q7CodeImage* image, Q7Database* db) {
  // CALL SITE: Q7Fb_RegisterClasses, Q7Fb_BuildInstances(image, db, 1), Q7Fb_LinkFunctions.
  return 0;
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

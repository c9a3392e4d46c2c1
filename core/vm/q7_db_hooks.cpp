// Call sites of the database build into the subsystems that own the other tables.
//
// The block registry, the program executor and the heap live in the kernel library and are
// called directly. The slot I/O driver, Modbus and the external variables are reached
// through the installed services (q7_db_hooks.h).
#include "core/vm/q7_db_hooks.h"

#include <atomic>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_exec_debug.h"
#include "core/vm/q7_heap.h"

namespace {

uint64_t standInIoSize() { return Q7DB_IOAREA_SIZE; }
uint64_t standInZero(const Q7CodeImage*) { return 0; }
int standInOk(const Q7CodeImage*, Q7Database*) { return 0; }

constexpr Q7DbServices kStandIn = {standInIoSize, standInZero, standInZero, standInZero,
                                   standInOk, standInOk, standInOk};
Q7DbServices g_installed = kStandIn;
std::atomic<const Q7DbServices*> g_services{&kStandIn};

const Q7DbServices& services() { return *g_services.load(); }

}  // namespace

void Q7DB_SetServices(const Q7DbServices* s) {
  // Installed once at driver start, before any application is built.
  if (!s) {
    g_services = &kStandIn;
    return;
  }
  g_installed = *s;
  g_services = &g_installed;
}

uint64_t Q7DB_HookIoAreaSize() { return services().io_area_size(); }
Q7DbLayoutSizes Q7DB_HookLayoutSizes(const Q7CodeImage* image) {
  Q7DbLayoutSizes sizes{0, 0, 0};
  Q7Fb_LayoutSizes(image, &sizes.class_count, &sizes.class_data, &sizes.instance_data);
  return sizes;
}

uint64_t Q7DB_HookModbusSize(const Q7CodeImage* image) { return services().modbus_size(image); }

uint64_t Q7DB_HookExtLinkCount(const Q7CodeImage* image) {
  return services().ext_link_count(image);
}

uint64_t Q7DB_HookExtVarCount(const Q7CodeImage* image) {
  return services().ext_var_count(image);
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
  return services().slot_io_open(image, db);
}

int Q7DB_HookModbusBuild(const Q7CodeImage* image, Q7Database* db) {
  return services().modbus_build(image, db);
}

int Q7DB_HookExtBuild(const Q7CodeImage* image, Q7Database* db) {
  return services().ext_build(image, db);
}

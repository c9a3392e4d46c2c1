// STAND-IN for the slot I/O driver: no boards, modules or poll tables are driven yet. What
// the lifecycle needs already holds: the first cycle of a run deletes "\q7.hot" and a relink
// raises the relink-cycle flag.
#include "platform/io/slot_io.h"

#include "core/drv_cycle_flags.h"
#include "core/vm/q7_mem.h"
#include "host/ce_files.h"

uint32_t slot_io_get_size() { return 1072; }

int slot_io_open(const uint8_t*, Q7Database*, uint8_t*) { return 0; }

int slot_io_check_restart(const uint8_t*, Q7Database*, uint8_t*) { return 0; }

int slot_io_restart(const uint8_t*, Q7Database*, uint8_t*) {
  drv_relink_cycle = 1;
  return 0;
}

int slot_io_close(const uint8_t*, Q7Database*, uint8_t*) { return 0; }

int slot_io_exchange(const uint8_t* chain, Q7Database* db, uint8_t* area) {
  slot_io_configure(chain, db, area);
  return 0;
}

void slot_io_configure(const uint8_t*, Q7Database*, uint8_t*) {
  if (!drv_first_cycle) return;
  // The hot image belongs to the run that wrote it: once a new run has started, it is gone.
  DeleteFile(Q7MEM_HOT_FILE);
}

// The database build's services from the subsystems above the kernel: the slot I/O driver, the
// Modbus configuration and the external variables. Above the kernel, so that the kernel
// library (core/vm) includes and links none of them; the driver installs them once at start.
#include <cstdint>

#include "comm/modbus/q7_mb.h"
#include "comm/q7_ext.h"
#include "core/q7_db_services.h"
#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "platform/io/slot_io.h"

namespace {

uint64_t ioAreaSize() { return slot_io_get_size(); }

uint64_t modbusSize(const Q7CodeImage* image) {
  uint32_t length = 0;
  const uint8_t* section = Q7Mb_Section(image, &length);
  return section ? Q7Mb_GetConfigSize(section, length) : 0;
}

uint64_t extLinkCount(const Q7CodeImage* image) { return Q7Ext_CountLinks(image); }
uint64_t extVarCount(const Q7CodeImage* image) { return Q7Ext_CountVars(image); }

int slotIoOpen(const Q7CodeImage* image, Q7Database* db) {
  return slot_io_open(Q7Code_GetIoConfig(image), db, Q7DB_TableData(db, Q7TB_IOAREA));
}

int modbusBuild(const Q7CodeImage* image, Q7Database* db) {
  auto* config = reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db, Q7TB_MODBUS));
  if (!config) return 0;  // the application has no Modbus section
  uint32_t length = 0;
  const uint8_t* section = Q7Mb_Section(image, &length);
  int rc = Q7Mb_FillConfig(section, length, config, Q7DB_TableBytes(db, Q7TB_MODBUS));
  if (rc == 0) Q7Mb_BindVars(config, db);
  return rc;
}

int extBuild(const Q7CodeImage* image, Q7Database* db) {
  int rc = Q7Ext_Build(image, db);
  if (rc == 0) Q7Ext_BindVars(db);
  return rc;
}

}  // namespace

void Q7DB_InstallServices() {
  static const Q7DbServices kServices = {ioAreaSize, modbusSize, extLinkCount, extVarCount,
                                         slotIoOpen, modbusBuild, extBuild};
  Q7DB_SetServices(&kServices);
}

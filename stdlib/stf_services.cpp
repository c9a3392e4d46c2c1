// The driver's services for the standard functions: kept apart so that the kernel library
// links without the driver's error reporter and Modbus.
#include "comm/modbus/q7_mb.h"
#include "core/os/drv_sys.h"
#include "stdlib/q7_stf.h"
#include "stdlib/stf_services.h"

namespace {

void Report(const char* text) { drv_report_error("%s", text); }

}  // namespace

void Q7Stf_InstallServices() {
  static const Q7StfServices kServices = {Report, Q7Mb_SetDeviceId};
  Q7Stf_SetServices(&kServices);
}

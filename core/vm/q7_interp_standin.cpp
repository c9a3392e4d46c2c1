// STAND-IN for the driver's error report, until the driver's own is linked: the definition
// is weak, so the real one replaces it; meanwhile reports are dropped, as they are while no
// event server runs.
#include "core/drv_sys.h"

__attribute__((weak)) int drv_report_error(const char* format, ...) {
  (void)format;
  return 0;
}

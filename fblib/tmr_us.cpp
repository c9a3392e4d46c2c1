// STAND-IN for the microsecond timers: there is nothing to clear yet.
#include "fblib/tmr_us.h"

void tmr_reset_all() {}

// The counter functions that reach the counters of counter boards, slot-bus counter modules
// and remote counter modules through one interface. The PWM board's block: fb_pwm.h.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(counter_start);
FB_HANDLER(counter_stop);
FB_HANDLER(counter_get);
FB_HANDLER(counter_reset);
FB_HANDLER(counter_state);
}  // namespace fbh

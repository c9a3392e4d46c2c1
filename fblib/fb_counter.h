// The PWM board's block (fb_pwm.cpp) and the counter functions (fb_counter.cpp) that reach the
// counters of counter boards, slot-bus counter modules and remote counter modules through one
// interface.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(counter_start);
FB_HANDLER(counter_stop);
FB_HANDLER(counter_get);
FB_HANDLER(counter_reset);
FB_HANDLER(counter_state);
FB_HANDLER(pwm_6549y);
}  // namespace fbh

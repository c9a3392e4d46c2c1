// STAND-IN: the counter functions and the PWM block are not built yet; each block reports once
// that it is not built and does nothing.
#include "fblib/fb_counter.h"

namespace fbh {
FB_STAND_IN(counter_start, "COUNTER_START")
FB_STAND_IN(counter_stop, "COUNTER_STOP")
FB_STAND_IN(counter_get, "COUNTER_GET")
FB_STAND_IN(counter_reset, "COUNTER_RESET")
FB_STAND_IN(counter_state, "COUNTER_STATE")
FB_STAND_IN(pwm_6549y, "PWM_6549Y")
}  // namespace fbh

// The PWM board's block of the maker's table: PWM_6549Y.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(pwm_6549y);
}  // namespace fbh

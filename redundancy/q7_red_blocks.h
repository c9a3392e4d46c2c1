// The redundancy blocks: the state of the main/backup pair and the planned role switch.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(activertswitch);
FB_HANDLER(getactivertstat);
}  // namespace fbh

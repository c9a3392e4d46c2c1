// The redundancy blocks: the state of the main/backup pair (GETACTIVERTSTAT) and the planned
// role switch (ACTIVERTSWITCH).
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(activertswitch);
FB_HANDLER(getactivertstat);
}  // namespace fbh

// The HART blocks: commands exchanged with field devices through the slot serial bus's HART
// module.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(hart_send);
FB_HANDLER(hart_read);
FB_HANDLER(hart_state);
}  // namespace fbh

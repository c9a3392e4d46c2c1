// The 3G link control of the maker's table (plain functions): connect, disconnect, its state,
// its last command and the address it pings.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(blk_3g_connect);
FB_HANDLER(blk_3g_disconnect);
FB_HANDLER(blk_3g_state);
FB_HANDLER(blk_3g_read_cmd);
FB_HANDLER(blk_3g_option);
}  // namespace fbh

// The alarm messages of the maker's table (a plain function): MSGARY_W.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(msgary_w);
}  // namespace fbh

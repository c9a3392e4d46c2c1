// STRING publication to the HMI, a plain function of the maker's table: command 0 runs it,
// command 9 answers 1. Its neighbours of the same kind: the alarm messages (fb_msgary.h),
// scaling (fb_scale.h), the directory functions (fb_dir.h) and the 3G link (fb_3g.h).
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(pub_string);
}  // namespace fbh

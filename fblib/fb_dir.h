// The directory functions of the maker's table (plain functions): F_DIR, F_CP_DIR, F_DEL_DIR.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(f_dir);
FB_HANDLER(f_cp_dir);
FB_HANDLER(f_del_dir);
}  // namespace fbh

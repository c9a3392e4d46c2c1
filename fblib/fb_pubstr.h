// The HMI and file functions of the maker's table: STRING publication to the HMI
// (fb_pubstr.cpp), alarm messages (fb_msgary.cpp), scaling between engineering and physical
// values (fb_scale.cpp), directory functions (fb_dir.cpp) and the 3G link control
// (fb_3g.cpp). All are plain functions: command 0 runs them, command 9 answers 1.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(blk_3g_connect);
FB_HANDLER(blk_3g_disconnect);
FB_HANDLER(blk_3g_state);
FB_HANDLER(blk_3g_read_cmd);
FB_HANDLER(blk_3g_option);
FB_HANDLER(f_dir);
FB_HANDLER(f_cp_dir);
FB_HANDLER(f_del_dir);
FB_HANDLER(convert_to_eng);
FB_HANDLER(convert_to_phy);
FB_HANDLER(msgary_w);
FB_HANDLER(pub_string);
}  // namespace fbh

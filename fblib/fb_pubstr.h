// STRING publication to the HMI, alarm messages, scaling between engineering and physical
// values, directory functions and the 3G link control.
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

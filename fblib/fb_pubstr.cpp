// STAND-IN: STRING publication, alarm messages, scaling, directories and 3G control are not built
// yet; each block reports once that it is not built and does nothing.
#include "fblib/fb_pubstr.h"

namespace fbh {
FB_STAND_IN(blk_3g_connect, "_3G_CONNECT")
FB_STAND_IN(blk_3g_disconnect, "_3G_DISCONNECT")
FB_STAND_IN(blk_3g_state, "_3G_STATE")
FB_STAND_IN(blk_3g_read_cmd, "_3G_READ_CMD")
FB_STAND_IN(blk_3g_option, "_3G_OPTION")
FB_STAND_IN(f_dir, "F_DIR")
FB_STAND_IN(f_cp_dir, "F_CP_DIR")
FB_STAND_IN(f_del_dir, "F_DEL_DIR")
FB_STAND_IN(convert_to_eng, "CONVERT_TO_ENG")
FB_STAND_IN(convert_to_phy, "CONVERT_TO_PHY")
FB_STAND_IN(msgary_w, "MSGARY_W")
FB_STAND_IN(pub_string, "PUB_STRING")
}  // namespace fbh

// STAND-IN: the remote-module blocks of analog, counter and frequency modules are not built yet;
// each block reports once that it is not built and does nothing.
#include "fblib/fb_rmod.h"

namespace fbh {
FB_STAND_IN(d_4462, "D_4462")
FB_STAND_IN(d_4519, "D_4519")
FB_STAND_IN(d_4519_v2, "D_4519_V2")
FB_STAND_IN(d_4641, "D_4641")
FB_STAND_IN(d_4354, "D_4354")
FB_STAND_IN(d_4354n, "D_4354N")
FB_STAND_IN(d_4246, "D_4246")
FB_STAND_IN(d_4513, "D_4513")
FB_STAND_IN(d_4395, "D_4395")
FB_STAND_IN(d_4395s, "D_4395S")
FB_STAND_IN(d_4215_freq, "D_4215_FREQ")
FB_STAND_IN(d_4215_cnt, "D_4215_CNT")
FB_STAND_IN(d_4229, "D_4229")
FB_STAND_IN(d_94395, "D_94395")
FB_STAND_IN(d_94596_freq, "D_94596_FREQ")
FB_STAND_IN(d_94596_cnt, "D_94596_CNT")
FB_STAND_IN(d_94361_freq, "D_94361_FREQ")
FB_STAND_IN(d_94361_cnt4, "D_94361_CNT4")
FB_STAND_IN(d_94361_cnt8, "D_94361_CNT8")
}  // namespace fbh

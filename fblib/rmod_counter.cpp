// STAND-IN: the remote-module blocks of counter and frequency modules are not built yet;
// each block reports once that it is not built and does nothing.
#include "fblib/fb_rmod.h"

namespace fbh {
FB_STAND_IN(d_4215_freq, "D_4215_FREQ")
FB_STAND_IN(d_4215_cnt, "D_4215_CNT")
FB_STAND_IN(d_4229, "D_4229")
FB_STAND_IN(d_94596_freq, "D_94596_FREQ")
FB_STAND_IN(d_94596_cnt, "D_94596_CNT")
FB_STAND_IN(d_94361_freq, "D_94361_FREQ")
FB_STAND_IN(d_94361_cnt4, "D_94361_CNT4")
FB_STAND_IN(d_94361_cnt8, "D_94361_CNT8")
}  // namespace fbh

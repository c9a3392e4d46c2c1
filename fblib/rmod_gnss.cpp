// STAND-IN: the GNSS receiver and data-logger blocks are not built yet; each block reports once
// that it is not built and does nothing.
#include "fblib/fb_rmod.h"

namespace fbh {
FB_STAND_IN(ev_925n314, "EV_925N314")
FB_STAND_IN(d_gnss52, "D_GNSS52")
}  // namespace fbh

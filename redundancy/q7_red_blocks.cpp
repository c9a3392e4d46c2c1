// STAND-IN: the redundancy blocks are not built yet; each block reports once that it is not built
// and does nothing.
#include "redundancy/q7_red_blocks.h"

namespace fbh {
FB_STAND_IN(activertswitch, "ACTIVERTSWITCH")
FB_STAND_IN(getactivertstat, "GETACTIVERTSTAT")
}  // namespace fbh

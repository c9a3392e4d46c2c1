// STAND-IN: the HART blocks are not built yet; each block reports once that it is not built and
// does nothing.
#include "fblib/fb_hart.h"

namespace fbh {
FB_STAND_IN(hart_send, "HART_SEND")
FB_STAND_IN(hart_read, "HART_READ")
FB_STAND_IN(hart_state, "HART_STATE")
}  // namespace fbh

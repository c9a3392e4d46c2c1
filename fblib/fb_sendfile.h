// File sending to a remote file server: the three functions of the maker's table. The
// worker, the protocol and the entries called at the first cycle of a run and at its stop:
// fblib/sendfile_worker.h.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(send_file_to);
FB_HANDLER(send_file_state);
FB_HANDLER(send_file_abort);
}  // namespace fbh

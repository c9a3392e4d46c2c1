// File sending to a remote file server: the blocks and the worker the slot I/O driver starts
// at the first cycle and stops at the end of a run.
#pragma once

#include "fblib/fb_handlers.h"

// The worker: started at the first cycle of every run, aborted (its staging copy removed) at
// the end of the run.
void sendfile_start();
void sendfile_abort();

namespace fbh {
FB_HANDLER(send_file_to);
FB_HANDLER(send_file_state);
FB_HANDLER(send_file_abort);
}  // namespace fbh

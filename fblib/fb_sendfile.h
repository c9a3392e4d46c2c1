// File sending to a remote file server: the three functions of the maker's table and the
// entries the slot I/O driver calls. The worker and the protocol: fblib/sendfile_worker.h.
#pragma once

#include "fblib/fb_handlers.h"

// At the first cycle of every run: requests cleared, state 0, the proof-byte settings read;
// the worker thread is created the first time. A transfer still held from the run before is
// ended (its staging copy removed) before the worker takes the next one.
void sendfile_start();
// At every application stop: a running transfer ends with -2 at the worker's next turn.
void sendfile_abort();

namespace fbh {
FB_HANDLER(send_file_to);
FB_HANDLER(send_file_state);
FB_HANDLER(send_file_abort);
}  // namespace fbh

// STAND-IN: the file-sending blocks are not built yet; each block reports once that it is not
// built and does nothing.
#include "fblib/fb_sendfile.h"

void sendfile_start() {}
void sendfile_abort() {}

namespace fbh {
FB_STAND_IN(send_file_to, "SEND_FILE_TO")
FB_STAND_IN(send_file_state, "SEND_FILE_STATE")
FB_STAND_IN(send_file_abort, "SEND_FILE_ABORT")
}  // namespace fbh

// The GSM modem driver and the SMS blocks.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(gsm_open);
FB_HANDLER(gsm_send_sms);
FB_HANDLER(gsm_read_sms);
}  // namespace fbh

// The SMS blocks: GSM_OPEN, GSM_SEND_SMS, GSM_READ_SMS (the modem driver: gsm_modem.h).
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(gsm_open);
FB_HANDLER(gsm_send_sms);
FB_HANDLER(gsm_read_sms);
}  // namespace fbh

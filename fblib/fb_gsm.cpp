// STAND-IN: the GSM modem driver and the SMS blocks are not built yet; each block reports once
// that it is not built and does nothing.
#include "fblib/fb_gsm.h"

namespace fbh {
FB_STAND_IN(gsm_open, "GSM_OPEN")
FB_STAND_IN(gsm_send_sms, "GSM_SEND_SMS")
FB_STAND_IN(gsm_read_sms, "GSM_READ_SMS")
}  // namespace fbh

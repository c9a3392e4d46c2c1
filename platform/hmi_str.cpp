// STAND-IN for HMI string sharing: no string is published.
#include "platform/hmi_str.h"

void hmi_sync_strings(Q7Database*) {}

void pubstr_clear() {}

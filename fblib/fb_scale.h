// The scaling functions of the maker's table (plain functions): CONVERT_TO_ENG and
// CONVERT_TO_PHY through the I/O scaling table.
#pragma once

#include "fblib/fb_handlers.h"

namespace fbh {
FB_HANDLER(convert_to_eng);
FB_HANDLER(convert_to_phy);
}  // namespace fbh

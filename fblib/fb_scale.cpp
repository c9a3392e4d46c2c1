// CONVERT_TO_ENG and CONVERT_TO_PHY (CHANNEL DINT, IN REAL, OUT REAL): the I/O scaling
// table's channels 1..29, from the input side to the output side and back. A channel that
// is not enabled (its two points were unusable, or its bank was never configured) gives 0.
#include "fblib/fb_args.h"
#include "fblib/fb_scale.h"
#include "platform/io/slot_config.h"

namespace {

// The channel when it is an enabled one, else -1.
int channel_of(Q7Database* db, const uint16_t* args) {
  const int32_t ch = fb::get_dint(db, fb::word(args, 0));
  return ch >= 1 && ch <= 29 && slot_io_scale_enabled(ch) ? ch : -1;
}

}  // namespace

namespace fbh {

FB_HANDLER(convert_to_eng) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const int ch = channel_of(db, args);
  const float in = fb::get_real(db, fb::word(args, 1));
  fb::set_real(db, fb::word(args, 2), ch < 0 ? 0.0f : slot_io_scale(ch, in));
  return 0;
}

FB_HANDLER(convert_to_phy) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const int ch = channel_of(db, args);
  const float in = fb::get_real(db, fb::word(args, 1));
  fb::set_real(db, fb::word(args, 2), ch < 0 ? 0.0f : slot_io_unscale(ch, in));
  return 0;
}

}  // namespace fbh

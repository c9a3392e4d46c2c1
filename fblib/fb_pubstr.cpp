// PUB_STRING (REGISTER DINT, TEXT STRING, OK BOOL): on the first cycle of a run, publishes
// TEXT on string register REGISTER (1..1024); the exchange itself is hmi_sync_strings.
#include "core/os/drv_cycle_flags.h"
#include "fblib/fb_args.h"
#include "fblib/fb_pubstr.h"
#include "platform/hmi_str.h"

namespace fbh {

FB_HANDLER(pub_string) {
  if (command != Q7FB_RUN) return fb_function_answer(command);
  const uint16_t ok = fb::word(args, 2);
  fb::set_bool(db, ok, false);
  // A variable registered twice is exchanged twice.
  if (drv_first_cycle.load() != 0 &&
      pubstr_add(db, fb::word(args, 1), fb::get_dint(db, fb::word(args, 0))))
    fb::set_bool(db, ok, true);
  return 0;
}

}  // namespace fbh

// The standard library's table of built-in blocks by class id, and the handler protocol
// every one of them answers from its description.
#include <initializer_list>

#include "stdlib/fb_common.h"
#include "stdlib/q7_fb_std.h"

namespace fb {

uint32_t dispatch(const ClassDesc& s, int command, Q7Database* db, void* inst, const uint16_t* args,
                  const uint16_t* instr) {
  switch (command) {
    case Q7FB_CLASS_ID: return s.class_id;
    case Q7FB_INSTANCE_SIZE: return s.instance_size;
    case Q7FB_CHECK_ARGS: return s.check_args;
    default: break;
  }
  Q7AppStatus* st = db ? Q7DB_GetStatus(db) : nullptr;
  // The registry hands null for data that does not lie in table 15.
  if (!st || (s.instance_size && !inst)) return 0;
  Call c{db, st, static_cast<uint8_t*>(inst), args, 0};
  void (*f)(Call&) = nullptr;
  switch (command) {
    case Q7FB_RUN: {
      if (!args || !instr) return 0;
      uint16_t n;
      std::memcpy(&n, instr + 1, 2);
      if (n < s.args) return 0;
      c.nargs = n;
      f = s.run;
      break;
    }
    case Q7FB_INSTANCE_INIT:
      // A new instance starts from zero whatever its data held before.
      if (inst) std::memset(inst, 0, s.instance_size);
      f = s.init;
      break;
    case Q7FB_INSTANCE_EXIT: f = s.exit; break;
    case Q7FB_HOT_RESTART: f = s.hot; break;
    default: break;
  }
  if (f) f(c);
  return 0;
}

}  // namespace fb

Q7FbHandler Q7Fb_StdBlockHandler(uint16_t class_id) {
  for (auto family : {Q7Fb_LogicHandler, Q7Fb_TimerHandler, Q7Fb_AnalogHandler,
                      Q7Fb_CurveHandler, Q7Fb_SerialHandler, Q7Fb_CalendarHandler,
                      Q7Fb_QueueHandler, Q7Fb_CsvLogHandler, Q7Fb_SigPlayHandler})
    if (Q7FbHandler h = family(class_id)) return h;
  return nullptr;
}

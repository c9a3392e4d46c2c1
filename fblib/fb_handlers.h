// The family's header of the maker's table: the handler shape that every handler header
// uses, and the handlers of the files that have no handler header of their own, one group
// per file (each group names its file).
#pragma once

#include <atomic>

#include "core/vm/q7_blocks.h"

#define FB_HANDLER(name)                                                                    \
  uint32_t name(int command, Q7Database* db, void* class_data, void* instance_data,        \
                const uint16_t* args, const uint16_t* instr)

// Answer of a plain function (no instance data) to a command other than 0.
inline uint32_t fb_function_answer(int command) { return command == Q7FB_CHECK_ARGS ? 1 : 0; }

namespace fbh {
// controller functions (fb_pac.cpp)
FB_HANDLER(pac_battery);
FB_HANDLER(pac_reboot);
FB_HANDLER(pac_sn);
FB_HANDLER(eep_read);
FB_HANDLER(eep_write);
FB_HANDLER(time_set);
FB_HANDLER(time_get);
FB_HANDLER(getsysusage);
// retain storage (retain.cpp) and microsecond timers (tmr_us.cpp)
FB_HANDLER(retain_var);
FB_HANDLER(retain_ary);
FB_HANDLER(retain_flag_set);
FB_HANDLER(retain_flag_get);
FB_HANDLER(retain_flag_clr);
FB_HANDLER(tmr_start);
FB_HANDLER(tmr_stop);
FB_HANDLER(tmr_reset);
FB_HANDLER(tmr_get);
// serial ports (fb_com.cpp)
FB_HANDLER(com_open);
FB_HANDLER(com_close);
FB_HANDLER(com_test);
FB_HANDLER(com_clear);
FB_HANDLER(com_send);
FB_HANDLER(com_recv);
FB_HANDLER(com_send_str);
FB_HANDLER(com_status);
// controllers and counters (fb_pid.cpp)
FB_HANDLER(pid);
FB_HANDLER(pid_simple);
FB_HANDLER(ctur);
FB_HANDLER(ctdr);
FB_HANDLER(ctudr);
// arrays (fb_array.cpp)
FB_HANDLER(arcount);
FB_HANDLER(arfind);
FB_HANDLER(arfill);
FB_HANDLER(armin);
FB_HANDLER(armax);
FB_HANDLER(arsort);
// Modbus master switches (fb_mbswitch.cpp)
FB_HANDLER(mbrtu_m_disable);
FB_HANDLER(mbrtu_m_enable);
FB_HANDLER(mbrtu_m_status);
FB_HANDLER(mbtcp_m_disable);
FB_HANDLER(mbtcp_m_enable);
FB_HANDLER(mbtcp_m_status);
FB_HANDLER(mbudp_m_disable);
FB_HANDLER(mbudp_m_enable);
FB_HANDLER(mbudp_m_status);
}  // namespace fbh

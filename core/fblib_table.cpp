// The maker's table: names in the order the registry and the workstation see them.
#include "core/fblib_table.h"

#include "fblib/fb_3g.h"
#include "fblib/fb_counter.h"
#include "fblib/fb_dir.h"
#include "fblib/fb_gsm.h"
#include "fblib/fb_handlers.h"
#include "fblib/fb_hart.h"
#include "fblib/fb_msgary.h"
#include "fblib/fb_pubstr.h"
#include "fblib/fb_pwm.h"
#include "fblib/fb_rmod.h"
#include "fblib/fb_scale.h"
#include "fblib/fb_sendfile.h"
#include "redundancy/q7_red_blocks.h"

namespace {

// Pairs block names with their handlers in a constant array and offers it as a walk by index.
// fblib_first and fblib_next move the caller's index and ask fblib_get_handler whether an entry is
// there; a null handler ends the walk. kSource bundles these functions for the block registry, and
// fblib_install registers it as the maker's source. The position lives with the caller and the
// table is never written, so several walks can run side by side.
struct Entry {
  const char* name;
  Q7FbHandler handler;
};

using namespace fbh;

// An entry's position is its index, so inserting or moving a row changes the index of the rows
// after it. The handler is not always the name in lower case: "_3G_CONNECT" is served by
// blk_3g_connect. Each row needs a non-null handler, because a null one would end the walk early
// and hide the rows behind it.
constexpr Entry kTable[] = {
    {"ARCOUNT", arcount}, {"ARFIND", arfind}, {"ARFILL", arfill}, {"ARMIN", armin},
    {"ARMAX", armax}, {"ARSORT", arsort},
    {"PID", pid}, {"CTUR", ctur}, {"CTDR", ctdr}, {"CTUDR", ctudr},
    {"ACTIVERTSWITCH", activertswitch}, {"GETACTIVERTSTAT", getactivertstat},
    {"TIME_GET", time_get}, {"TIME_SET", time_set},
    {"COM_OPEN", com_open}, {"COM_CLOSE", com_close}, {"COM_TEST", com_test},
    {"COM_CLEAR", com_clear}, {"COM_SEND", com_send}, {"COM_RECV", com_recv},
    {"COM_SEND_STR", com_send_str}, {"COM_STATUS", com_status},
    {"_3G_CONNECT", blk_3g_connect}, {"_3G_DISCONNECT", blk_3g_disconnect},
    {"_3G_STATE", blk_3g_state},
    {"_3G_READ_CMD", blk_3g_read_cmd}, {"_3G_OPTION", blk_3g_option}, {"F_DIR", f_dir},
    {"F_CP_DIR", f_cp_dir}, {"F_DEL_DIR", f_del_dir}, {"CONVERT_TO_ENG", convert_to_eng},
    {"CONVERT_TO_PHY", convert_to_phy}, {"MSGARY_W", msgary_w}, {"PUB_STRING", pub_string},
    {"COUNTER_START", counter_start}, {"COUNTER_STOP", counter_stop}, {"COUNTER_GET", counter_get},
    {"COUNTER_RESET", counter_reset}, {"COUNTER_STATE", counter_state},
    {"RETAIN_VAR", retain_var}, {"RETAIN_ARY", retain_ary},
    {"RETAIN_FLAG_SET", retain_flag_set}, {"RETAIN_FLAG_GET", retain_flag_get},
    {"RETAIN_FLAG_CLR", retain_flag_clr},
    {"PAC_BATTERY", pac_battery}, {"EEP_READ", eep_read}, {"EEP_WRITE", eep_write},
    {"PAC_REBOOT", pac_reboot},
    {"SEND_FILE_TO", send_file_to}, {"SEND_FILE_STATE", send_file_state},
    {"SEND_FILE_ABORT", send_file_abort},
    {"PAC_SN", pac_sn},
    {"PWM_6549Y", pwm_6549y},
    {"D_4326", d_4326}, {"D_4462", d_4462}, {"D_4519", d_4519}, {"D_4519_V2", d_4519_v2},
    {"D_4235", d_4235}, {"D_4641", d_4641}, {"D_4293", d_4293}, {"D_4354", d_4354},
    {"D_4354N", d_4354n}, {"D_4362", d_4362}, {"D_4362K_10", d_4362k_10},
    {"D_4362K_20", d_4362k_20}, {"D_4415", d_4415}, {"D_4415K", d_4415k}, {"D_4539S", d_4539s},
    {"D_4246", d_4246}, {"D_4513", d_4513}, {"D_4395", d_4395}, {"D_4395S", d_4395s},
    {"D_4619", d_4619},
    {"D_4526", d_4526}, {"D_4314", d_4314}, {"D_4645", d_4645}, {"D_4192", d_4192},
    {"D_4953", d_4953}, {"D_4654", d_4654}, {"D_4125", d_4125}, {"D_4439", d_4439},
    {"D_4216", d_4216}, {"D_4592", d_4592}, {"D_4541", d_4541}, {"D_4256", d_4256},
    {"D_4635", d_4635}, {"D_4914", d_4914}, {"D_4152", d_4152}, {"D_4261", d_4261},
    {"D_4524", d_4524}, {"D_4136", d_4136},
    {"D_4215_FREQ", d_4215_freq}, {"D_4215_CNT", d_4215_cnt}, {"D_4229", d_4229},
    {"D_94326", d_94326}, {"D_94235", d_94235}, {"D_94293", d_94293}, {"D_94354", d_94354},
    {"D_94362", d_94362}, {"D_94362A_08", d_94362a_08}, {"D_94362A_16", d_94362a_16},
    {"D_94362K_10", d_94362k_10}, {"D_94362K_20", d_94362k_20}, {"D_94415", d_94415},
    {"D_94415K", d_94415k}, {"D_94539", d_94539}, {"D_94539K", d_94539k}, {"D_94395", d_94395},
    {"D_94395T", d_94395t}, {"D_94395T_OPW", d_94395t_opw}, {"D_94395F", d_94395f},
    {"D_94395F_OPW", d_94395f_opw}, {"D_94164N", d_94164n}, {"D_94452T", d_94452t},
    {"D_94452T_OPW", d_94452t_opw}, {"D_94452F", d_94452f}, {"D_94452F_OPW", d_94452f_opw},
    {"D_94452M", d_94452m}, {"D_94452M_20V", d_94452m_20v},
    {"D_94251", d_94251}, {"D_94143", d_94143}, {"D_94143", d_94143}, {"D_94526", d_94526},
    {"D_94314", d_94314}, {"D_94231", d_94231}, {"D_94125", d_94125}, {"D_94439", d_94439},
    {"D_94216", d_94216}, {"D_94345", d_94345}, {"D_94592", d_94592}, {"D_94329", d_94329},
    {"D_94541", d_94541}, {"D_94256", d_94256}, {"D_94914", d_94914}, {"D_94152", d_94152},
    {"D_94965", d_94965}, {"D_94261", d_94261}, {"D_94524", d_94524}, {"D_94325", d_94325},
    {"D_94634", d_94634},
    {"D_94596_FREQ", d_94596_freq}, {"D_94596_CNT", d_94596_cnt}, {"D_94361_FREQ", d_94361_freq},
    {"D_94361_CNT4", d_94361_cnt4}, {"D_94361_CNT8", d_94361_cnt8},
    {"EV_925N314", ev_925n314},
    {"GSM_OPEN", gsm_open}, {"GSM_SEND_SMS", gsm_send_sms}, {"GSM_READ_SMS", gsm_read_sms},
    {"PID_SIMPLE", pid_simple},
    {"MBRTU_M_DISABLE", mbrtu_m_disable}, {"MBRTU_M_ENABLE", mbrtu_m_enable},
    {"MBRTU_M_STATUS", mbrtu_m_status}, {"MBTCP_M_DISABLE", mbtcp_m_disable},
    {"MBTCP_M_ENABLE", mbtcp_m_enable}, {"MBTCP_M_STATUS", mbtcp_m_status},
    {"MBUDP_M_DISABLE", mbudp_m_disable}, {"MBUDP_M_ENABLE", mbudp_m_enable},
    {"MBUDP_M_STATUS", mbudp_m_status},
    {"HART_SEND", hart_send}, {"HART_READ", hart_read}, {"HART_STATE", hart_state},
    {"D_GNSS52", d_gnss52},
    {"GETSYSUSAGE", getsysusage},
    {"TMR_STOP", tmr_stop}, {"TMR_START", tmr_start}, {"TMR_RESET", tmr_reset},
    {"TMR_GET", tmr_get},
};
// Taken from the array's size, so a new row is counted without further change. The array holds no
// end entry; the range checks against this count mark the end.
constexpr int kCount = int(sizeof kTable / sizeof kTable[0]);

// Forward to the public functions, so a walk through the registry source and a direct one follow
// the same rules.
int src_first(int* index) { return fblib_first(index); }
int src_next(int* index) { return fblib_next(index); }

// The members are set by position and must keep the order in which Q7FbSource declares them; the
// first and the last are left null.
constexpr Q7FbSource kSource = {nullptr, src_first, src_next, fblib_get_name, fblib_get_handler,
                                nullptr};

}  // namespace

int fblib_first(int* index) {
  // A null index answers 0, the same as an empty table.
  if (!index) return 0;
  *index = 0;
  return fblib_get_handler(0) != nullptr;
}

int fblib_next(int* index) {
  if (!index) return 0;
  // The index moves even when the walk ends: from the last entry, kCount - 1, it goes to kCount
  // and the answer is 0. Further calls keep counting up and still answer 0, so a new walk must
  // begin with fblib_first.
  ++*index;
  return fblib_get_handler(*index) != nullptr;
}

// Negative and too large indexes give null. The text is a string literal, valid for the whole run
// and not to be freed.
const char* fblib_get_name(int index) {
  return index >= 0 && index < kCount ? kTable[index].name : nullptr;
}

// Shares the bounds of fblib_get_name, so an index that has a handler also has a name. Both walk
// functions rely on the null given here for index kCount.
Q7FbHandler fblib_get_handler(int index) {
  return index >= 0 && index < kCount ? kTable[index].handler : nullptr;
}

int fblib_count() { return kCount; }

const Q7FbSource* fblib_source() { return &kSource; }

// Hands over the address of a static constant, which stays valid until the program ends, so the
// registry may keep the pointer.
void fblib_install() { Q7Fb_SetSource(Q7FB_SRC_MAKER, &kSource); }

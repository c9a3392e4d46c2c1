// The maker's table: names in the order the registry and the workstation see them.
#include "fblib/fb_table.h"

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/drv_sys.h"
#include "fblib/fb_handlers.h"

namespace {

// One row of the library: a name and its handler. A row has no number of its own; its position in
// kTable is the index used by the fblib_ functions, by g_reported and by kLater.
struct Entry {
  const char* name;
  Q7FbHandler handler;  // null: not built in this driver (see later_handler)
};

using namespace fbh;

// Position is identity here: inserting or moving a row shifts the index of those after it.
// Replacing a nullptr with a handler is enough to bring an entry to life, as the fallback is used
// for null rows only. For a name that stands twice, set the handler on the first row; the later
// one, left null, picks it up from there.
constexpr Entry kTable[] = {
    {"ARCOUNT", arcount}, {"ARFIND", arfind}, {"ARFILL", arfill}, {"ARMIN", armin},
    {"ARMAX", armax}, {"ARSORT", arsort},
    {"PID", pid}, {"CTUR", ctur}, {"CTDR", ctdr}, {"CTUDR", ctudr},
    {"ACTIVERTSWITCH", nullptr}, {"GETACTIVERTSTAT", nullptr},
    {"TIME_GET", time_get}, {"TIME_SET", time_set},
    {"COM_OPEN", com_open}, {"COM_CLOSE", com_close}, {"COM_TEST", com_test},
    {"COM_CLEAR", com_clear}, {"COM_SEND", com_send}, {"COM_RECV", com_recv},
    {"COM_SEND_STR", com_send_str}, {"COM_STATUS", com_status},
    {"_3G_CONNECT", nullptr}, {"_3G_DISCONNECT", nullptr}, {"_3G_STATE", nullptr},
    {"_3G_READ_CMD", nullptr}, {"_3G_OPTION", nullptr}, {"F_DIR", nullptr},
    {"F_CP_DIR", nullptr}, {"F_DEL_DIR", nullptr}, {"CONVERT_TO_ENG", nullptr},
    {"CONVERT_TO_PHY", nullptr}, {"MSGARY_W", nullptr}, {"PUB_STRING", nullptr},
    {"COUNTER_START", nullptr}, {"COUNTER_STOP", nullptr}, {"COUNTER_GET", nullptr},
    {"COUNTER_RESET", nullptr}, {"COUNTER_STATE", nullptr},
    {"RETAIN_VAR", retain_var}, {"RETAIN_ARY", retain_ary},
    {"RETAIN_FLAG_SET", retain_flag_set}, {"RETAIN_FLAG_GET", retain_flag_get},
    {"RETAIN_FLAG_CLR", retain_flag_clr},
    {"PAC_BATTERY", pac_battery}, {"EEP_READ", eep_read}, {"EEP_WRITE", eep_write},
    {"PAC_REBOOT", pac_reboot},
    {"SEND_FILE_TO", nullptr}, {"SEND_FILE_STATE", nullptr}, {"SEND_FILE_ABORT", nullptr},
    {"PAC_SN", pac_sn},
    {"PWM_6549Y", nullptr},
    {"D_4326", nullptr}, {"D_4462", nullptr}, {"D_4519", nullptr}, {"D_4519_V2", nullptr},
    {"D_4235", nullptr}, {"D_4641", nullptr}, {"D_4293", nullptr}, {"D_4354", nullptr},
    {"D_4354N", nullptr}, {"D_4362", nullptr}, {"D_4362K_10", nullptr},
    {"D_4362K_20", nullptr}, {"D_4415", nullptr}, {"D_4415K", nullptr}, {"D_4539S", nullptr},
    {"D_4246", nullptr}, {"D_4513", nullptr}, {"D_4395", nullptr}, {"D_4395S", nullptr},
    {"D_4619", nullptr},
    {"D_4526", nullptr}, {"D_4314", nullptr}, {"D_4645", nullptr}, {"D_4192", nullptr},
    {"D_4953", nullptr}, {"D_4654", nullptr}, {"D_4125", nullptr}, {"D_4439", nullptr},
    {"D_4216", nullptr}, {"D_4592", nullptr}, {"D_4541", nullptr}, {"D_4256", nullptr},
    {"D_4635", nullptr}, {"D_4914", nullptr}, {"D_4152", nullptr}, {"D_4261", nullptr},
    {"D_4524", nullptr}, {"D_4136", nullptr},
    {"D_4215_FREQ", nullptr}, {"D_4215_CNT", nullptr}, {"D_4229", nullptr},
    {"D_94326", nullptr}, {"D_94235", nullptr}, {"D_94293", nullptr}, {"D_94354", nullptr},
    {"D_94362", nullptr}, {"D_94362A_08", nullptr}, {"D_94362A_16", nullptr},
    {"D_94362K_10", nullptr}, {"D_94362K_20", nullptr}, {"D_94415", nullptr},
    {"D_94415K", nullptr}, {"D_94539", nullptr}, {"D_94539K", nullptr}, {"D_94395", nullptr},
    {"D_94395T", nullptr}, {"D_94395T_OPW", nullptr}, {"D_94395F", nullptr},
    {"D_94395F_OPW", nullptr}, {"D_94164N", nullptr}, {"D_94452T", nullptr},
    {"D_94452T_OPW", nullptr}, {"D_94452F", nullptr}, {"D_94452F_OPW", nullptr},
    {"D_94452M", nullptr}, {"D_94452M_20V", nullptr},
    {"D_94251", nullptr}, {"D_94143", nullptr}, {"D_94143", nullptr}, {"D_94526", nullptr},
    {"D_94314", nullptr}, {"D_94231", nullptr}, {"D_94125", nullptr}, {"D_94439", nullptr},
    {"D_94216", nullptr}, {"D_94345", nullptr}, {"D_94592", nullptr}, {"D_94329", nullptr},
    {"D_94541", nullptr}, {"D_94256", nullptr}, {"D_94914", nullptr}, {"D_94152", nullptr},
    {"D_94965", nullptr}, {"D_94261", nullptr}, {"D_94524", nullptr}, {"D_94325", nullptr},
    {"D_94634", nullptr},
    {"D_94596_FREQ", nullptr}, {"D_94596_CNT", nullptr}, {"D_94361_FREQ", nullptr},
    {"D_94361_CNT4", nullptr}, {"D_94361_CNT8", nullptr},
    {"EV_925N314", nullptr},
    {"GSM_OPEN", nullptr}, {"GSM_SEND_SMS", nullptr}, {"GSM_READ_SMS", nullptr},
    {"PID_SIMPLE", pid_simple},
    {"MBRTU_M_DISABLE", mbrtu_m_disable}, {"MBRTU_M_ENABLE", mbrtu_m_enable},
    {"MBRTU_M_STATUS", mbrtu_m_status}, {"MBTCP_M_DISABLE", mbtcp_m_disable},
    {"MBTCP_M_ENABLE", mbtcp_m_enable}, {"MBTCP_M_STATUS", mbtcp_m_status},
    {"MBUDP_M_DISABLE", mbudp_m_disable}, {"MBUDP_M_ENABLE", mbudp_m_enable},
    {"MBUDP_M_STATUS", mbudp_m_status},
    {"HART_SEND", nullptr}, {"HART_READ", nullptr}, {"HART_STATE", nullptr},
    {"D_GNSS52", nullptr},
    {"GETSYSUSAGE", getsysusage},
    {"TMR_STOP", tmr_stop}, {"TMR_START", tmr_start}, {"TMR_RESET", tmr_reset},
    {"TMR_GET", tmr_get},
};
// Taken from the table, so a new row also enlarges g_reported and kLater, which are indexed alike.
constexpr int kCount = int(sizeof kTable / sizeof kTable[0]);

// STAND-IN: the entries with a null handler belong to blocks this driver does not build yet
// (redundancy, remote and slot modules, counters and PWM, file sending, GSM, GNSS, HART,
// directories, 3G). They stay in the table so that the names, their order and the
// workstation's listing are those of the finished library. Each answers command 9 with 1,
// so an application that calls one still runs; the first call reports that the block is not
// built and the call does nothing (its outputs keep their values).
std::atomic<bool> g_reported[kCount];

template <int I>
uint32_t later_handler(int command, Q7Database*, void*, void*, const uint16_t*,
                       const uint16_t*) {
  if (command == Q7FB_CHECK_ARGS) return 1;
  // The command is tested first, so that only a run can use up the one report. The exchange is
  // atomic: of several simultaneous first calls, exactly one sees false and reports.
  if (command == Q7FB_RUN && !g_reported[I].exchange(true))
    drv_report_error("%s is not built in this driver; the call does nothing", kTable[I].name);
  return 0;
}

// Expands the indices into one function per row: for 0, 1, 2 the array would be later_handler<0>,
// later_handler<1>, later_handler<2>.
template <size_t... I>
constexpr std::array<Q7FbHandler, kCount> later_handlers(std::index_sequence<I...>) {
  return {later_handler<int(I)>...};
}
// Filled at compile time for every row, including those with a real handler, so that a table index
// can be used here unchanged.
constexpr std::array<Q7FbHandler, kCount> kLater = later_handlers(std::make_index_sequence<kCount>());

int src_first(int* index) { return fblib_first(index); }
int src_next(int* index) { return fblib_next(index); }

// Holds only function pointers and nulls, and has static storage, so its address stays valid after
// fblib_install hands it over.
constexpr Q7FbSource kSource = {nullptr, src_first, src_next, fblib_get_name, fblib_get_handler,
                                nullptr};

}  // namespace

// Starts a walk at row 0. The result is 1 while *index names a row and 0 otherwise; a null pointer
// gives 0.
int fblib_first(int* index) {
  if (!index) return 0;
  *index = 0;
  return fblib_get_handler(0) != nullptr;
}

// Steps first and tests afterwards: from the last row, *index becomes kCount and the result is 0.
// Entries not built do not end the walk, because fblib_get_handler gives them a fallback instead
// of null.
int fblib_next(int* index) {
  if (!index) return 0;
  ++*index;
  return fblib_get_handler(*index) != nullptr;
}

// The text is a literal of the table, so callers need not copy or free it.
const char* fblib_get_name(int index) {
  return index >= 0 && index < kCount ? kTable[index].name : nullptr;
}

// Null means only that the index is out of range; the walk functions rely on this to find the end.
Q7FbHandler fblib_get_handler(int index) {
  if (index < 0 || index >= kCount) return nullptr;
  // A row's own handler wins, even when the same name stands earlier. For the second D_94143, at
  // index i, the search stops at i - 1 and returns that row's fallback, so both rows share one
  // flag and one report. The recursion goes one level deep, since the first row of a name finds no
  // earlier match.
  if (kTable[index].handler) return kTable[index].handler;
  // A name that stands twice has one handler.
  for (int k = 0; k < index; ++k)
    if (std::strcmp(kTable[k].name, kTable[index].name) == 0) return fblib_get_handler(k);
  return kLater[size_t(index)];
}

// Counts rows, not distinct names: repeated names and entries not built are included.
int fblib_count() { return kCount; }

const Q7FbSource* fblib_source() { return &kSource; }

void fblib_install() { Q7Fb_SetSource(Q7FB_SRC_MAKER, &kSource); }

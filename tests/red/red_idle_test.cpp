// Without a role (this build's start-up) the layer is idle: every entry the rest of the driver
// calls is safe and does nothing, the blocks give zeros and FALSE, a redundant serial link
// record is refused with error 521. The adapter operations only change the registry and
// record their calls; the host's network is never touched outside a test's namespace.
#include <gtest/gtest.h>

#include <cstring>

#include "comm/q7_cs.h"
#include "core/drv_main.h"
#include "core/drv_red.h"
#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "host/ndis.h"
#include "host/registry.h"
#include "platform/io/slot_io.h"
#include "platform/lan.h"
#include "redundancy/q7_red_blocks.h"
#include "tests/lifecycle/life_support.h"
#include "tests/red/red_support.h"

namespace {

using namespace redtest;

TEST(RedundancyIdle, EveryEntryIsSafeWithoutARole) {
  // A null context is the precondition for the rest of the test: it stands for a driver without a
  // role. The assertion is fatal, so the calls below are not run against a context some earlier
  // code had set up.
  ASSERT_EQ(Q7Red_DriverContext(), nullptr);
  EXPECT_EQ(Q7Red_SelectDriverRole(), 0);  // no test-only role given
  EXPECT_EQ(Q7Red_TakeSwitchRequest(nullptr), 0);
  EXPECT_EQ(Q7Red_IsSendingCode(nullptr), 0);
  EXPECT_EQ(Q7Red_StandbyConnected(nullptr), 0);
  EXPECT_EQ(Q7Red_SwitchToPassive(), 0);
  EXPECT_EQ(Q7Red_OpenAliveLink(), 0);
  EXPECT_EQ(Q7Red_PartnerState(), 0);
  EXPECT_EQ(Q7Red_SharedAddress(), 0);
  EXPECT_EQ(Q7Red_TakeOverFlag(), 0);
  EXPECT_EQ(Q7Red_MirrorActivity(), 0);
  EXPECT_EQ(Q7Red_ConfigureMirrors(nullptr, 0), 0);
  // Starts at a nonzero value so that the 0 checked afterwards must have been written by the call,
  // not left over. With no database the checksum comes back as all ones, which a caller can tell
  // from the 0 that most of these entries return.
  uint32_t size = 7;
  EXPECT_EQ(Q7Red_CodeCrc(nullptr, &size), 0xFFFFFFFFu);
  EXPECT_EQ(size, 0u);
  // The set is initialised first, so the cache fill gets a valid, empty set and the missing
  // database is the only unusual argument.
  Q7MemSet set;
  Q7Mem_InitSet(&set, 0);
  Q7Red_FillCodeCache(nullptr, &set);
  Q7Red_InvalidateCodeCache(nullptr);
  Q7Red_NotifyCodeChanged(nullptr);
  Q7Red_SetAppRunning(nullptr, 1);
  Q7Red_PrepareExchange(nullptr, 640, nullptr);
  Q7Red_TakeSnapshot(nullptr, nullptr);
  Q7Red_CheckSendTimeout(nullptr);
  Q7Red_EndCycle(nullptr);
  Q7Red_ReleaseExchange(nullptr);
  Q7Red_ResetStandby(nullptr);
  Q7Red_ResetMirrors();
  Q7Red_StopClientThread();  // returns at once: none ever ran
  Q7Red_StopThreads();
  Q7Red_KernelExit();
  Q7Red_CloseAliveLink();
  Q7Red_DeleteServer(nullptr);
  Q7Red_DeleteClient(nullptr);
  EXPECT_EQ(Q7Red_RunClient(nullptr), 0);
}

// A workstation query (kind 128) reaches no server: nothing is queued on the slot.
TEST(RedundancyIdle, AQueryIsUnanswered) {
  Q7CsServer cs{};
  Q7CsSettings settings{};
  settings.tcp_port = 0;
  settings.no_discovery = 1;
  Q7Cs_Open(&cs, &settings);
  Q7Red_AnswerQuery(nullptr, &cs, 1);
  // The server and its slots start zeroed, so a set answer bit could only come from the call
  // above.
  EXPECT_EQ(cs.slots[0].flags & Q7CS_ANSWER, 0);
  Q7Cs_Close(&cs);
}

TEST(RedundancyIdle, BlocksGiveZerosAndFalse) {
  InstallKernel();
  PairApp app = MakePairApp();
  BuiltApp built(app.image);
  ASSERT_EQ(built.rc(), 0);
  Q7Database* db = built.db();
  // Every output set first, so that the zeros are the blocks' own.
  for (uint16_t b : {app.present, app.connected, app.running, app.swap, app.swout})
    *static_cast<uint8_t*>(Q7DB_GetVarPtr8(db, b)) = 1;
  built.set_dint(app.alerts, 5);
  // Four bytes, low byte first, make the time value 1. The 0 read back after the cycle therefore
  // has to come from the block.
  std::memcpy(Q7DB_GetVarPtrTime(db, app.estimate), "\x01\0\0\0", 4);
  *static_cast<uint8_t*>(Q7DB_GetVarPtr8(db, app.sw)) = 1;  // a rising edge without a server
  // One cycle is enough: the blocks run in it and overwrite the outputs preset above, 1 to 0 for
  // the flags and 5 to 0 for the alerts.
  Q7VM_Cycle(db, 1000, nullptr);
  for (uint16_t b : {app.present, app.connected, app.running, app.swap, app.swout})
    EXPECT_EQ(*static_cast<uint8_t*>(Q7DB_GetVarPtr8(db, b)), 0) << b;
  EXPECT_EQ(built.dint(app.alerts), 0);
  uint32_t estimate = 1;
  std::memcpy(&estimate, Q7DB_GetVarPtrTime(db, app.estimate), 4);
  EXPECT_EQ(estimate, 0u);
  // The rising edge on the switch input must not leave a request behind that a later caller would
  // take.
  EXPECT_EQ(Q7Red_TakeSwitchRequest(nullptr), 0);
}

TEST(RedundancyIdle, RedundantSerialLinkRecordNeedsARole) {
  InstallKernel();
  TempRoot root;
  Q7ImageBuilder b;
  b.app("LINK", 1).period_ms(5);
  b.var_dint("COUNT", 0);
  // The record names its status variables only by the first one and a count, so L0 to L15 are
  // declared in one unbroken run of 16, matching the count below.
  Q7Var first = b.var_bool("L0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("L" + std::to_string(i), false);
  // 16 pairs (COM number, silence time-out): COM2 for 3 s.
  Q7IoRecord link{};
  link.type = 58;
  link.device = 1;
  link.first = first;
  link.count = 16;
  // Each pair is packed in one word: the low byte 0x02 is the COM number and the high byte 0x03
  // the time-out in seconds. The zero words configure no further port.
  link.params = {0x0302, 0, 0, 0, 0, 0, 0, 0};
  b.io_config(Q7Builder_IoChain({link}));
  AddProgram(b, "MAIN", "RET");
  BuiltApp built(b.build());
  // Loading has to succeed: the refusal is looked for in the error list, not in the load result.
  ASSERT_EQ(built.rc(), 0);
  // This global flag is raised for exactly one cycle and lowered again at once, so that tests run
  // later in the same process do not see a first cycle.
  drv_first_cycle = 1;
  Q7VM_Cycle(built.db(), 1000, nullptr);
  drv_first_cycle = 0;
  std::vector<uint16_t> errors = built.error_codes();
  // Searched for anywhere in the list, so other errors logged by the same cycle do not matter.
  EXPECT_NE(std::find(errors.begin(), errors.end(), 521), errors.end());
}

// ---- adapter operations ----------------------------------------------------------------------

class Adapters : public ::testing::Test {
 protected:
  // Gives each test an empty call record and known registry contents. The LAN1 settings are then
  // read into the driver's own copies, because loading the registry text alone would leave
  // lan_lan1_address with whatever an earlier test put there.
  void SetUp() override {
    host_lan_calls_clear();
    ASSERT_EQ(host_registry_load_text("[Comm\\LAN1\\Parms\\TcpIp]\n"
                                      "IpAddress = multi:\"192.168.1.10\"\n"
                                      "Subnetmask = multi:\"255.255.255.0\"\n"
                                      "[Comm\\LAN2\\Parms\\TcpIp]\n"
                                      "IpAddress = multi:\"10.0.0.10\"\n"),
              0);
    lan_read_settings_lan1();
  }
  // Reads a registry value back as text, with distinct marks for what is absent: "?" when the key
  // cannot be opened, "-" when the key exists but the value cannot be read. A number is shown from
  // its low 16 bits only, so 4 gives "dword:4"; of a multi-string only the first string is
  // returned.
  std::string Value(const char* key_name, const char* value) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return "?";
    uint8_t buffer[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
    // stored value has no terminator.
    DWORD n = sizeof buffer - 1, type = 0;
    LONG rc = RegQueryValueEx(key, value, nullptr, &type, buffer, &n);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "-";
    if (type == REG_DWORD) return "dword:" + std::to_string(buffer[0] | buffer[1] << 8);
    return reinterpret_cast<const char*>(buffer);
  }
};

TEST_F(Adapters, SetIpWritesTheRegistryAndARebindReadsItBackWithoutTouchingTheHost) {
  // Must hold before any adapter call: with applying allowed, the rebind below could act on real
  // interfaces instead of only being recorded.
  ASSERT_FALSE(host_lan_apply_allowed());
  lan_set_ip(1, "192.168.1.11", "255.255.0.0", 0, "192.168.1.1");
  EXPECT_EQ(Value("Comm\\LAN1\\Parms\\TcpIp", "IpAddress"), "192.168.1.11");
  EXPECT_EQ(Value("Comm\\LAN1\\Parms\\TcpIp", "Subnetmask"), "255.255.0.0");
  EXPECT_EQ(Value("Comm\\LAN1\\Parms\\TcpIp", "DefaultGateway"), "192.168.1.1");
  EXPECT_EQ(Value("Comm\\LAN1\\Parms\\TcpIp", "EnableDHCP"), "dword:0");
  EXPECT_STREQ(lan_lan1_address, "192.168.1.10");  // read again only by the rebind
  lan_rebind_lan1();
  EXPECT_STREQ(lan_lan1_address, "192.168.1.11");
  EXPECT_STREQ(lan_lan1_mask, "255.255.0.0");
  // A text not given is left; other adapter numbers do nothing.
  lan_set_ip(1, nullptr, "255.255.255.0", 0, nullptr);
  EXPECT_EQ(Value("Comm\\LAN1\\Parms\\TcpIp", "IpAddress"), "192.168.1.11");
  lan_set_ip(3, "1.2.3.4", "255.0.0.0", 0, nullptr);
  lan_set_power(3, 0);
  // Exactly one entry: writing the address leaves no record of its own, and the calls for adapter
  // 3 leave none either.
  EXPECT_EQ(host_lan_calls(), (std::vector<std::string>{"rebind LAN1 192.168.1.11/255.255.0.0"}));
}

TEST_F(Adapters, PowerGoesThroughNdisPowerAndTheDeviceState) {
  EXPECT_EQ(lan_is_powered(1), 1);
  lan_set_power(1, 0);
  // Switching off stores 4 under the adapter's name, matching the recorded D4; adapter 2 keeps its
  // own state.
  EXPECT_EQ(Value("Comm\\NdisPower", "LAN1"), "dword:4");
  EXPECT_EQ(lan_is_powered(1), 0);
  EXPECT_EQ(lan_is_powered(2), 1);
  lan_set_power(1, 1);
  // Switching on removes the value instead of storing 0. The "-" shows that the key itself stays.
  EXPECT_EQ(Value("Comm\\NdisPower", "LAN1"), "-");
  EXPECT_EQ(lan_is_powered(1), 1);
  EXPECT_EQ(host_lan_calls(), (std::vector<std::string>{"power LAN1 D4", "power LAN1 D0"}));
}

TEST_F(Adapters, TemporaryAddressComesFromTheTickAndTheRole) {
  // The tick is set and held so that the address is repeatable. Its two middle bytes appear as the
  // middle octets: 0xCD is 205 and 0xAB is 171.
  host_set_tick(0x88ABCD00u);
  host_hold_tick(true);
  // Room for the longest dotted address, 15 characters, and its terminator.
  char text[16];
  // With the tick held, only the last octet changes with the role: 251, 253 and 255, so
  // controllers with different roles get different addresses even from the same tick.
  struct { int32_t role; const char* expected; } cases[] = {
      {0, "218.205.171.251"}, {7, "218.205.171.253"}, {9, "218.205.171.255"}};
  for (auto& c : cases) {
    drv_rotary_switch = c.role;
    lan_make_temp_ip(text);
    EXPECT_STREQ(text, c.expected) << c.role;
  }
  // Both the switch position and the held tick are process-wide, so they are put back for the
  // tests that follow.
  drv_rotary_switch = 0;
  host_hold_tick(false);
}

}  // namespace

// The simulated controller: settings, slot registers, status port, watchdog, memory areas.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "host/ce_base.h"
#include "host/iphlpapi.h"
#include "host/pac_sdk.h"
#include "tests/host/host_test_root.h"

class HostPac : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    host_pac_load();  // files of this ROOT
    pac_EnableEEPROM(0);  // as at power-on, whatever a test before enabled
  }
  void TearDown() override {
    host_pac_load_text("");
    TempRoot::TearDown();
  }
};

TEST_F(HostPac, DefaultsWithoutSettingsFile) {
  EXPECT_EQ(pac_GetSlotCount(), 8);
  EXPECT_EQ(pac_GetRotaryID(), 0);
  EXPECT_EQ(pac_GetDIPSwitch(), 0u);
  char serial[32];
  pac_GetSerialNumber(serial);
  EXPECT_EQ(strlen(serial), 16u);
  EXPECT_EQ(_pac_inp(PAC_STATUS_PORT), 0);  // both batteries good
  EXPECT_EQ(pac_SDExists(), 0);             // no Micro_SD folder
  std::filesystem::create_directories(root_ / "Micro_SD");
  EXPECT_EQ(pac_SDExists(), 1);
}

TEST_F(HostPac, SettingsFile) {
  Write(Trelvane("controller.txt"),
        "# simulated controller\n"
        "slots = 3\nrotary = 9\ndip = 0xA5\nserial = 00112233445566778899\n"
        "battery1 = good\nbattery2 = low\nsd = 1\nslot 1 = plain 0x42\n");
  host_pac_load();
  EXPECT_EQ(pac_GetSlotCount(), 3);
  EXPECT_EQ(pac_GetRotaryID(), 9);
  EXPECT_EQ(pac_GetDIPSwitch(), 0xA5u);
  char serial[32];
  pac_GetSerialNumber(serial);
  EXPECT_STREQ(serial, "00112233445566778899");
  EXPECT_EQ(_pac_inp(PAC_STATUS_PORT), 4);
  EXPECT_EQ(pac_SDExists(), 1);
  int32_t base = _pac_get_slot_offset(1);
  EXPECT_EQ(_pac_inp(base), 0x42);        // register 0: the id byte
  _pac_outp(base + 2 * 3, 0x5A);
  EXPECT_EQ(_pac_inp(base + 2 * 3), 0x5A);
  EXPECT_EQ(_pac_inp(_pac_get_slot_offset(0)), 0xFF);  // empty slot
}

TEST_F(HostPac, MalformedLinesKeepDefaults) {
  struct Case {
    const char* line;
  } cases[] = {{"slots = 9"},          {"slots = -1"},     {"rotary = 16"},
               {"dip = 256"},          {"serial = xyz"},   {"serial = 0123"},
               {"battery1 = maybe"},   {"slot 8 = plain"}, {"slot 1 = plain 300"},
               {"nonsense"},           {"colour = red"},   {"slots = 99999999999999999999"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(host_pac_load_text(c.line), 1) << c.line;
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("controller.txt line 1"), std::string::npos) << c.line;
    EXPECT_EQ(pac_GetSlotCount(), 8) << c.line;
    EXPECT_EQ(pac_GetRotaryID(), 0) << c.line;
  }
  // Binary junk in the file: refused lines, no crash, defaults.
  Write(Trelvane("controller.txt"), "\x01\xff=\x80\n=\nslots=2\n");
  testing::internal::CaptureStderr();
  host_pac_load();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(pac_GetSlotCount(), 2);
}

TEST_F(HostPac, BoardModelsAndSlotCount) {
  struct Counter {
    uint8_t last_write = 0;
    uint32_t last_reg = 0;
  } counter;
  HostBoardModel model{"counter",
                       [](void*, uint32_t reg) { return uint8_t(0x80 + reg); },
                       [](void* c, uint32_t reg, uint8_t v) {
                         static_cast<Counter*>(c)->last_reg = reg;
                         static_cast<Counter*>(c)->last_write = v;
                       },
                       &counter};
  ASSERT_EQ(host_board_register(&model), 0);
  host_pac_load_text("slots = 2\nslot1 = COUNTER\n");  // model names ignore case
  int32_t base = _pac_get_slot_offset(1);
  EXPECT_EQ(_pac_inp(base + 2 * 5), 0x85);
  _pac_outp(base + 2 * 7, 0x11);
  EXPECT_EQ(counter.last_reg, 7u);
  EXPECT_EQ(counter.last_write, 0x11);
  EXPECT_EQ(_pac_inp(base + 1), 0xFF);  // odd addresses hold no register
  ASSERT_EQ(host_board_attach(3, &model), 0);
  EXPECT_EQ(_pac_inp(_pac_get_slot_offset(3)), 0xFF);  // slot 3 is past the slot count
  EXPECT_EQ(host_board_attach(8, &model), -1);
  pac_ChangeSlot(1);
  EXPECT_EQ(host_pac_selected_slot(), 1);
}

TEST_F(HostPac, RetainAndEepromSurviveReopen) {
  const uint8_t cells[4] = {1, 2, 3, 4};
  pac_WriteMemory(56000, cells, 4, 0);
  pac_WriteMemory(PAC_RETAIN_SIZE - 2, cells, 4, 0);  // clipped at the end of the area
  pac_WriteMemory(10, cells, 4, 1);                   // EEPROM not enabled: ignored
  pac_EnableEEPROM(1);
  pac_WriteMemory(20, cells, 4, 1);
  EXPECT_EQ(std::filesystem::file_size(root_ / Trelvane("retain.bin")), PAC_RETAIN_SIZE);

  host_pac_load();  // as after a restart
  uint8_t back[4] = {};
  pac_ReadMemory(56000, back, 4, 0);
  EXPECT_EQ(memcmp(back, cells, 4), 0);
  pac_ReadMemory(PAC_RETAIN_SIZE - 2, back, 4, 0);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[2], 0);  // outside the area reads 0
  pac_ReadMemory(10, back, 4, 1);
  EXPECT_EQ(back[0], 0);
  pac_ReadMemory(20, back, 4, 1);
  EXPECT_EQ(memcmp(back, cells, 4), 0);
  pac_ReadMemory(0, back, 4, 7);  // no such area
  EXPECT_EQ(back[0], 0);
}

TEST_F(HostPac, ShortRetainFileKeepsItsBytes) {
  Write(Trelvane("retain.bin"), "\x07\x08");
  host_pac_load();
  uint8_t back[3] = {9, 9, 9};
  testing::internal::CaptureStderr();
  pac_ReadMemory(0, back, 3, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(back[0], 7);
  EXPECT_EQ(back[1], 8);
  EXPECT_EQ(back[2], 0);
  EXPECT_EQ(std::filesystem::file_size(root_ / Trelvane("retain.bin")), PAC_RETAIN_SIZE);
}

TEST_F(HostPac, WatchdogRecordsLateRefresh) {
  uint32_t before = host_pac_watchdog_expiries();
  host_set_tick(1000);
  pac_EnableWatchDog(1, 90000);
  pac_RefreshWatchDog(1);
  EXPECT_EQ(host_pac_watchdog_expiries(), before);
  host_set_tick(1000 + 90001 + 10);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(host_pac_watchdog_expired());
  pac_RefreshWatchDog(1);  // the same expiry is counted once
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("watchdog"), std::string::npos);
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 1);
  pac_DisableWatchDog(1);
  host_set_tick(500000);
  EXPECT_EQ(host_pac_watchdog_expiries(), before + 1);  // disabled: no expiry
  host_set_tick(1000);
}

TEST_F(HostPac, RebootEndsTheProcessWithItsCode) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    pac_Reboot();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), PAC_REBOOT_EXIT_CODE);
}

TEST_F(HostPac, AdapterListNamesLan1First) {
  DWORD size = 0;
  DWORD result = GetAdaptersInfo(nullptr, &size);
  if (result == ERROR_NO_DATA) GTEST_SKIP() << "no network interface besides the loopback";
  ASSERT_EQ(result, ERROR_BUFFER_OVERFLOW);
  std::vector<uint8_t> buffer(size);
  auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(GetAdaptersInfo(info, &size), 0u);
  EXPECT_STREQ(info->AdapterName, "LAN1");
  EXPECT_NE(info->IpAddressList.IpAddress.String[0], 0);
  // Naming an interface for LAN2 moves that name onto it.
  host_pac_load_text((std::string("lan2 = ") + info->Description).c_str());
  ASSERT_EQ(GetAdaptersInfo(info, &size), 0u);
  EXPECT_STREQ(info->AdapterName, "LAN2");
}

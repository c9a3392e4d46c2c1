// Link flags, the minute-change rule, and the SDK primitives over the simulated controller.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/drv_monitor.h"
#include "core/drv_options.h"
#include "core/os/drv_clock.h"
#include "core/os/q7_clock.h"
#include "host/ce_base.h"
#include "host/ce_files.h"
#include "host/iphlpapi.h"
#include "host/pac_sdk.h"
#include "platform/pac_prim.h"
#include "sim/board_model.h"
#include "tests/support/driver_proc.h"

namespace fs = std::filesystem;

namespace {

TEST(DrvMonitor, LinkFlagsFromAdapterList) {
  struct Case {
    const char* label;
    std::vector<DrvAdapter> list;
    uint8_t lan1, lan2;
  } cases[] = {
      {"both up", {{"LAN1", "10.0.0.5"}, {"LAN2", "192.168.1.5"}}, 1, 1},
      {"LAN2 without address", {{"LAN2", "0.0.0.0"}, {"LAN1", "10.0.0.5"}}, 1, 0},
      {"none seen", {{"WLAN", "10.0.0.9"}}, 0, 0},
      {"empty list", {}, 0, 0},
      {"only eight are looked at",
       {{"a", "1.1.1.1"}, {"b", "1.1.1.1"}, {"c", "1.1.1.1"}, {"d", "1.1.1.1"},
        {"e", "1.1.1.1"}, {"f", "1.1.1.1"}, {"g", "1.1.1.1"}, {"LAN2", "1.1.1.1"},
        {"LAN1", "1.1.1.1"}},
       0, 1},
      {"walk stops when both were seen",
       {{"LAN1", "1.1.1.1"}, {"LAN2", "2.2.2.2"}, {"LAN1", "0.0.0.0"}}, 1, 1},
      {"missing address text", {{"LAN1", nullptr}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // 7 is neither flag value, so a flag that the call left unwritten would show, also for the
    // empty list.
    uint8_t lan1 = 7, lan2 = 7;
    drv_link_flags_from_adapters(c.list.data(), int(c.list.size()), &lan1, &lan2);
    EXPECT_EQ(lan1, c.lan1);
    EXPECT_EQ(lan2, c.lan2);
  }
}

TEST(DrvClock, MinuteChangeIgnoresSecondsAndWeekday) {
  // Day and weekday stand in a different order in the two types: 10, 1 here is day 10, weekday 1,
  // while 2, 10 below is weekday 2, day 10.
  DrvClockCopy copy{2018, 12, 10, 1, 8, 30, 15};
  ClockSnapshot same{2018, 12, 2, 10, 8, 30, 59, 999};  // other second, weekday and ms
  EXPECT_FALSE(drv_minute_differs(copy, same));
  ClockSnapshot next_minute = same;
  next_minute.minute = 31;
  EXPECT_TRUE(drv_minute_differs(copy, next_minute));
  // Copied from same again, so the minute is back at 30 and the year alone differs.
  ClockSnapshot next_year = same;
  next_year.year = 2019;
  EXPECT_TRUE(drv_minute_differs(copy, next_year));
}

// A board whose registers are plain bytes.
struct RegisterBoard {
  // Masking with 15 keeps each register number inside these 16 bytes; register 16 would land on 0.
  uint8_t regs[16] = {};
  static uint8_t read(void* c, uint32_t r) { return static_cast<RegisterBoard*>(c)->regs[r & 15]; }
  static void write(void* c, uint32_t r, uint8_t v) { static_cast<RegisterBoard*>(c)->regs[r & 15] = v; }
};

TEST(PacPrimitives, DigitalRegistersAreActiveLowInputsAndLowByteFirstOutputs) {
  static RegisterBoard board;
  SimBoardModel model{"test-registers", RegisterBoard::read, RegisterBoard::write, &board};
  ASSERT_EQ(sim_board_attach(3, &model), 0);
  slot_init_offsets();
  EXPECT_EQ(slot_get_base(3), _pac_get_slot_offset(3));

  board.regs[1] = 0xFF;
  EXPECT_EQ(slot_read_di8(3), 0x00u);
  board.regs[1] = 0x00;
  EXPECT_EQ(slot_read_di8(3), 0xFFu);
  // Inputs are inverted and register 1 is the low byte: its 0x0F becomes 0xF0, the 0xF0 in
  // register 2 becomes 0x0F, together 0x0FF0.
  board.regs[1] = 0x0F;
  board.regs[2] = 0xF0;
  EXPECT_EQ(slot_read_di16(3), 0x0FF0u);

  slot_write_do16(3, 0x1234);
  EXPECT_EQ(board.regs[0], 0x34);
  EXPECT_EQ(board.regs[1], 0x12);
  slot_write_do32(3, 0xA1B2C3D4);
  EXPECT_EQ(board.regs[0], 0xD4);
  EXPECT_EQ(board.regs[3], 0xA1);
  // Starts at register 2, so its high byte 0xBE replaces the 0xA1 just left in register 3.
  slot_write_reg2_16(3, 0xBEEF);
  EXPECT_EQ(board.regs[2], 0xEF);
  EXPECT_EQ(board.regs[3], 0xBE);
  sim_board_attach(3, nullptr);
}

// A good battery reads 99 and a low one 0. The two mixed rows would fail if the flags were
// swapped.
TEST(PacPrimitives, BatteryFlagsFromTheStatusPort) {
  struct Case {
    const char* settings;
    int16_t flag1, flag2;
  } cases[] = {
      {"battery1 = good\nbattery2 = good\n", 99, 99},
      {"battery1 = low\nbattery2 = low\n", 0, 0},
      {"battery1 = good\nbattery2 = low\n", 99, 0},
      {"battery1 = low\nbattery2 = good\n", 0, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(host_pac_load_text(c.settings), 0);
    std::atomic<int16_t> flag1{-1}, flag2{-1};
    drv_read_battery_flags(&flag1, &flag2);
    EXPECT_EQ(flag1.load(), c.flag1);
    EXPECT_EQ(flag2.load(), c.flag2);
  }
  host_pac_load_text("");
}

TEST(PacPrimitives, SerialNumberIsReadOnce) {
  uint8_t first[8], second[8];
  EXPECT_EQ(drv_get_serial_number(first), 0);
  EXPECT_EQ(drv_get_serial_number(second), 0);
  EXPECT_EQ(0, memcmp(first, second, 8));
}

}  // namespace

namespace {

TEST(DrvClock, SnapshotPublishesTheLocalTimeAndFlagsMinuteChanges) {
  // SYSTEMTIME has the weekday before the day, so 1, 10 means Monday the 10th.
  SYSTEMTIME t{2018, 12, 1, 10, 8, 30, 15, 250};
  host_set_local_time(&t);
  drv_take_clock_snapshot();
  ClockSnapshot s = Q7Os_ReadClock();
  EXPECT_EQ(s.year, 2018);
  EXPECT_EQ(s.month, 12);
  EXPECT_EQ(s.weekday, 1);
  EXPECT_EQ(s.day, 10);
  EXPECT_EQ(s.hour, 8);
  EXPECT_EQ(s.minute, 30);
  EXPECT_EQ(s.second, 15);
  EXPECT_EQ(s.ms, 250);

  // Cleared by hand because the snapshot above may already have flagged a change against the time
  // held before it.
  drv_minute_changed = 0;
  t.wSecond = 59;
  host_set_local_time(&t);
  drv_take_clock_snapshot();
  EXPECT_EQ(drv_minute_changed.load(), 0);
  // 8:31:00 is just one second after 8:30:59, yet the minute differs and the flag must rise.
  t.wMinute = 31;
  t.wSecond = 0;
  host_set_local_time(&t);
  drv_take_clock_snapshot();
  EXPECT_EQ(drv_minute_changed.load(), 1);
  host_set_local_time(nullptr);
}

// Each test gets a root directory of its own, set as the host's root, so the shortcuts and desktop
// folders are looked up inside it; it is removed afterwards.
class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testproc::make_root("/tmp/trelvane-lnk");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
  }
  void TearDown() override {
    testproc::remove_root(root_);
  }
  void put(const fs::path& name, const std::string& text) {
    std::ofstream(root_ / "System_Disk" / "Trelvane" / name) << text;
  }
  fs::path root_;
};

TEST_F(ShortcutTest, CopiedToTheFirstDesktopFolderThatTakesThem) {
  put("Trelvane_RX_5000.lnk", "driver");
  put("schedule_in_PAC.lnk", "schedule");
  fs::create_directories(root_ / "Windows" / "桌面");  // no Desktop folder: the next one
  drv_copy_shortcuts();
  EXPECT_TRUE(fs::exists(root_ / "Windows" / "桌面" / "Trelvane_RX_5000.lnk"));
  EXPECT_TRUE(fs::exists(root_ / "Windows" / "桌面" / "schedule_in_PAC.lnk"));

  // The other desktop folder still exists, yet the new text has to arrive in Desktop, which is
  // tried ahead of it.
  fs::create_directories(root_ / "Windows" / "Desktop");
  put("Trelvane_RX_5000.lnk", "newer");
  drv_copy_shortcuts();
  std::ifstream in(root_ / "Windows" / "Desktop" / "Trelvane_RX_5000.lnk");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "newer");
}

// Neither call may create a desktop folder itself, which is why Windows must still be absent at
// the end.
TEST_F(ShortcutTest, MissingSourcesAndDesktopsAreSilent) {
  drv_copy_shortcuts();  // nothing to copy
  put("schedule_in_PAC.lnk", "schedule");
  drv_copy_shortcuts();  // no desktop folder at all
  EXPECT_FALSE(fs::exists(root_ / "Windows"));
}

}  // namespace

namespace {

// The adapter scan over the host's adapter list, with controller.txt naming the adapters.
class AdapterScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testproc::make_root("/tmp/trelvane-lan");
    ASSERT_EQ(host_set_root(root_.c_str()), 0);
  }
  void TearDown() override {
    host_pac_load_text("");
    testproc::remove_root(root_);
  }
  // Runs the whole path from settings to flags: the file is written, host_pac_load reads it, a
  // scan is opened, its adapters are listed, and the flags are taken from that list before the
  // scan is closed.
  void scan_with(const std::string& settings, uint8_t* lan1, uint8_t* lan2) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before host_pac_load reads it.
    std::ofstream(root_ / "System_Disk" / "Trelvane" / "controller.txt") << settings;
    host_pac_load();
    DrvAdapterScan scan;
    ASSERT_TRUE(drv_adapter_scan_open(&scan));
    DrvAdapter adapters[8];
    int count = drv_read_adapter_list(&scan, adapters, 8);
    ASSERT_GE(count, 1);
    *lan1 = *lan2 = 7;
    drv_link_flags_from_adapters(adapters, count, lan1, lan2);
    drv_adapter_scan_close(&scan);
  }
  fs::path root_;
};

TEST_F(AdapterScanTest, LinkFlagsFollowTheInterfacesControllerTxtNames) {
  host_pac_load_text("");
  DWORD size = 0;
  if (GetAdaptersInfo(nullptr, &size) == ERROR_NO_DATA)
    GTEST_SKIP() << "no network interface besides the loopback";
  // One more element than the division gives, so that a size which is no exact multiple still
  // fits.
  std::vector<IP_ADAPTER_INFO> list(size / sizeof(IP_ADAPTER_INFO) + 1);
  ASSERT_EQ(GetAdaptersInfo(list.data(), &size), 0u);
  const std::string iface = list[0].Description;  // the Linux name
  const uint8_t up = strcmp(list[0].IpAddressList.IpAddress.String, "0.0.0.0") != 0;

  uint8_t lan1, lan2;
  scan_with("lan1 = " + iface + "\nlan2 = nosuch0\n", &lan1, &lan2);
  EXPECT_EQ(lan1, up);
  EXPECT_EQ(lan2, 0);  // named interface absent: LAN2 is not in the list
  // The names change places, which shows that a flag follows the setting and not the position in
  // the list.
  scan_with("lan1 = nosuch0\nlan2 = " + iface + "\n", &lan1, &lan2);
  EXPECT_EQ(lan1, 0);
  EXPECT_EQ(lan2, up);
  scan_with("lan1 = nosuch0\nlan2 = nosuch1\n", &lan1, &lan2);
  EXPECT_EQ(lan1, 0);
  EXPECT_EQ(lan2, 0);
}

TEST_F(AdapterScanTest, ListThatOutgrewTheBufferReadsAsUnreadable) {
  host_pac_load_text("");
  DWORD size = 0;
  if (GetAdaptersInfo(nullptr, &size) == ERROR_NO_DATA)
    GTEST_SKIP() << "no network interface besides the loopback";
  DrvAdapterScan scan;
  ASSERT_TRUE(drv_adapter_scan_open(&scan));
  // The buffer is sized once at the start: 3840 bytes, or (needed + 1920) x 2 when that
  // was too small.
  EXPECT_TRUE(scan.size == 3840u || scan.size == (size + 1920) * 2);
  DrvAdapter adapters[8];
  // A first reading succeeds on the same scan, so the -1 after the size is cut comes from the size
  // alone.
  EXPECT_GE(drv_read_adapter_list(&scan, adapters, 8), 1);
  scan.size = 16;  // as if adapters had appeared since
  EXPECT_EQ(drv_read_adapter_list(&scan, adapters, 8), -1);
  drv_adapter_scan_close(&scan);
  EXPECT_EQ(drv_read_adapter_list(&scan, adapters, 8), -1);
}

}  // namespace

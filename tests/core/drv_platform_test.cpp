// Link flags, the minute-change rule, and the SDK primitives over the simulated controller.
#include <gtest/gtest.h>

#include "core/drv_clock.h"
#include "core/drv_monitor.h"
#include "core/os/q7_clock.h"
#include "host/pac_sdk.h"
#include "platform/pac_prim.h"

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
    uint8_t lan1 = 7, lan2 = 7;
    drv_link_flags_from_adapters(c.list.data(), int(c.list.size()), &lan1, &lan2);
    EXPECT_EQ(lan1, c.lan1);
    EXPECT_EQ(lan2, c.lan2);
  }
}

TEST(DrvClock, MinuteChangeIgnoresSecondsAndWeekday) {
  DrvClockCopy copy{2018, 12, 10, 1, 8, 30, 15};
  ClockSnapshot same{2018, 12, 2, 10, 8, 30, 59, 999};  // other second, weekday and ms
  EXPECT_FALSE(drv_minute_differs(copy, same));
  ClockSnapshot next_minute = same;
  next_minute.minute = 31;
  EXPECT_TRUE(drv_minute_differs(copy, next_minute));
  ClockSnapshot next_year = same;
  next_year.year = 2019;
  EXPECT_TRUE(drv_minute_differs(copy, next_year));
}

// A board whose registers are plain bytes.
struct RegisterBoard {
  uint8_t regs[16] = {};
  static uint8_t read(void* c, uint32_t r) { return static_cast<RegisterBoard*>(c)->regs[r & 15]; }
  static void write(void* c, uint32_t r, uint8_t v) { static_cast<RegisterBoard*>(c)->regs[r & 15] = v; }
};

TEST(PacPrimitives, DigitalRegistersAreActiveLowInputsAndLowByteFirstOutputs) {
  static RegisterBoard board;
  HostBoardModel model{"test-registers", RegisterBoard::read, RegisterBoard::write, &board};
  ASSERT_EQ(host_board_attach(3, &model), 0);
  slot_init_offsets();
  EXPECT_EQ(slot_get_base(3), _pac_get_slot_offset(3));

  board.regs[1] = 0xFF;
  EXPECT_EQ(slot_read_di8(3), 0x00u);
  board.regs[1] = 0x00;
  EXPECT_EQ(slot_read_di8(3), 0xFFu);
  board.regs[1] = 0x0F;
  board.regs[2] = 0xF0;
  EXPECT_EQ(slot_read_di16(3), 0x0FF0u);

  slot_write_do16(3, 0x1234);
  EXPECT_EQ(board.regs[0], 0x34);
  EXPECT_EQ(board.regs[1], 0x12);
  slot_write_do32(3, 0xA1B2C3D4);
  EXPECT_EQ(board.regs[0], 0xD4);
  EXPECT_EQ(board.regs[3], 0xA1);
  slot_write_reg2_16(3, 0xBEEF);
  EXPECT_EQ(board.regs[2], 0xEF);
  EXPECT_EQ(board.regs[3], 0xBE);
  host_board_attach(3, nullptr);
}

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

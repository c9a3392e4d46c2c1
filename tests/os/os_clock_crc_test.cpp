// CRC-16/MODBUS, the clock snapshot readers and the time-difference helper.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/os/q7_crc.h"

TEST(Crc16, KnownVectors) {
  Q7Util_InitCrc16();
  EXPECT_EQ(Q7Util_Crc16("", 0), 0xFFFF);
  EXPECT_EQ(Q7Util_Crc16("123456789", 9), 0x4B37);
  // A Modbus request as it goes on the line: 01 03 00 00 00 0A, then C5 CD (low byte first).
  const uint8_t request[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  EXPECT_EQ(Q7Util_Crc16(request, sizeof request), 0xCDC5);
}

TEST(Crc16, CountIsTakenAs16Bits) {
  static uint8_t data[65536 + 9];
  memcpy(data, "123456789", 9);
  EXPECT_EQ(Q7Util_Crc16(data, 65536 + 9), 0x4B37);
}

TEST(TimeDiff, AcrossTheTickWrapAndReducedToADay) {
  constexpr uint32_t kDay = 86400000u;
  struct Case {
    uint32_t later, earlier, expected;
  } cases[] = {
      {1500, 1000, 500},
      {5, 0xFFFFFFF0u, 21},            // tick wrap
      {0, 0, 0},
      {kDay + 7, 0, 7},                // reduced to a day
      {49 * kDay + 1005, 5, 1000},     // a gap of more than 48.7 days is reduced all the same
      {0xFFFFF000u + 49 * kDay + 1000, 0xFFFFF000u, 1000},  // ... also across the wrap
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu % kDay},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Q7Os_TimeDiff(c.later, c.earlier), c.expected) << c.later << " - " << c.earlier;
}

TEST(ClockSnapshot, DateTimeAndTexts) {
  Q7Os_PublishClock({2018, 12, 1, 10, 13, 5, 9, 250});
  uint32_t date = Q7Os_GetDate();
  EXPECT_EQ(date >> 16, 2018u);
  EXPECT_EQ((date >> 8) & 0xFF, 12u);
  EXPECT_EQ(date & 0xFF, 10u);
  EXPECT_EQ(Q7Os_GetTimeOfDay(), 13u * 3600000 + 5 * 60000 + 9 * 1000 + 250);
  uint32_t d = 1, t = 1, third = 1;
  Q7Os_GetDateTime(&d, &t, &third);
  EXPECT_EQ(d, date);
  EXPECT_EQ(t, Q7Os_GetTimeOfDay());
  EXPECT_EQ(third, 0u);
  Q7Os_GetDateTime(nullptr, &t, nullptr);  // null outs are skipped

  char text[Q7OS_CLOCK_TEXT];
  EXPECT_EQ(Q7Os_FormatClock(1, text), 8);
  EXPECT_STREQ(text, "13:05:09");
  EXPECT_EQ(Q7Os_FormatClock(0, text), 10);
  EXPECT_STREQ(text, "2018/12/10");
  EXPECT_EQ(Q7Os_FormatClock(2, text), 6);
  EXPECT_STREQ(text, "Monday");
  struct Day {
    uint16_t weekday;
    const char* name;
  } days[] = {{0, "Sunday"}, {3, "Wednesday"}, {6, "Saturday"}, {7, "Sunday"}, {99, "Sunday"}};
  for (const Day& day : days) {
    Q7Os_PublishClock({2018, 12, day.weekday, 10, 0, 0, 0, 0});
    Q7Os_FormatClock(2, text);
    EXPECT_STREQ(text, day.name) << day.weekday;
  }
}

// A reader never sees words of two different snapshots.
TEST(ClockSnapshot, ReaderSeesWholeSnapshots) {
  // Whatever an earlier test left is not one of the writer's snapshots; the reads start once
  // the writer runs, so that they overlap its writes.
  Q7Os_PublishClock({0, 0, 0, 0, 0, 0, 0, 0});
  std::atomic<bool> stop{false}, started{false};
  std::thread writer([&] {
    for (uint16_t k = 0; !stop.load(); ++k) {
      Q7Os_PublishClock({k, k, k, k, k, k, k, k});
      started = true;
    }
  });
  while (!started.load()) std::this_thread::yield();
  for (int n = 0; n < 200000; ++n) {
    ClockSnapshot s = Q7Os_ReadClock();
    ASSERT_TRUE(s.year == s.month && s.year == s.weekday && s.year == s.day &&
                s.year == s.hour && s.year == s.minute && s.year == s.second && s.year == s.ms);
  }
  stop = true;
  writer.join();
}

TEST(Bytes, BothOrders) {
  uint8_t b[8];
  Q7_PutLE32(b, 0x11223344);
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(Q7_GetLE32(b), 0x11223344u);
  EXPECT_EQ(Q7_GetBE32(b), 0x44332211u);
  Q7_PutBE64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[7], 0x08);
  EXPECT_EQ(Q7_GetBE64(b), 0x0102030405060708ull);
  EXPECT_EQ(Q7_GetLE64(b), 0x0807060504030201ull);
  Q7_PutLE16(b, 0xBEEF);
  EXPECT_EQ(Q7_GetLE16(b), 0xBEEF);
  EXPECT_EQ(Q7_GetBE16(b), 0xEFBE);
}

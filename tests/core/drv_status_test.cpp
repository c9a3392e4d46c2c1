/*
 * Compares the driver's status texts, character for character, with the expected ones: elapsed
 * time, project with its extra port, and version. Each formatter writes into a buffer that the
 * caller supplies along with its size, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "core/drv_status.h"

namespace {

// Days are unpadded, while hours, minutes and seconds are padded to two places with blanks. The
// largest count, 4294967295 s, is 49710 days and 23295 s, which leaves 6:28:15.
TEST(DrvStatusLines, ElapsedTime) {
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "Elapsed time : 0. 0: 0: 0"},
      {86400 + 3600 + 60 + 1, "Elapsed time : 1. 1: 1: 1"},
      {86399, "Elapsed time : 0.23:59:59"},
      {10 * 86400 + 12 * 3600 + 34 * 60 + 56, "Elapsed time : 10.12:34:56"},
      {0xFFFFFFFFu, "Elapsed time : 49710. 6:28:15"},
  };
  for (const Case& c : cases) {
    char line[DRV_STATUS_LINE_MAX];
    drv_format_elapsed_line(line, sizeof line, c.seconds);
    EXPECT_STREQ(line, c.text);
  }
}

TEST(DrvStatusLines, ProjectLine) {
  char line[DRV_STATUS_LINE_MAX];
  drv_format_project_line(line, sizeof line, nullptr, nullptr);
  EXPECT_STREQ(line, "Project: No application, Extra_port: None");
  drv_format_project_line(line, sizeof line, nullptr, "COM2,9600,N,8,1");
  EXPECT_STREQ(line, "Project: No application, Extra_port: COM2,9600,N,8,1");

  DrvProjectInfo info{"Pump", 3, 0xBEEF12};
  drv_format_project_line(line, sizeof line, &info, nullptr);
  EXPECT_STREQ(line, "Project: Pump, Ver=3, CRC=beef12, Extra_port: None");
  drv_format_project_line(line, sizeof line, &info, "COM1");
  EXPECT_STREQ(line, "Project: Pump, Ver=3, CRC=beef12, Extra_port: COM1");

  // The name field of the status record holds 16 characters and need not end with NUL.
  char name[20] = "ABCDEFGHIJKLMNOPQRS";
  // All 19 letters are in the buffer, but the line takes only the first 16, up to P.
  DrvProjectInfo full{name, 1, 0};
  drv_format_project_line(line, sizeof line, &full, nullptr);
  EXPECT_STREQ(line, "Project: ABCDEFGHIJKLMNOP, Ver=1, CRC=0, Extra_port: None");
}

// The minor number gets at least two digits, so 5 reads 1.05 and not 1.5.
TEST(DrvStatusLines, VersionText) {
  char text[16];
  drv_format_version_text(text, sizeof text, 1, 11);
  EXPECT_STREQ(text, "1.11");
  drv_format_version_text(text, sizeof text, 1, 5);
  EXPECT_STREQ(text, "1.05");
}

}  // namespace

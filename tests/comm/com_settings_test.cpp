// Settings texts are read as "baud,parity,data bits,stop bits" numbers and letters: blanks
// before a number and whatever follows the stop bits do not matter, as with a formatted read.

#include <string>

#include <gtest/gtest.h>

#include "host/ce_serial.h"
#include "platform/com_port.h"
#include "tests/support/pty_pair.h"

namespace {

TEST(ComSettingsText, ReadLikeAFormattedRead) {
  testpty::Pty pty;
  ASSERT_FALSE(pty.path.empty());
  ASSERT_EQ(ce_serial_map_port(4, pty.path.c_str()), 0);
  struct Case {
    const char* text;
    int opens;
    ComLineCodes codes;
  } cases[] = {
      {"COM4:9600,N,8,1x", 1, {6, 0, 8, 1}},
      {"COM4:19200,E,7,2\t# workstation", 1, {7, 2, 7, 2}},
      {"COM4:9600,N,8,1,H", 1, {6, 0, 8, 1}},
      {"COM4: 9600,N, 8, 2", 1, {6, 0, 8, 2}},
      {"COM4:09600,N,08,1", 1, {6, 0, 8, 1}},
      {"COM4:9600, N,8,1", 0, {}},  // the parity letter is the very next character
      {"COM4:9600,N,8,", 0, {}},
      {"COM4:9600,", 0, {}},
      {"COM4:9600", 0, {}},
      {"COM4:99999999999999999999,N,8,1", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ComPort r;
    com_init_port(&r);
    EXPECT_EQ(com_open(&r, c.text), c.opens);
    if (c.opens) {
      ComLineCodes got{};
      ASSERT_EQ(com_get_line_codes(4, &got), 1);
      EXPECT_EQ(got.baud, c.codes.baud);
      EXPECT_EQ(got.parity, c.codes.parity);
      EXPECT_EQ(got.data, c.codes.data);
      EXPECT_EQ(got.stop, c.codes.stop);
    }
    com_close(&r);
  }
  ce_serial_map_port(4, nullptr);
}

}  // namespace

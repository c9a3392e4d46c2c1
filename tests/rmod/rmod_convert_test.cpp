// The analog remote modules' conversions: readings scaled by range code (single precision,
// the sensor fault, the temperature limits, Fahrenheit), and the output texts held to their
// ranges, values that are no number included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fblib/rmod_convert.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RmodConvert, ReadingsByRangeCode) {
  struct Case {
    int16_t raw;
    uint8_t code;
    int32_t unit;
    float want;
  };
  const Case cases[] = {
      {0x4000, 8, 0, 4.99999857f},  // 16384 x 0.000305175694 in single precision
      {-32768, 8, 0, -10.0f},
      {32767, 8, 0, 10.0f},
      {32767, 3, 0, 0.5f},
      {32767, 11, 0, 0.5f},  // a second code of the same range
      {-32768, 28, 2, -50.0f},  // no unit conversion for a voltage
      {0, 7, 0, 0.0f},
      {1, 7, 0, 4.0f},
      {-1, 7, 0, 20.0f},  // 65535
      {2, 7, 0, 4.00048828f},
      {-1, 26, 0, 20.0f},
      {1000, 14, 0, 23.1940594f},
      {1000, 14, 2, 73.7493134f},
      {-10000, 14, 2, -210.0f},  // below the range: the low end, not converted
      {32766, 14, 2, 760.0f},
      {32767, 14, 2, 9999.9f},  // a broken sensor, also in Fahrenheit
      {-32768, 33, 0, 9999.9f},
      {0, 18, 0, 0.0f},
      {16384, 24, 0, 100.0f},
      {0, 96, 0, -17.7773f},
      {-5000, 96, 0, -34.4444f},
      {1000, 99, 0, 3.05185008f},
      {1000, 200, 0, 0.0f},  // an unknown code
      {1000, 29, 0, 0.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rmod_scale_input(c.raw, c.code, c.unit), c.want)
        << "raw " << c.raw << " code " << int(c.code) << " unit " << c.unit;
}

TEST(RmodConvert, FourHexadecimalDigits) {
  EXPECT_EQ(rmod_parse_hex16("7FFF"), 32767);
  EXPECT_EQ(rmod_parse_hex16("8000"), -32768);
  EXPECT_EQ(rmod_parse_hex16("FFFF"), -1);
  EXPECT_EQ(rmod_parse_hex16("0A5C"), 0x0A5C);
  EXPECT_EQ(rmod_parse_hex16("0a5c"), 0) << "lower case is no digit of a module";
  EXPECT_EQ(rmod_parse_hex16("12G4"), 0);
  EXPECT_EQ(rmod_parse_hex16("12\r4"), 0);
}

std::string Text(void (*format)(float, uint8_t, char*), float v, uint8_t code, int n) {
  char t[8] = {};
  format(v, code, t);
  return std::string(t, size_t(n));
}

TEST(RmodConvert, OutputTextsHeldToTheirRanges) {
  struct Case {
    void (*format)(float, uint8_t, char*);
    int n;
    float value;
    uint8_t code;
    const char* want;
  };
  const Case cases[] = {
      {rmod_format_output, 7, 25.0f, 0, "+20.000"},
      {rmod_format_output, 7, -3.2f, 5, "-03.200"},
      {rmod_format_output, 7, 12.345f, 6, "+12.345"},
      {rmod_format_output, 7, 2.0f, 1, "+04.000"},
      {rmod_format_output, 7, 4.5f, 1, "+04.500"},
      {rmod_format_output, 7, 9.9999f, 2, "+09.999"},  // truncated
      {rmod_format_output, 7, kNaN, 3, "-10.000"},      // not a number: the low end
      {rmod_format_output, 7, kInf, 3, "+10.000"},
      {rmod_format_output, 7, -kInf, 2, "+00.000"},
      {rmod_format_output, 7, 3e38f, 0, "+20.000"},
      {rmod_format_output, 7, 7.0f, 9, "+00.000"},  // no range of the module
      {rmod_format_output_code, 7, 3.2f, '2', "+03.200"},
      {rmod_format_output_code, 7, -12.0f, '3', "-10.000"},
      {rmod_format_output_code, 7, kNaN, '1', "+04.000"},
      {rmod_format_output_code, 7, 3.0f, 2, "+00.000"},  // the code digit, not its value
      {rmod_format_output_code, 7, 3.0f, '6', "+00.000"},
      {rmod_format_output_hex, 4, 3.2f, '0', "28F5"},  // 3.2 x 3276.75 = 10485.6006
      {rmod_format_output_hex, 4, 25.0f, '1', "FFFF"},
      {rmod_format_output_hex, 4, 4.0f, '1', "0000"},
      {rmod_format_output_hex, 4, -10.0f, '3', "8001"},
      {rmod_format_output_hex, 4, kNaN, '3', "8001"},
      {rmod_format_output_hex, 4, 5.0f, '4', "FFFF"},
      {rmod_format_output_hex, 4, -5.0f, '5', "8001"},
      {rmod_format_output_hex, 4, 1.0f, '9', "0000"},
      {rmod_format_output_unsigned, 6, 12.5f, 0, "12.500"},
      {rmod_format_output_unsigned, 6, 3.0f, 1, "04.000"},
      {rmod_format_output_unsigned, 6, 99.0f, 4, "05.000"},
      {rmod_format_output_unsigned, 6, 5.0f, 3, "00.000"},  // no +-10 V range here
      {rmod_format_output_unsigned, 6, kNaN, 2, "00.000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(c.format, c.value, c.code, c.n), c.want)
        << c.value << " code " << int(c.code);
}

}  // namespace

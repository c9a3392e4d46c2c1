// The slot serial-bus conversions: input range codes from raw readings to engineering values,
// output range clamps, the multi-function module's raw outputs, temperature units.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/io/sbus/sbus_convert.h"

namespace {

TEST(SbusConvert, InputRangeCodes) {
  struct Case {
    uint8_t code;
    int32_t raw;  // as the module sends it, 0..0xFFFF
    float want;
  } cases[] = {
      {0x08, 0x7FFF, 10.0f},                         // over range: the high limit
      {0x08, 0x8000, -10.0f},                        // under range: the low limit
      {0x08, 0x4000, 16384 * float(10.0 / 32767)},   // raw x full scale / 32767
      {0x08, 0xC000, -16384 * float(10.0 / 32767)},  // negative readings are signed
      {0x0F, 0x7FFF, 9999.9f},                       // a thermocouple over range
      {0x0F, 0x8000, 9999.9f},                       // and under range
      {0x07, 0xFFFF, 20.0f},                         // halved as unsigned: over range
      {0x07, 0x0000, 0.0f},                          // 0 reads 0.0, not 4.0
      {0x07, 0x4000, 4 + 8192 * float(16.0 / 32767)},
      {0x07, 0x8002, 4 + 16385 * float(16.0 / 32767)},  // unsigned above 0x7FFF
      {0x1A, 0xFFFE, 20.0f},                            // halved to 0x7FFF: over range
      {0x1A, 0xFFFC, 32766 * float(20.0 / 32767)},
      {0x1B, 0x4000, 16384 * float(150.0 / 32768)},     // divisor 32768
      {0x60, 0x7FFF, 9999.9f},
      {0x75, 0x1000, 4096 * float(150.0 / 32768)},
      {0xFE, 0x7FFF, 9999.9f},  // the HART module's code counts as a temperature
      {0xFE, 0x4000, 4 + 16384 * float(16.0 / 32767)},
      {0x0E, 0, 0.0f},
      {0x30, 0x4000, 0.0f},  // an unknown code reads 0.0
      {0x30, 0x7FFF, 0.0f},  // over range included
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(c.code) << " raw 0x" << c.raw);
    EXPECT_FLOAT_EQ(sbus_decode_ai(c.code, int16_t(uint16_t(c.raw))), c.want);
  }
}

TEST(SbusConvert, OutputRangeClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    uint8_t code;
    float in, want;
  } cases[] = {
      {'1', 25.0f, 20.0f}, {'1', 2.0f, 4.0f},  {1, 25.0f, 20.0f},   {'2', -1.0f, 0.0f},
      {'2', 7.5f, 7.5f},   {'3', -12.0f, -10.0f}, {'4', 6.0f, 5.0f}, {'5', -6.0f, -5.0f},
      {'0', 21.0f, 20.0f}, {'6', 21.0f, 20.0f},  {'6', nan, 0.0f},   {'3', nan, -10.0f},
      {'3', std::numeric_limits<float>::infinity(), 10.0f},
      {0x40, 123.0f, 123.0f},  // a code without an interval passes the value
      {0x40, nan, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " value " << c.in);
    EXPECT_EQ(sbus_clamp_ao(c.code, c.in), c.want);
  }
}

TEST(SbusConvert, MultiFunctionModuleRawOutputs) {
  struct Case {
    uint8_t code;
    float in;
    uint16_t want;
  } cases[] = {
      {0x31, 12.0f, 32767},             // 8 x 4095.9375 = 32767.5, truncated
      {0x31, 2.0f, 0},                  // clamped to 4 first
      {0x30, 20.0f, 65535},
      {0x32, 5.0f, 32767},              // 32767.5 truncated
      {0x33, -10.0f, uint16_t(-32767)}, // the 16-bit two's complement
      {0x34, 5.0f, 65535},
      {0x35, -5.0f, uint16_t(-32767)},
      {0x36, 5.0f, 0},                  // other codes: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(c.code) << " value " << c.in);
    EXPECT_EQ(sbus_ao_to_raw(c.code, c.in), c.want);
  }
}

TEST(SbusConvert, TemperatureUnits) {
  // Kind 12: thermocouple codes in Fahrenheit when asked; a voltage code never; the
  // out-of-range mark stays.
  EXPECT_FLOAT_EQ(sbus_apply_units(12, 0x0F, 1, 100.0f), 212.0f);
  EXPECT_FLOAT_EQ(sbus_apply_units(12, 0x0F, 1, 9999.9f), 9999.9f);
  EXPECT_FLOAT_EQ(sbus_apply_units(12, 0x05, 1, 1.5f), 1.5f);
  EXPECT_FLOAT_EQ(sbus_apply_units(12, 0x0F, 0, 100.0f), 100.0f);
  // Kinds 7 and 18: every channel.
  EXPECT_FLOAT_EQ(sbus_apply_units(18, 0x20, 1, -40.0f), -40.0f);
  EXPECT_FLOAT_EQ(sbus_apply_units(7, 0x05, 1, 0.0f), 32.0f);
  // Kind 16: its code 0x60 reads Fahrenheit already, and gives Celsius without the flag;
  // its other codes follow the flag.
  EXPECT_FLOAT_EQ(sbus_apply_units(16, 0x60, 1, 212.0f), 212.0f);
  EXPECT_FLOAT_EQ(sbus_apply_units(16, 0x60, 0, 212.0f), float((212.0 - 32) * 0.5555555));
  EXPECT_FLOAT_EQ(sbus_apply_units(16, 0x60, 0, 9999.9f), 9999.9f);
  EXPECT_FLOAT_EQ(sbus_apply_units(16, 0x61, 1, 100.0f), 212.0f);
  // Kinds without units.
  EXPECT_FLOAT_EQ(sbus_apply_units(4, 0x0F, 1, 100.0f), 100.0f);
  // Scaling channels are two BCD digits.
  EXPECT_EQ(sbus_bcd(0x12), 12);
  EXPECT_EQ(sbus_bcd(0x129), 29);  // the parameter's other bytes are not its
}

}  // namespace

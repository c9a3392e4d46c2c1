// REAL and LREAL mathematics through OP_CALL_STF. The expected values were computed once
// from Python's math module, with struct rounding every REAL step to single precision as the
// rules say (factors and bounds taken from their bit patterns), and are kept here as bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stdlib/q7_stf.h"
#include "tests/stdlib_stf/stf_fixture.h"

namespace {

// A case gives a function's name, the angle mode, its inputs and the result, all values as bit
// patterns. The two table tests hand these to RunOne, which finds the function number with Number,
// builds a small application, sets the angle mode, makes the call and returns the raw result. The
// power with a whole exponent has its own table and loop, because RunOne gives all inputs one type
// and there the exponent is a DINT. The last test keeps one application over several cycles, since
// the angle mode is state that one call leaves for later ones.
struct RealCase {
  const char* name;
  int degrees;
  std::vector<uint32_t> in;
  uint32_t want;
};

// name, degree mode, inputs (REAL bits), expected result (REAL bits)
const RealCase kReal[] = {
    {"COS_REAL", 0, {0x00000000}, 0x3F800000},
    {"SIN_REAL", 0, {0x00000000}, 0x00000000},
    {"TAN_REAL", 0, {0x00000000}, 0x00000000},
    {"COS_REAL", 0, {0x3F000000}, 0x3F60A940},
    {"SIN_REAL", 0, {0x3F000000}, 0x3EF57744},
    {"TAN_REAL", 0, {0x3F000000}, 0x3F0BDA7B},
    {"COS_REAL", 0, {0xBFA00000}, 0x3EA171EF},
    {"SIN_REAL", 0, {0xBFA00000}, 0xBF72F0A8},
    {"TAN_REAL", 0, {0xBFA00000}, 0xC0409CCA},
    {"COS_REAL", 0, {0x40400000}, 0xBF7D7026},
    {"SIN_REAL", 0, {0x40400000}, 0x3E1081C3},
    {"TAN_REAL", 0, {0x40400000}, 0xBE11F7B9},
    {"COS_REAL", 0, {0x42700000}, 0xBF73D156},
    {"SIN_REAL", 0, {0x42700000}, 0xBE9C1023},
    {"TAN_REAL", 0, {0x42700000}, 0x3EA3DC55},
    {"COS_REAL", 0, {0x42B40000}, 0xBEE569E8},
    {"SIN_REAL", 0, {0x42B40000}, 0x3F64DCF7},
    {"TAN_REAL", 0, {0x42B40000}, 0xBFFF62BA},
    {"COS_REAL", 0, {0x49742400}, 0x3F6FCEFD},
    {"SIN_REAL", 0, {0x49742400}, 0xBEB33259},
    {"TAN_REAL", 0, {0x49742400}, 0xBEBF4BB4},
    {"ACOS_REAL", 0, {0x00000000}, 0x3FC90FDB},
    {"ASIN_REAL", 0, {0x00000000}, 0x00000000},
    {"ACOS_REAL", 0, {0x3F000000}, 0x3F860A92},
    {"ASIN_REAL", 0, {0x3F000000}, 0x3F060A92},
    {"ACOS_REAL", 0, {0xBF400000}, 0x401ACE93},
    {"ASIN_REAL", 0, {0xBF400000}, 0xBF591A99},
    {"ACOS_REAL", 0, {0x3F800000}, 0x00000000},
    {"ASIN_REAL", 0, {0x3F800000}, 0x3FC90FDB},
    {"ACOS_REAL", 0, {0xBF800000}, 0x40490FDB},
    {"ASIN_REAL", 0, {0xBF800000}, 0xBFC90FDB},
    {"ACOS_REAL", 0, {0x3FC00000}, 0x00000000},
    {"ASIN_REAL", 0, {0x3FC00000}, 0x00000000},
    {"ATAN_REAL", 0, {0x00000000}, 0x00000000},
    {"ATAN_REAL", 0, {0x3F800000}, 0x3F490FDB},
    {"ATAN_REAL", 0, {0xC0600000}, 0xBFA57088},
    {"ATAN_REAL", 0, {0x7149F2CA}, 0x3FC90FDB},
    {"ATAN2_REAL", 0, {0x00000000, 0x00000000}, 0x00000000},
    {"ATAN2_REAL", 0, {0x3F800000, 0x3F800000}, 0x3F490FDB},
    {"ATAN2_REAL", 0, {0xBF800000, 0xC0000000}, 0xC02B6374},
    {"ATAN2_REAL", 0, {0x40400000, 0x00000000}, 0x3FC90FDB},
    {"ATAN2_REAL", 0, {0x00000000, 0xBF800000}, 0x40490FDB},
    {"COS_REAL", 1, {0x00000000}, 0x3F800000},
    {"SIN_REAL", 1, {0x00000000}, 0x00000000},
    {"TAN_REAL", 1, {0x00000000}, 0x00000000},
    {"COS_REAL", 1, {0x3F000000}, 0x3F7FFD81},
    {"SIN_REAL", 1, {0x3F000000}, 0x3C0EF9BE},
    {"TAN_REAL", 1, {0x3F000000}, 0x3C0EFB23},
    {"COS_REAL", 1, {0xBFA00000}, 0x3F7FF067},
    {"SIN_REAL", 1, {0xBFA00000}, 0xBCB2B521},
    {"TAN_REAL", 1, {0xBFA00000}, 0xBCB2C005},
    {"COS_REAL", 1, {0x40400000}, 0x3F7FA62F},
    {"SIN_REAL", 1, {0x40400000}, 0x3D565E3B},
    {"TAN_REAL", 1, {0x40400000}, 0x3D56A98A},
    {"COS_REAL", 1, {0x42700000}, 0x3EFFFFFF},
    {"SIN_REAL", 1, {0x42700000}, 0x3F5DB3D8},
    {"TAN_REAL", 1, {0x42700000}, 0x3FDDB3D7},
    {"COS_REAL", 1, {0x42B40000}, 0xB33BBD2E},
    {"SIN_REAL", 1, {0x42B40000}, 0x3F800000},
    {"TAN_REAL", 1, {0x42B40000}, 0x4C8EE1C6},
    {"COS_REAL", 1, {0x49742400}, 0x3E3244B0},
    {"SIN_REAL", 1, {0x49742400}, 0xBF7C173F},
    {"TAN_REAL", 1, {0x49742400}, 0xC0B5A378},
    {"ACOS_REAL", 1, {0x00000000}, 0x42B40000},
    {"ASIN_REAL", 1, {0x00000000}, 0x00000000},
    {"ACOS_REAL", 1, {0x3F000000}, 0x42700001},
    {"ASIN_REAL", 1, {0x3F000000}, 0x41F00001},
    {"ACOS_REAL", 1, {0xBF400000}, 0x430A9723},
    {"ASIN_REAL", 1, {0xBF400000}, 0xC2425C8C},
    {"ACOS_REAL", 1, {0x3F800000}, 0x00000000},
    {"ASIN_REAL", 1, {0x3F800000}, 0x42B40000},
    {"ACOS_REAL", 1, {0xBF800000}, 0x43340000},
    {"ASIN_REAL", 1, {0xBF800000}, 0xC2B40000},
    {"ACOS_REAL", 1, {0x3FC00000}, 0x00000000},
    {"ASIN_REAL", 1, {0x3FC00000}, 0x00000000},
    {"ATAN_REAL", 1, {0x00000000}, 0x00000000},
    {"ATAN_REAL", 1, {0x3F800000}, 0x42340000},
    {"ATAN_REAL", 1, {0xC0600000}, 0xC2941BF5},
    {"ATAN_REAL", 1, {0x7149F2CA}, 0x42B40000},
    {"ATAN2_REAL", 1, {0x00000000, 0x00000000}, 0x00000000},
    {"ATAN2_REAL", 1, {0x3F800000, 0x3F800000}, 0x42340000},
    {"ATAN2_REAL", 1, {0xBF800000, 0xC0000000}, 0xC3196F59},
    {"ATAN2_REAL", 1, {0x40400000, 0x00000000}, 0x42B40000},
    {"ATAN2_REAL", 1, {0x00000000, 0xBF800000}, 0x43340000},
    {"SQRT_REAL", 0, {0xC0800000}, 0x00000000},
    {"SQRT_REAL", 0, {0x00000000}, 0x00000000},
    {"SQRT_REAL", 0, {0x40000000}, 0x3FB504F3},
    {"SQRT_REAL", 0, {0x3DCCCCCD}, 0x3EA1E89B},
    {"SQRT_REAL", 0, {0x7149F2CA}, 0x58635FA9},
    {"LOG_REAL", 0, {0x00000000}, 0xFCF0BDC2},
    {"LN_REAL", 0, {0x00000000}, 0xFCF0BDC2},
    {"LOG_REAL", 0, {0xBF800000}, 0xFCF0BDC2},
    {"LN_REAL", 0, {0xBF800000}, 0xFCF0BDC2},
    {"LOG_REAL", 0, {0x42C80000}, 0x40000000},
    {"LN_REAL", 0, {0x42C80000}, 0x40935D8E},
    {"LOG_REAL", 0, {0x3E99999A}, 0xBF05DB61},
    {"LN_REAL", 0, {0x3E99999A}, 0xBF9A1BC8},
    {"EXP_REAL", 0, {0x00000000}, 0x3F800000},
    {"EXP_REAL", 0, {0x3F800000}, 0x402DF854},
    {"EXP_REAL", 0, {0xC0200000}, 0x3DA81C2E},
    {"EXP_REAL", 0, {0x42C80000}, 0x7F800000},
    {"EXPT_REAL", 0, {0x00000000, 0x00000000}, 0x00000000},
    {"EXPT_REAL", 0, {0x40000000, 0x41200000}, 0x44800000},
    {"EXPT_REAL", 0, {0x41100000, 0x3F000000}, 0x40400000},
    {"EXPT_REAL", 0, {0xC1000000, 0x3EAAAAAB}, 0x7FC00000},
    {"EXPT_REAL", 0, {0x00000000, 0xBF800000}, 0x7F800000},
    {"EXPT_REAL", 0, {0x3FC00000, 0xC0000000}, 0x3EE38E39},
    {"MOD_REAL", 0, {0x40F00000, 0x40000000}, 0x3FC00000},
    {"MOD_REAL", 0, {0xC0F00000, 0x40000000}, 0xBFC00000},
    {"MOD_REAL", 0, {0x40F00000, 0x00000000}, 0xBF800000},
    {"MOD_REAL", 0, {0x40F00000, 0xC0000000}, 0xBF800000},
    {"MOD_REAL", 0, {0x501502F9, 0x40400000}, 0x3F800000},
    {"TRUNC_REAL", 0, {0xC02CCCCD}, 0xC0000000},
    {"TRUNC_REAL", 0, {0x402CCCCD}, 0x40000000},
    {"TRUNC_REAL", 0, {0x00000000}, 0x00000000},
    {"TRUNC_REAL", 0, {0xBF000000}, 0x80000000},
    {"TRUNC_REAL", 0, {0x60AD78EC}, 0x60AD78EC},
    {"ABS_REAL", 0, {0xC0600000}, 0x40600000},
    {"ABS_REAL", 0, {0x00000000}, 0x00000000},
    {"ABS_REAL", 0, {0x40100000}, 0x40100000},
    {"LIN_SCALE", 0, {0x40A00000, 0x00000000, 0x41200000, 0x42C80000, 0x43480000}, 0x43160000},
    {"LIN_SCALE", 0, {0x40400000, 0x40800000, 0x40800000, 0x00000000, 0x3F800000}, 0x40400000},
    {"LIN_SCALE", 0, {0xBF800000, 0x00000000, 0x41200000, 0x42C80000, 0x43480000}, 0x42C80000},
    {"LIN_SCALE", 0, {0x41300000, 0x00000000, 0x41200000, 0x42C80000, 0x43480000}, 0x43480000},
    {"LIN_SCALE", 0, {0x3E99999A, 0x3DCCCCCD, 0x3F333333, 0xC0A00000, 0x40A00000}, 0xBFD55554},
};

// Kept apart from RealCase because n is a plain DINT, not a bit pattern. A negative n gives the
// reciprocal: 2 to the power -2 is 0.25, or 0x3E800000, and 0 to the power -1 is infinity,
// 0x7F800000.
struct ExptCase {
  uint32_t base;
  int32_t n;
  uint32_t want;
};

// EXPT_REAL_DINT: base (REAL bits), exponent, expected (REAL bits); computed step by step.
const ExptCase kExpt[] = {
    {0x40000000, 0, 0x3F800000},
    {0x40000000, -2, 0x3E800000},
    {0x00000000, -1, 0x7F800000},
    {0x41200000, 400, 0x7F800000},
    {0xC1200000, 400, 0x7F800000},
    {0xC1200000, 401, 0x7F800000},
    {0x40000000, 10, 0x44800000},
    {0xC0000000, 3, 0xC1000000},
    {0x41200000, -400, 0x00000000},
    {0x3F000000, 100, 0x0D800000},
    {0x3F800347, 1000000, 0x7F800000},
    {0xBF800347, 1000001, 0xFF800000},
    {0x3F800347, 10000000, 0x7F800000},
    {0xBF800347, 10000000, 0xFF800000},
    {0xBF800347, 10000001, 0xFF800000},
    {0x3F7FF972, -1000000, 0x7F800000},
    {0x3F800054, -2000000, 0x3109DC24},
};

// The LREAL twin of RealCase with 64-bit patterns. Bits instead of decimals fix the last place and
// the sign of zero: cutting -0.5 to a whole number must give 0x8000000000000000, negative zero,
// which a comparison of floating-point values would accept as plain 0.
struct LrealCase {
  const char* name;
  int degrees;
  std::vector<uint64_t> in;
  uint64_t want;
};

// name, degree mode, inputs (LREAL bits), expected (LREAL bits)
const LrealCase kLreal[] = {
    {"COS_LREAL", 0, {0x0000000000000000ULL}, 0x3FF0000000000000ULL},
    {"SIN_LREAL", 0, {0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"TAN_LREAL", 0, {0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"COS_LREAL", 0, {0x3FE0000000000000ULL}, 0x3FEC1528065B7D50ULL},
    {"SIN_LREAL", 0, {0x3FE0000000000000ULL}, 0x3FDEAEE8744B05F0ULL},
    {"TAN_LREAL", 0, {0x3FE0000000000000ULL}, 0x3FE17B4F5BF3474AULL},
    {"COS_LREAL", 0, {0xBFF4000000000000ULL}, 0x3FD42E3DD88BD952ULL},
    {"SIN_LREAL", 0, {0xBFF4000000000000ULL}, 0xBFEE5E14FE11418CULL},
    {"TAN_LREAL", 0, {0xBFF4000000000000ULL}, 0xC008139943E231A8ULL},
    {"COS_LREAL", 0, {0x404E000000000000ULL}, 0xBFEE7A2AC9656853ULL},
    {"SIN_LREAL", 0, {0x404E000000000000ULL}, 0xBFD382046846E0C2ULL},
    {"TAN_LREAL", 0, {0x404E000000000000ULL}, 0x3FD47B8AAF723271ULL},
    {"COS_LREAL", 0, {0x4056800000000000ULL}, 0xBFDCAD3CF5DE6A65ULL},
    {"SIN_LREAL", 0, {0x4056800000000000ULL}, 0x3FEC9B9EE41CB866ULL},
    {"TAN_LREAL", 0, {0x4056800000000000ULL}, 0xBFFFEC57447666E3ULL},
    {"ACOS_LREAL", 0, {0x3FE0000000000000ULL}, 0x3FF0C152382D7366ULL},
    {"ASIN_LREAL", 0, {0x3FE0000000000000ULL}, 0x3FE0C152382D7366ULL},
    {"ACOS_LREAL", 0, {0xBFF0000000000000ULL}, 0x400921FB54442D18ULL},
    {"ASIN_LREAL", 0, {0xBFF0000000000000ULL}, 0xBFF921FB54442D18ULL},
    {"ACOS_LREAL", 0, {0x3FF8000000000000ULL}, 0x0000000000000000ULL},
    {"ASIN_LREAL", 0, {0x3FF8000000000000ULL}, 0x0000000000000000ULL},
    {"ATAN_LREAL", 0, {0x3FF0000000000000ULL}, 0x3FE921FB54442D18ULL},
    {"ATAN_LREAL", 0, {0xC00C000000000000ULL}, 0xBFF4AE10FC6589A5ULL},
    {"ATAN2_LREAL", 0, {0x0000000000000000ULL, 0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"ATAN2_LREAL", 0, {0x3FF0000000000000ULL, 0xBFF0000000000000ULL}, 0x4002D97C7F3321D2ULL},
    {"COS_LREAL", 1, {0x0000000000000000ULL}, 0x3FF0000000000000ULL},
    {"SIN_LREAL", 1, {0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"TAN_LREAL", 1, {0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"COS_LREAL", 1, {0x3FE0000000000000ULL}, 0x3FEFFFB02599C9CDULL},
    {"SIN_LREAL", 1, {0x3FE0000000000000ULL}, 0x3F81DF37C4954CEDULL},
    {"TAN_LREAL", 1, {0x3FE0000000000000ULL}, 0x3F81DF645E10073BULL},
    {"COS_LREAL", 1, {0xBFF4000000000000ULL}, 0x3FEFFE0CEF42E874ULL},
    {"SIN_LREAL", 1, {0xBFF4000000000000ULL}, 0xBF9656A4272863EAULL},
    {"TAN_LREAL", 1, {0xBFF4000000000000ULL}, 0xBF9658009F221DEAULL},
    {"COS_LREAL", 1, {0x404E000000000000ULL}, 0x3FDFFFFFFFFFFD69ULL},
    {"SIN_LREAL", 1, {0x404E000000000000ULL}, 0x3FEBB67AE8584D6AULL},
    {"TAN_LREAL", 1, {0x404E000000000000ULL}, 0x3FFBB67AE8584FA8ULL},
    {"COS_LREAL", 1, {0x4056800000000000ULL}, 0xBD31EB9676733AE9ULL},
    {"SIN_LREAL", 1, {0x4056800000000000ULL}, 0x3FF0000000000000ULL},
    {"TAN_LREAL", 1, {0x4056800000000000ULL}, 0xC2AC922D7E064DB9ULL},
    {"ACOS_LREAL", 1, {0x3FE0000000000000ULL}, 0x404DFFFFFFFFFEABULL},
    {"ASIN_LREAL", 1, {0x3FE0000000000000ULL}, 0x403DFFFFFFFFFEABULL},
    {"ACOS_LREAL", 1, {0xBFF0000000000000ULL}, 0x40667FFFFFFFFEFFULL},
    {"ASIN_LREAL", 1, {0xBFF0000000000000ULL}, 0xC0567FFFFFFFFEFFULL},
    {"ACOS_LREAL", 1, {0x3FF8000000000000ULL}, 0x0000000000000000ULL},
    {"ASIN_LREAL", 1, {0x3FF8000000000000ULL}, 0x0000000000000000ULL},
    {"ATAN_LREAL", 1, {0x3FF0000000000000ULL}, 0x40467FFFFFFFFEFFULL},
    {"ATAN_LREAL", 1, {0xC00C000000000000ULL}, 0xC052837EA230F011ULL},
    {"ATAN2_LREAL", 1, {0x0000000000000000ULL, 0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"ATAN2_LREAL", 1, {0x3FF0000000000000ULL, 0xBFF0000000000000ULL}, 0x4060DFFFFFFFFF3FULL},
    {"SQRT_LREAL", 0, {0xC010000000000000ULL}, 0x0000000000000000ULL},
    {"SQRT_LREAL", 0, {0x4000000000000000ULL}, 0x3FF6A09E667F3BCDULL},
    {"LOG_LREAL", 0, {0xBFF0000000000000ULL}, 0xFFAC7B1F3CAC7433ULL},
    {"LN_LREAL", 0, {0xBFF0000000000000ULL}, 0xFFAC7B1F3CAC7433ULL},
    {"LOG_LREAL", 0, {0x0000000000000000ULL}, 0xFFAC7B1F3CAC7433ULL},
    {"LN_LREAL", 0, {0x0000000000000000ULL}, 0xFFAC7B1F3CAC7433ULL},
    {"LOG_LREAL", 0, {0x408F400000000000ULL}, 0x4008000000000000ULL},
    {"LN_LREAL", 0, {0x408F400000000000ULL}, 0x401BA18A998FFFA0ULL},
    {"EXP_LREAL", 0, {0x3FF0000000000000ULL}, 0x4005BF0A8B145769ULL},
    {"EXP_LREAL", 0, {0xC085E00000000000ULL}, 0x00D14F2B0FB9307FULL},
    {"EXPT_LREAL", 0, {0x0000000000000000ULL, 0x0000000000000000ULL}, 0x0000000000000000ULL},
    {"EXPT_LREAL", 0, {0x4000000000000000ULL, 0x3FE0000000000000ULL}, 0x3FF6A09E667F3BCDULL},
    {"EXPT_LREAL", 0, {0xC000000000000000ULL, 0x4008000000000000ULL}, 0xC020000000000000ULL},
    {"MOD_LREAL", 0, {0x401E000000000000ULL, 0x4000000000000000ULL}, 0x3FF8000000000000ULL},
    {"MOD_LREAL", 0, {0xC01E000000000000ULL, 0x4000000000000000ULL}, 0xBFF8000000000000ULL},
    {"MOD_LREAL", 0, {0x3FF0000000000000ULL, 0x0000000000000000ULL}, 0xBFF0000000000000ULL},
    {"TRUNC_LREAL", 0, {0xC00599999999999AULL}, 0xC000000000000000ULL},
    {"TRUNC_LREAL", 0, {0x400599999999999AULL}, 0x4000000000000000ULL},
    {"TRUNC_LREAL", 0, {0xBFE0000000000000ULL}, 0x8000000000000000ULL},
    {"ABS_LREAL", 0, {0xC00C000000000000ULL}, 0x400C000000000000ULL},
    {"ABS_LREAL", 0, {0x4000000000000000ULL}, 0x4000000000000000ULL},
};

// Lets the tables name functions while the program text needs numbers. The search runs through the
// slots in order and returns the first match.
int Number(const char* name) {
  // A slot may have no name. The null check has to come first, because building a std::string from
  // a null pointer is undefined.
  for (uint32_t n = 0; n < Q7STF_SLOTS; ++n)
    if (Q7Stf_GetName(n) && std::string(Q7Stf_GetName(n)) == name) return int(n);
  // ASSERT_ macros return without a value and so cannot be used in a function that returns int.
  // The failure is recorded, and the caller goes on with function 0, so further failures after
  // this message are its consequence.
  ADD_FAILURE() << "no function " << name;
  return 0;
}

// Runs function `name` once (after TRIG_DEGREES when degree mode is asked) over inputs of
// type `type`; the result's bits.
uint64_t RunOne(const char* name, int degrees, uint8_t type, const std::vector<uint64_t>& in) {
  RunApp app;
  app.b.var("R", type);
  // The mode is set in both cases, to FALSE for radians, so a row does not depend on the mode an
  // application starts with.
  app.b.var_bool("DEG", degrees != 0);
  // TRIG_DEGREES needs somewhere to put the previous mode; the value is not checked here but in
  // the last test.
  app.b.var_bool("OLD");
  std::string args = "R";
  // Inputs become I0, I1 and so on in table order, and that order matters: ATAN2 takes y before x,
  // so the inputs 1 and -1 in degree mode give about 135.
  for (size_t k = 0; k < in.size(); ++k) {
    const std::string v = "I" + std::to_string(k);
    app.b.var(v, type, in[k]);
    args += ", " + v;
  }
  // The mode call must stand before the function in the same program, otherwise the single cycle
  // would compute with the old mode. 91 is TRIG_DEGREES, with its result first and then the mode
  // wanted.
  app.program("P", "CALL_STF 91, [OLD, DEG]\n" + StfCall(Number(name), args));
  // EXPECT_ and not ASSERT_, for this function returns a value. After a failed start the run
  // continues and the result comparison will probably fail as well.
  EXPECT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_FALSE(app.stopped());
  return app.bits("R");
}

TEST(StfMath, RealTable) {
  for (const RealCase& c : kReal) {
    SCOPED_TRACE(testing::Message() << c.name << " deg " << c.degrees << " in 0x" << std::hex
                                    << c.in[0]);
    // RunOne takes 64-bit patterns for both types; the REAL bits are widened with zeros above
    // them.
    std::vector<uint64_t> in(c.in.begin(), c.in.end());
    // The check that follows separates NaN from infinity by the mantissa. 0x7FC00000 has a
    // non-zero mantissa and accepts any NaN; 0x7F800000 has none and is compared exactly, so the
    // sign of an infinity counts.
    const uint64_t got = RunOne(c.name, c.degrees, Q7BT_REAL, in);
    // NaN results are stored as the library gives them; their sign is the platform's.
    if ((c.want & 0x7F800000u) == 0x7F800000u && (c.want & 0x007FFFFFu))
      EXPECT_TRUE((got & 0x7F800000u) == 0x7F800000u && (got & 0x007FFFFFu)) << std::hex << got;
    else
      EXPECT_EQ(got, c.want);
  }
}

// In degree mode the results are not the rounded textbook values: ACOS of -1 is
// 0x40667FFFFFFFFEFF, just below 180, and COS of 90 is a tiny negative number instead of 0. These
// bits belong to the conversion factor the functions use, so a more exact factor would break the
// rows.
TEST(StfMath, LrealTable) {
  for (const LrealCase& c : kLreal) {
    SCOPED_TRACE(testing::Message() << c.name << " deg " << c.degrees << " in 0x" << std::hex
                                    << c.in[0]);
    // Compared exactly, which works because no row here expects a NaN. Such a row would need the
    // split that the REAL test makes.
    EXPECT_EQ(RunOne(c.name, c.degrees, Q7BT_LREAL, c.in), c.want);
  }
}

// Including exponents of millions, which the step-by-step rule would take as many
// multiplications for; the result is the same without that many steps in one cycle.
TEST(StfMath, ExptRealDint) {
  // The sign of an overflowed result does not follow from n being odd or even. Base -10 gives plus
  // infinity for both 400 and 401, and base 0xBF800347, about -1.0001, gives minus infinity for
  // both 10000000 and 10000001. A shortcut by repeated squaring that took the sign from n would
  // fail these rows.
  for (const ExptCase& c : kExpt) {
    // std::hex stays in force on the stream, so it is switched back before n; a negative exponent
    // would otherwise print as its two's complement.
    SCOPED_TRACE(testing::Message() << "base 0x" << std::hex << c.base << std::dec << " n " << c.n);
    RunApp app;
    app.b.var_real("R");
    app.b.var("X", Q7BT_REAL, c.base);
    app.b.var_dint("N", c.n);
    app.program("P", StfCall(6, "R, X, N"));
    ASSERT_EQ(app.start(), 0);
    app.cycle();
    EXPECT_EQ(app.bits("R"), c.want);
  }
  // The largest exponents finish at once too.
  for (int32_t n : {INT32_MAX, INT32_MIN}) {
    // INT32_MIN is the awkward exponent, since its magnitude 2147483648 does not fit a DINT and a
    // plain negation would overflow. For 1.0000001f no value is checked below: it is there because
    // its power grows so slowly that multiplying step by step would take hundreds of millions of
    // rounds before overflow, and the cycle has to come back anyway.
    for (float base : {1.0f, -1.0f, 0.5f, 2.0f, 1.0000001f}) {
      RunApp app;
      app.b.var_real("R");
      app.b.var_real("X", base);
      app.b.var_dint("N", n);
      app.program("P", StfCall(6, "R, X, N"));
      ASSERT_EQ(app.start(), 0);
      app.cycle();
      const float r = app.real("R");
      const float inf = HUGE_VALF;
      if (base == 1.0f) {
        EXPECT_EQ(r, 1.0f);
      } else if (base == -1.0f) {
        // INT32_MAX is odd and keeps the minus sign; INT32_MIN is even and loses it.
        EXPECT_EQ(r, n == INT32_MAX ? -1.0f : 1.0f);
      } else if (base == 0.5f) {
        // 0.5 to a huge power underflows to 0, and to a huge negative power it becomes 2 to the
        // power 2147483648, which overflows to infinity. Base 2 is the mirror image.
        EXPECT_EQ(r, n == INT32_MAX ? 0.0f : inf);
      } else if (base == 2.0f) {
        EXPECT_EQ(r, n == INT32_MAX ? inf : 0.0f);
      }
    }
  }
}

// One application runs three cycles with the same two programs. Each cycle first stores the mode
// from IN and then takes a cosine in the other program, so the mode has to reach across programs
// and last from one cycle to the next.
TEST(StfMath, DegreeModeIsTheApplicationsAndTrigDegreesAnswersThePreviousMode) {
  RunApp app;
  app.b.var_bool("IN", true);
  // Starts as TRUE so that the 0 expected after the first cycle proves that the call wrote it.
  app.b.var_bool("OLD", true);
  app.b.var_real("X", 60.0f);
  app.b.var_real("C");
  app.program("SET", "CALL_STF 91, [OLD, IN]\nRET");
  app.program("USE", StfCall(5, "C, X"));  // COS_REAL in another program
  ASSERT_EQ(app.start(), 0);
  app.cycle();
  EXPECT_EQ(app.get("OLD"), 0);
  // Radians would give about -0.95 here. The tolerance is needed because the REAL result for 60
  // degrees is 0x3EFFFFFF, one step below 0.5.
  EXPECT_NEAR(app.real("C"), 0.5f, 1e-6f);
  // The second call finds the degree mode that the first one left, so the previous mode is now 1.
  app.cycle();
  EXPECT_EQ(app.get("OLD"), 1);
  // Locked, the previous mode is not written, but the mode still changes.
  app.set("IN", 0);
  // Degree mode is still on, so an unlocked call would write 1. With 0 stored beforehand, a 0
  // after the cycle shows that the lock held.
  app.set("OLD", 0);
  app.lock(app.b["OLD"].index) = 0x01;
  app.cycle();
  EXPECT_EQ(app.get("OLD"), 0);
  // With OLD locked the mode change cannot be seen through a variable, so the flag is read from
  // the application's state directly.
  EXPECT_EQ(app.st()->flags & Q7ST_DEGREES, 0);
}

}  // namespace

// REAL and LREAL mathematical functions. REAL functions compute in double precision and
// store the result rounded to single; domain errors give fixed results, never a failure.
#include <bit>
#include <cmath>

#include "stdlib/stf_common.h"

using namespace stf;

namespace {

// Factors and bounds by their bit patterns: they are not the exact values of their names.
const float kDegToRadReal = std::bit_cast<float>(0x3C8EFA35u);                 // sin, cos
// Tangent has its own factor in double precision, apart from the single-precision one for sine and
// cosine; merging them would change results.
const double kDegToRadTanReal = std::bit_cast<double>(0x3F91DF469FC647B0ull);  // tan
const double kRadToDegReal = std::bit_cast<double>(0x404CA5DC1E7967CBull);
const double kDegToRadLreal = std::bit_cast<double>(0x3F91DF46A2529E05ull);
const double kRadToDegLreal = std::bit_cast<double>(0x404CA5DC1A63C0B1ull);
const float kRealLarge = std::bit_cast<float>(0x7CF0BDC2u);                    // 1.0e37
// Serves both as the fixed LREAL result at poles and domain errors and as the limit at which
// ExptDint stops multiplying.
const double kLrealBound = std::bit_cast<double>(0x7FAC7B1F3CAC7433ull);       // 1.0e307
// Two uses: the width around zero in which a cosine counts as zero for the tangents, and the
// smallest magnitude ExptDint works down to for negative exponents.
const double kSmallest = std::bit_cast<double>(0x0031FA182C40C60Dull);         // 1.0e-307

// The mode is read from the status on every call, so a change takes effect with the next function.
// Without a status, angles are in radians.
bool Degrees(Q7Database* db) {
  const Q7AppStatus* st = Q7DB_GetStatus(db);
  return st && (st->flags & Q7ST_DEGREES);
}

inline double In(Q7Database* db, uint32_t i) { return double(Real(db, i)); }
inline void Out(Q7Database* db, uint32_t i, double v) { SetReal(db, i, float(v)); }

// v^e by squaring (e >= 0).
double PowInt(double v, uint64_t e) {
  double r = 1.0;
  while (e) {
    // Each set bit of e multiplies in the current square: e = 5 takes v and v^4. For e = 0 the
    // result is 1.
    if (e & 1) r *= v;
    e >>= 1;
    // The squaring after the last bit is skipped; it is not needed and could overflow.
    if (e) v *= v;
  }
  return r;
}

// Steps that EXPT_REAL_DINT takes one by one before it switches to squaring: enough for
// every base whose product leaves the bounds early, so such results are exactly the ones of
// the step-by-step rule.
constexpr int64_t kDirectSteps = 4096;

// Smallest k in (lo, hi] with |v|^k >= 1.0e307 (|v| > 1), or 0 when there is none.
int64_t FirstOutside(double magnitude, int64_t lo, int64_t hi) {
  // Powers of a magnitude above 1 only grow, so if the last one is below the bound, none before it
  // reaches it. An overflow to infinity counts as reaching it.
  if (PowInt(magnitude, uint64_t(hi)) < kLrealBound) return 0;
  // Bisection: the power at lo stays below the bound and the power at hi at or above it, until the
  // two are neighbours. The caller must pass a lo whose power is still inside.
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (PowInt(magnitude, uint64_t(mid)) >= kLrealBound) hi = mid;
    else lo = mid;
  }
  return hi;
}

double ExptDint(double v, int32_t n32) {
  const int64_t n = n32;
  // Also holds for a base of 0, unlike EXPT_REAL and EXPT_LREAL, which give 0 for 0 to the power
  // 0.
  if (n == 0) return 1.0;
  if (n > 0) {
    double u = 1.0;
    int64_t k = 0;
    for (; k < n && k < kDirectSteps; ++k) {
      // Stopping here fixes the sign at the step that crossed the bound. For v = -1e38 and n = 10
      // the ninth product is already outside and negative, so the result is -kLrealBound although
      // n is even.
      if (u >= kLrealBound || u <= -kLrealBound) break;
      u *= v;
    }
    if (k == kDirectSteps && k < n && u < kLrealBound && u > -kLrealBound) {
      // The product is still inside the bounds: the magnitude is at most about 1.2, and the
      // rest of the way is taken by squaring; where the step-by-step product would leave the
      // bounds, it would stop there with that step's sign.
      const double m = std::fabs(v);
      // A magnitude of 1 or less cannot grow out of the bounds, so the search is needed only above
      // 1.
      const int64_t stop = m > 1.0 ? FirstOutside(m, kDirectSteps, n) : 0;
      // The parity of the stopping step gives the sign: v = -1.1 with n = 100000 leaves the bounds
      // at about step 7417, an odd one, so u becomes -kLrealBound.
      if (stop) u = (v < 0 && (stop & 1)) ? -kLrealBound : kLrealBound;
      else u *= PowInt(v, uint64_t(n - kDirectSteps));
    }
    // Brings a product that overshot in its last step, even to infinity, back to the bound.
    if (u > kLrealBound) u = kLrealBound;
    if (u < -kLrealBound) u = -kLrealBound;
    return u;
  }
  // Keeps the division below from dividing by zero; the result is positive whatever the exponent's
  // parity.
  if (v == 0.0) return kLrealBound;
  const int64_t steps = -n;  // no overflow: n is a 32-bit value in 64 bits
  double u = 1.0;
  int64_t k = 0;
  // Negative exponents divide step by step instead of inverting a power at the end: 2 to the -3
  // goes 0.5, 0.25, 0.125. The loop stops once u is within kSmallest of zero.
  for (; k < steps && k < kDirectSteps; ++k) {
    if (u >= -kSmallest && u <= kSmallest) break;
    u /= v;
  }
  if (k == kDirectSteps && k < steps && !(u >= -kSmallest && u <= kSmallest)) {
    const double m = std::fabs(v);
    // The reciprocal gets down to kSmallest about where the power gets up to kLrealBound, so the
    // same search finds the step. With a magnitude of 1 or less the quotient does not shrink.
    const int64_t stop = m > 1.0 ? FirstOutside(m, kDirectSteps, steps) : 0;
    if (stop) u = (v < 0 && (stop & 1)) ? -kSmallest : kSmallest;
    else u /= PowInt(v, uint64_t(steps - kDirectSteps));
  }
  if (u > 0 && u < kSmallest) u = kSmallest;
  if (u < 0 && u > -kSmallest) u = -kSmallest;
  return u;
}

// Rounds toward zero: 2.7 gives 2 and -2.7 gives -2.
double Trunc(double x) { return x >= 0.0 ? std::floor(x) : std::ceil(x); }

}  // namespace

// ---- REAL ---------------------------------------------------------------------------------------

uint32_t Q7Stf_ABS_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]);
  Out(db, a[0], x >= 0.0 ? x : -x);
  return 1;
}
uint32_t Q7Stf_SQRT_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]);
  // Negative input gives 0 instead of a NaN.
  Out(db, a[0], x <= 0.0 ? 0.0 : std::sqrt(x));
  return 1;
}
uint32_t Q7Stf_LOG_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]);
  // Zero and negative input give a large negative number instead of minus infinity or a NaN.
  if (x <= 0.0) SetReal(db, a[0], -kRealLarge);
  else Out(db, a[0], std::log10(x));
  return 1;
}
uint32_t Q7Stf_LN_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]);
  if (x <= 0.0) SetReal(db, a[0], -kRealLarge);
  else Out(db, a[0], std::log(x));
  return 1;
}
uint32_t Q7Stf_EXP_REAL(Q7Database* db, const uint16_t* a) { Out(db, a[0], std::exp(In(db, a[1]))); return 1; }
uint32_t Q7Stf_EXPT_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]), y = In(db, a[2]);
  // std::pow would return 1 for 0 to the power 0; here it is 0.
  Out(db, a[0], x == 0.0 && y == 0.0 ? 0.0 : std::pow(x, y));
  return 1;
}
uint32_t Q7Stf_EXPT_REAL_DINT(Q7Database* db, const uint16_t* a) {
  Out(db, a[0], ExptDint(In(db, a[1]), Dint(db, a[2])));
  return 1;
}
uint32_t Q7Stf_TRUNC_REAL(Q7Database* db, const uint16_t* a) { Out(db, a[0], Trunc(In(db, a[1]))); return 1; }
uint32_t Q7Stf_MOD_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]), y = In(db, a[2]);
  // A zero or negative divisor gives -1. Otherwise the remainder has the sign of x: -5.5 and 2
  // give -1.5.
  Out(db, a[0], y <= 0.0 ? -1.0 : std::fmod(x, y));
  return 1;
}

uint32_t Q7Stf_COS_REAL(Q7Database* db, const uint16_t* a) {
  float x = Real(db, a[1]);
  // The scaling is done in single precision, before widening for the cosine; doing it in double
  // would change the last digits.
  if (Degrees(db)) x = x * kDegToRadReal;
  Out(db, a[0], std::cos(double(x)));
  return 1;
}
uint32_t Q7Stf_SIN_REAL(Q7Database* db, const uint16_t* a) {
  float x = Real(db, a[1]);
  if (Degrees(db)) x = x * kDegToRadReal;
  Out(db, a[0], std::sin(double(x)));
  return 1;
}
uint32_t Q7Stf_TAN_REAL(Q7Database* db, const uint16_t* a) {
  double x = In(db, a[1]);
  if (Degrees(db)) x *= kDegToRadTanReal;
  const double c = std::cos(x);
  // Close to a pole the result is the same positive value on both sides, whatever sign the tangent
  // would have.
  if (c > -kSmallest && c < kSmallest) SetReal(db, a[0], kRealLarge);
  else Out(db, a[0], std::tan(x));
  return 1;
}

namespace {

// An inverse result of REAL: rounded to single, then in degree mode scaled and rounded again.
void InverseReal(Q7Database* db, uint32_t result, double r) {
  float f = float(r);
  if (Degrees(db)) f = float(double(f) * kRadToDegReal);
  SetReal(db, result, f);
}

}  // namespace

uint32_t Q7Stf_ACOS_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]);
  // The range test is written so that a NaN fails it as well and gives 0.
  InverseReal(db, a[0], x >= -1.0 && x <= 1.0 ? std::acos(x) : 0.0);
  return 1;
}
uint32_t Q7Stf_ASIN_REAL(Q7Database* db, const uint16_t* a) {
  const double x = In(db, a[1]);
  InverseReal(db, a[0], x >= -1.0 && x <= 1.0 ? std::asin(x) : 0.0);
  return 1;
}
uint32_t Q7Stf_ATAN_REAL(Q7Database* db, const uint16_t* a) { InverseReal(db, a[0], std::atan(In(db, a[1]))); return 1; }
uint32_t Q7Stf_ATAN2_REAL(Q7Database* db, const uint16_t* a) {
  // The first operand is y and the second x, the order of std::atan2.
  const double y = In(db, a[1]), x = In(db, a[2]);
  InverseReal(db, a[0], y == 0.0 && x == 0.0 ? 0.0 : std::atan2(y, x));
  return 1;
}

uint32_t Q7Stf_TRIG_DEGREES(Q7Database* db, const uint16_t* a) {
  Q7AppStatus* st = Q7DB_GetStatus(db);
  // Without a status there is no mode to report or change, and the result keeps its old value.
  if (!st) return 1;
  // The result is the mode before this call, so it has to be written before the flag changes; a
  // caller can use it to restore the mode later.
  SetBool(db, a[0], (st->flags & Q7ST_DEGREES) != 0);
  if (Byte(db, a[1])) st->flags |= Q7ST_DEGREES;
  else st->flags &= uint16_t(~Q7ST_DEGREES);
  return 1;
}

uint32_t Q7Stf_LIN_SCALE(Q7Database* db, const uint16_t* a) {
  const float x = Real(db, a[1]), x0 = Real(db, a[2]), x1 = Real(db, a[3]);
  const float y0 = Real(db, a[4]), y1 = Real(db, a[5]);
  float r;
  // An empty or reversed input range returns x unscaled, which also keeps h above zero in the last
  // branch.
  if (x0 >= x1) {
    r = x;
  } else if (x < x0) {
    r = y0;
  } else if (x > x1) {
    r = y1;
  } else {
    const float h = x1 - x0;
    const float p = y0 * x1;
    const float q = y1 * x0;
    const float s = (y1 - y0) * x;
    // The line through both points, split into a constant and a part proportional to x. For x 5 in
    // 0..10 onto 100..200: 1000 / 10 + 500 / 10 = 150. Regrouping the terms would change the
    // single-precision rounding.
    r = (p - q) / h + s / h;
  }
  SetReal(db, a[0], r);
  return 1;
}

// ---- LREAL --------------------------------------------------------------------------------------

uint32_t Q7Stf_ABS_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]);
  SetLreal(db, a[0], x >= 0.0 ? x : -x);
  return 1;
}
uint32_t Q7Stf_SQRT_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]);
  SetLreal(db, a[0], x <= 0.0 ? 0.0 : std::sqrt(x));
  return 1;
}
uint32_t Q7Stf_LOG_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]);
  // The LREAL logarithms use the double-range bound where the REAL ones use kRealLarge.
  SetLreal(db, a[0], x <= 0.0 ? -kLrealBound : std::log10(x));
  return 1;
}
uint32_t Q7Stf_LN_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]);
  SetLreal(db, a[0], x <= 0.0 ? -kLrealBound : std::log(x));
  return 1;
}
uint32_t Q7Stf_EXP_LREAL(Q7Database* db, const uint16_t* a) { SetLreal(db, a[0], std::exp(Lreal(db, a[1]))); return 1; }
uint32_t Q7Stf_EXPT_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]), y = Lreal(db, a[2]);
  SetLreal(db, a[0], x == 0.0 && y == 0.0 ? 0.0 : std::pow(x, y));
  return 1;
}
uint32_t Q7Stf_TRUNC_LREAL(Q7Database* db, const uint16_t* a) { SetLreal(db, a[0], Trunc(Lreal(db, a[1]))); return 1; }
uint32_t Q7Stf_MOD_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]), y = Lreal(db, a[2]);
  SetLreal(db, a[0], y <= 0.0 ? -1.0 : std::fmod(x, y));
  return 1;
}

namespace {

double TrigInLreal(Q7Database* db, uint32_t i) {
  const double x = Lreal(db, i);
  // One double-precision factor serves sine, cosine and tangent alike here, unlike in the REAL
  // functions.
  return Degrees(db) ? x * kDegToRadLreal : x;
}
double InverseLreal(Q7Database* db, double r) { return Degrees(db) ? r * kRadToDegLreal : r; }

}  // namespace

uint32_t Q7Stf_COS_LREAL(Q7Database* db, const uint16_t* a) { SetLreal(db, a[0], std::cos(TrigInLreal(db, a[1]))); return 1; }
uint32_t Q7Stf_SIN_LREAL(Q7Database* db, const uint16_t* a) { SetLreal(db, a[0], std::sin(TrigInLreal(db, a[1]))); return 1; }
uint32_t Q7Stf_TAN_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = TrigInLreal(db, a[1]);
  const double c = std::cos(x);
  // The cosine is tested after the conversion to radians; near a pole the result is the positive
  // bound on either side.
  SetLreal(db, a[0], c > -kSmallest && c < kSmallest ? kLrealBound : std::tan(x));
  return 1;
}
uint32_t Q7Stf_ACOS_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]);
  // Only a valid arc goes through the degree conversion; the fixed 0 is the same in both modes.
  SetLreal(db, a[0], x >= -1.0 && x <= 1.0 ? InverseLreal(db, std::acos(x)) : 0.0);
  return 1;
}
uint32_t Q7Stf_ASIN_LREAL(Q7Database* db, const uint16_t* a) {
  const double x = Lreal(db, a[1]);
  SetLreal(db, a[0], x >= -1.0 && x <= 1.0 ? InverseLreal(db, std::asin(x)) : 0.0);
  return 1;
}
uint32_t Q7Stf_ATAN_LREAL(Q7Database* db, const uint16_t* a) {
  SetLreal(db, a[0], InverseLreal(db, std::atan(Lreal(db, a[1]))));
  return 1;
}
uint32_t Q7Stf_ATAN2_LREAL(Q7Database* db, const uint16_t* a) {
  const double y = Lreal(db, a[1]), x = Lreal(db, a[2]);
  // Both operands zero give 0 even for a negative zero x, where std::atan2 would return pi or -pi.
  SetLreal(db, a[0], y == 0.0 && x == 0.0 ? 0.0 : InverseLreal(db, std::atan2(y, x)));
  return 1;
}

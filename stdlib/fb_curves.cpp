// Curve and surface interpolation over application arrays of REAL.
#include "stdlib/fb_common.h"

using fb::Array;
using fb::Call;
using fb::ClassDesc;
using fb::real_at;

namespace {

bool rising(const Array& a) {
  for (uint32_t i = 1; i < a.n; ++i)
    if (!(real_at(a, i) > real_at(a, i - 1))) return false;  // NaN fails too
  return true;
}

// X_IN, X array, Y array | Y_OUT, OK, ERR
void curvelin(Call& c) {
  float x = c.in_real(0), y = 0;
  int32_t err = -1;
  bool ok = false;
  Array xs = fb::array_arg(c, Q7T_REAL, 1), ys = fb::array_arg(c, Q7T_REAL, 3);
  if (xs.n < 2 || xs.n != ys.n) {
    err = 1;
  } else if (!rising(xs)) {
    err = 2;
  } else if (x < real_at(xs, 0)) {
    y = real_at(ys, 0);
    err = 4;
  } else {
    err = 5;
    y = real_at(ys, ys.n - 1);
    for (uint32_t j = 1; j < xs.n; ++j) {
      float x0 = real_at(xs, j - 1), x1 = real_at(xs, j);
      if (x0 <= x && x <= x1) {
        float y0 = real_at(ys, j - 1), y1 = real_at(ys, j);
        y = (y1 - y0) / (x1 - x0) * (x - x0) + y0;
        ok = true;
        err = 0;
        break;
      }
    }
  }
  c.out_real(5, y);
  c.out_bool(6, ok);
  c.out_dint(7, err);
}

// x limited to the axis (NaN to its first point).
float clamp_to(const Array& a, float x) {
  float lo = real_at(a, 0), hi = real_at(a, a.n - 1);
  if (!(x >= lo)) return lo;
  return x > hi ? hi : x;
}
// The first cell [i, i + 1] holding x (x lies on the axis).
uint32_t cell(const Array& a, float x) {
  for (uint32_t i = 0; i + 2 < a.n; ++i)
    if (real_at(a, i) <= x && x <= real_at(a, i + 1)) return i;
  return a.n - 2;
}

// X_IN, Y_IN, X axis, Y axis, Z (one row per X point) | Z_OUT, OK, ERR
void surflin(Call& c) {
  float x_in = c.in_real(0), y_in = c.in_real(1), z = 0;
  int32_t err = -1;
  bool ok = false;
  Array xs = fb::array_arg(c, Q7T_REAL, 2), ys = fb::array_arg(c, Q7T_REAL, 4);
  Array zs = fb::array_arg(c, Q7T_REAL, 6);
  if (xs.n <= 1 || ys.n <= 1 || uint64_t(xs.n) * ys.n != zs.n) {
    err = 1;
  } else if (!rising(xs)) {
    err = 2;
  } else if (!rising(ys)) {
    err = 3;
  } else {
    float x = clamp_to(xs, x_in), y = clamp_to(ys, y_in);
    if (x != x_in) err = 4;
    else if (y != y_in) err = 5;
    else err = 0, ok = true;
    uint32_t i = cell(xs, x), j = cell(ys, y), ny = ys.n;
    auto at = [&](uint32_t r, uint32_t k) { return real_at(zs, r * ny + k); };
    float yj = real_at(ys, j), yj1 = real_at(ys, j + 1);
    float zi = at(i, j) + (at(i, j + 1) - at(i, j)) / (yj1 - yj) * (y - yj);
    float zi1 = at(i + 1, j) + (at(i + 1, j + 1) - at(i + 1, j)) / (yj1 - yj) * (y - yj);
    float xi = real_at(xs, i), xi1 = real_at(xs, i + 1);
    z = zi + (zi1 - zi) / (xi1 - xi) * (x - xi);
  }
  c.out_real(8, z);
  c.out_bool(9, ok);
  c.out_dint(10, err);
}

constexpr ClassDesc kCurvelin{44, 0, 1, 8, curvelin};
constexpr ClassDesc kSurflin{45, 0, 1, 11, surflin};

constexpr fb::Entry kBlocks[] = {fb::entry<&kCurvelin>(), fb::entry<&kSurflin>()};

}  // namespace

Q7FbHandler Q7Fb_CurveHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

// Analog processing on the cycle tick: moving averages, hysteresis and limit alarms, the
// integrator and the differentiator, the deviation-accumulating hold and the signal
// generator.
#include <cmath>

#include "stdlib/fb_common.h"

using fb::Call;
using fb::ClassDesc;

namespace {

// ---- moving averages -----------------------------------------------------------------------

constexpr int32_t kWindowMax = 128;

template <class V> struct AverageRec {
  double sum;
  V out;
  V samples[kWindowMax];
  int32_t pos;
  int32_t window;
  int32_t count;
};
static_assert(sizeof(AverageRec<float>) == 536);
static_assert(sizeof(AverageRec<double>) <= 1056);

int32_t clamp_window(int32_t n) { return n < 0 ? 0 : n > kWindowMax ? kWindowMax : n; }

// The sum is kept incrementally, so a window of 128 costs what a window of 2 costs. The window
// changes only while RUN is FALSE.
template <class V> void average(Call& c, V (*in)(const Call&), void (*out)(const Call&, V)) {
  auto& a = c.rec<AverageRec<V>>();
  // A restored instance may hold anything: the positions stay inside the window.
  a.window = clamp_window(a.window);
  if (a.pos < 0 || a.pos >= a.window) a.pos = 0;
  if (a.count < 0 || a.count > a.window) a.count = a.window;
  if (!c.in_bool(0)) {
    a.window = clamp_window(c.in_dint(2));
    a.count = a.pos = 0;
    a.sum = 0;
    a.out = 0;
  } else if (a.window == 0) {
    a.out = 0;
  } else {
    V x = in(c);
    if (a.count >= a.window) a.sum -= double(a.samples[a.pos]);
    a.samples[a.pos] = x;
    a.sum += double(x);
    if (a.count < a.window) ++a.count;
    if (++a.pos >= a.window) a.pos = 0;
    a.out = V(a.sum / a.count);
  }
  out(c, a.out);
}
void average_real(Call& c) {
  average<float>(c, [](const Call& k) { return k.in_real(1); },
                 [](const Call& k, float v) { k.out_real(3, v); });
}
void average_lreal(Call& c) {
  average<double>(c, [](const Call& k) { return k.in_lreal(1); },
                  [](const Call& k, double v) { k.out_lreal(3, v); });
}
void average_init(Call& c) { c.rec<AverageRec<float>>().window = kWindowMax; }
void averagel_init(Call& c) { c.rec<AverageRec<double>>().window = kWindowMax; }

// ---- hysteresis and limit alarms -----------------------------------------------------------

void hyster(Call& c) {
  uint8_t& s = c.inst[0];
  float x1 = c.in_real(0), x2 = c.in_real(1), eps = c.in_real(2);
  if (s && x1 < x2 - eps) s = 0;
  else if (!s && x1 > x2 + eps) s = 1;
  c.out_bool(3, s);
}

void lim_alrm(Call& c) {
  uint8_t& hi = c.inst[0];
  uint8_t& lo = c.inst[1];
  float h = c.in_real(0), x = c.in_real(1), l = c.in_real(2), eps = c.in_real(3);
  if (hi && x < h - eps) hi = 0;
  else if (!hi && x > h) hi = 1;
  if (lo && x > l + eps) lo = 0;
  else if (!lo && x < l) lo = 1;
  c.out_bool(4, hi);
  c.out_bool(5, hi || lo);
  c.out_bool(6, lo);
}

// ---- integrator and differentiator ---------------------------------------------------------

struct IntegralRec {
  uint32_t stamp;  // 0 = not started
  float out;
};

// The integral is per millisecond; a pause (RUN FALSE) is not integrated.
void integral(Call& c) {
  IntegralRec& r = c.rec<IntegralRec>();
  if (r.stamp == 0) r.stamp = c.stamp_now();
  bool reset = c.in_bool(1);
  if (reset) {
    r.out = c.in_real(3);
    r.stamp = c.stamp_now();
  } else if (c.in_bool(0)) {
    uint32_t e = c.since(r.stamp);
    if (e > c.in_time(4)) {
      r.stamp = c.stamp_now();
      r.out = r.out + c.in_real(2) * float(e);
    }
  } else {
    r.stamp = c.stamp_now();
  }
  c.out_bool(5, !reset);
  c.out_real(6, r.out);
}
void integral_hot(Call& c) {
  IntegralRec& r = c.rec<IntegralRec>();
  if (r.stamp != 0) r.stamp = c.stamp_now();
}

constexpr uint32_t kNeverSampled = 0xFFFFFFFFu;
struct DerivateRec {
  uint32_t stamp;  // kNeverSampled until the first call
  float x1, x2, x3;
  float out;
};
static_assert(sizeof(DerivateRec) == 20);

// The stamp stays while RUN is FALSE, so the first sample after a pause spans the pause.
void derivate(Call& c) {
  DerivateRec& r = c.rec<DerivateRec>();
  float x = c.in_real(1);
  if (r.stamp == kNeverSampled) {
    r.x1 = r.x2 = r.x3 = x;
    r.stamp = c.tick();
  }
  if (c.in_bool(0)) {
    uint32_t e = c.since(r.stamp);
    if (e > 0 && e > c.in_time(2)) {
      r.out = (3.0f * (x - r.x3) + r.x1 - r.x2) / (10.0f * float(e));
      r.x3 = r.x2;
      r.x2 = r.x1;
      r.x1 = x;
      r.stamp = c.tick();
    }
  }
  c.out_real(3, r.out);
}
void derivate_init(Call& c) { c.rec<DerivateRec>().stamp = kNeverSampled; }
// An instance that has never sampled keeps waiting for its first sample.
void derivate_hot(Call& c) {
  DerivateRec& r = c.rec<DerivateRec>();
  if (r.stamp != kNeverSampled) r.stamp = c.tick();
}

// ---- deviation-accumulating hold -----------------------------------------------------------

struct HysterAccRec {
  double acc;
  float held;
  uint32_t stamp;
  uint8_t initialised;
};
static_assert(sizeof(HysterAccRec) <= 24);

void hysteracc(Call& c) {
  HysterAccRec& r = c.rec<HysterAccRec>();
  float in = c.in_real(0);
  if (!r.initialised) {
    r.acc = 0;
    r.held = in;
    r.initialised = 1;
  } else {
    double d = std::fabs(double(in) - double(r.held));
    double threshold = c.in_real(1);
    bool take = d > threshold;
    if (!take) {
      r.acc += double(c.since(r.stamp)) * d * 0.001;
      take = r.acc > double(c.in_real(2)) * threshold;
    }
    if (take) {
      r.acc = 0;
      r.held = in;
    }
  }
  r.stamp = c.tick();
  c.out_real(3, r.held);
}

// ---- signal generator ----------------------------------------------------------------------

struct SigGenRec {
  uint32_t stamp;
  uint32_t acc;
  int32_t count;
  uint8_t pulse;
  uint8_t started;
};
static_assert(sizeof(SigGenRec) <= 16);

// The count runs 0, 1, ..., MAXCOUNT, 0, ...; the sine's constant ends a period slightly short
// of 2 pi, as applications have always seen it.
void sig_gen(Call& c) {
  SigGenRec& r = c.rec<SigGenRec>();
  int32_t max = c.in_dint(2);
  if (c.in_bool(0)) {
    if (!r.started) {
      r.started = 1;
      r.stamp = c.tick();
    }
    r.acc = fb::add_capped(r.acc, c.since(r.stamp));
    r.stamp = c.tick();
    if (r.acc >= c.in_time(1)) {
      r.acc = 0;
      r.pulse = !r.pulse;
      r.count = r.count < max ? r.count + 1 : 0;
    }
  } else {
    r = SigGenRec{};
  }
  c.out_bool(3, r.pulse);
  c.out_dint(4, r.count);
  c.out_bool(5, r.count == 0);
  float sine = 0;
  if (max != 0) sine = float(std::sin(double(6.2826f * float(r.count) / float(max))));
  c.out_real(6, sine);
}
void sig_gen_hot(Call& c) { c.rec<SigGenRec>().stamp = c.tick(); }

constexpr ClassDesc kAverage{17, 536, 0, 4, average_real, average_init};
constexpr ClassDesc kAverageL{43, 1056, 0, 4, average_lreal, averagel_init};
constexpr ClassDesc kHyster{16, 1, 0, 4, hyster};
constexpr ClassDesc kLimAlrm{18, 2, 0, 7, lim_alrm};
constexpr ClassDesc kIntegral{20, 8, 0, 7, integral, nullptr, integral_hot};
constexpr ClassDesc kDerivate{15, 20, 0, 4, derivate, derivate_init, derivate_hot};
constexpr ClassDesc kHysterAcc{54, 24, 0, 4, hysteracc};
constexpr ClassDesc kSigGen{1, 16, 0, 7, sig_gen, nullptr, sig_gen_hot};

constexpr fb::Entry kBlocks[] = {
    fb::entry<&kAverage>(),  fb::entry<&kAverageL>(),  fb::entry<&kHyster>(),
    fb::entry<&kLimAlrm>(),  fb::entry<&kIntegral>(),  fb::entry<&kDerivate>(),
    fb::entry<&kHysterAcc>(), fb::entry<&kSigGen>(),
};

}  // namespace

Q7FbHandler Q7Fb_AnalogHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

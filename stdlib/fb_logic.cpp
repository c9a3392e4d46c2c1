// Edges, bistables, counters, the comparator, the semaphore, the byte unpacker, the toggle
// and the DINT stack.
#include "stdlib/fb_common.h"

using fb::Call;
using fb::ClassDesc;

namespace {

// ---- edges and bistables (one byte of memory) ----------------------------------------------

void r_trig(Call& c) {
  uint8_t& m = c.inst[0];
  bool clk = c.in_bool(0);
  // The memory holds CLK from the previous call, so the output is TRUE for one call per rise; it
  // must be read before the next line overwrites it.
  c.out_bool(1, clk && !m);
  m = clk;
}
// With the edge-memory option a CLK already TRUE at the start gives no edge.
void r_trig_init(Call& c) {
  if (c.st->options & Q7OPT_EDGE_MEMORY) c.inst[0] = 1;
}
// The memory starts at zero, so a CLK that is FALSE on the first call gives no falling edge.
void f_trig(Call& c) {
  uint8_t& m = c.inst[0];
  bool clk = c.in_bool(0);
  c.out_bool(1, m && !clk);
  m = clk;
}
// Reset is tested first and wins when both inputs are TRUE.
void rs(Call& c) {
  uint8_t& m = c.inst[0];
  if (c.in_bool(1)) m = 0;
  else if (c.in_bool(0)) m = 1;
  c.out_bool(2, m);
}
// Set is tested first and wins when both inputs are TRUE.
void sr(Call& c) {
  uint8_t& m = c.inst[0];
  if (c.in_bool(0)) m = 1;
  else if (c.in_bool(1)) m = 0;
  c.out_bool(2, m);
}

// ---- counters: they count on levels, on every call their input is TRUE ---------------------

int32_t& count_of(Call& c) { return c.rec<int32_t>(); }

// The count stops at the preset: with 3, three counting calls reach 3 and further ones leave it
// there. Lowering the preset later does not lower the count.
void ctu(Call& c) {
  int32_t& n = count_of(c);
  int32_t pv = c.in_dint(2);
  if (c.in_bool(1)) n = 0;
  else if (c.in_bool(0) && n < pv) ++n;
  c.out_bool(3, n >= pv);
  c.out_dint(4, n);
}
void ctd(Call& c) {
  int32_t& n = count_of(c);
  if (c.in_bool(1)) n = c.in_dint(2);
  else if (c.in_bool(0) && n > 0) --n;
  c.out_bool(3, n <= 0);
  c.out_dint(4, n);
}
// Reset beats load, and load beats counting. An up input blocks the down input even when the count
// already stands at the preset.
void ctud(Call& c) {
  int32_t& n = count_of(c);
  int32_t pv = c.in_dint(4);
  bool cu = c.in_bool(0);
  if (c.in_bool(2)) n = 0;
  else if (c.in_bool(3)) n = pv;
  else if (cu && n < pv) ++n;
  else if (c.in_bool(1) && !cu && n > 0) --n;
  c.out_bool(5, n >= pv);
  c.out_bool(6, n <= 0);
  c.out_dint(7, n);
}

void cmp(Call& c) {
  int32_t a = c.in_dint(0), b = c.in_dint(1);
  c.out_bool(2, a < b);
  c.out_bool(3, a == b);
  c.out_bool(4, a > b);
}

// The output is the state before this call's claim, so the first claiming call reads FALSE and
// later ones TRUE. A release counts only while the claim input is FALSE.
void sema(Call& c) {
  uint8_t& m = c.inst[0];
  bool busy = m;
  if (c.in_bool(0)) {
    m = 1;
  } else if (c.in_bool(1)) {
    m = 0;
    busy = false;
  }
  c.out_bool(2, busy);
}

// Bit k goes to argument 1 + k: the value 5 sets arguments 1 and 3 and clears the rest.
void unpack8(Call& c) {
  uint8_t v = c.read<uint8_t>(Q7T_USINT, 0);
  for (uint32_t k = 0; k < 8; ++k) c.out_bool(1 + k, (v >> k) & 1, true);
}

void flipflop(Call& c) {
  uint8_t& last = c.inst[0];
  uint8_t& state = c.inst[1];
  bool in = c.in_bool(0);
  if (c.in_bool(1)) {
    // Clearing the edge memory too means an input still TRUE when the reset ends toggles the state
    // at once.
    last = 0;
    state = 0;
  } else {
    if (in && !last) state = !state;
    last = in;
  }
  c.out_bool(2, state);
}

// ---- DINT stack ----------------------------------------------------------------------------

constexpr int32_t kStackMax = 128;
struct StackRec {
  int32_t values[kStackMax];
  int32_t count;
  int32_t limit;
  uint8_t push, pop;
};
static_assert(sizeof(StackRec) <= 524);

int32_t clamp_limit(int32_t n) { return n < 0 ? 0 : n > kStackMax ? kStackMax : n; }

void stackint(Call& c) {
  StackRec& s = c.rec<StackRec>();
  // A restored instance may hold anything: the count and limit stay inside the array.
  s.limit = clamp_limit(s.limit);
  if (s.count < 0 || s.count > s.limit) s.count = s.limit;
  bool push = c.in_bool(0), pop = c.in_bool(1);
  if (c.in_bool(2)) {
    // The limit input is read only during a reset; a limit of 0 makes every push overflow.
    s.limit = clamp_limit(c.in_dint(4));
    s.count = 0;
    c.out_bool(6, false);
  } else if (pop && !s.pop) {
    // A pop edge beats a push edge in the same call, and that push is lost because its input is
    // still remembered below.
    if (s.count > 0) --s.count;
    c.out_bool(6, false);
  } else if (push && !s.push) {
    if (s.count < s.limit) {
      s.values[s.count++] = c.in_dint(3);
      c.out_bool(6, false);
    } else {
      c.out_bool(6, true);
    }
  }
  s.push = push;
  s.pop = pop;
  c.out_bool(5, s.count == 0);
  c.out_dint(7, s.count > 0 ? s.values[s.count - 1] : 0);
}
// Dispatch has just zeroed the record; a limit left at 0 would refuse every push before the first
// reset.
void stackint_init(Call& c) { c.rec<StackRec>().limit = kStackMax; }

constexpr ClassDesc kRTrig{4, 1, 0, 2, r_trig, r_trig_init};
constexpr ClassDesc kFTrig{5, 1, 0, 2, f_trig};
constexpr ClassDesc kRs{2, 1, 0, 3, rs};
constexpr ClassDesc kSr{3, 1, 0, 3, sr};
constexpr ClassDesc kCtu{6, 4, 0, 5, ctu};
constexpr ClassDesc kCtd{7, 4, 0, 5, ctd};
constexpr ClassDesc kCtud{8, 4, 0, 8, ctud};
constexpr ClassDesc kCmp{13, 4, 0, 5, cmp};
constexpr ClassDesc kSema{12, 1, 0, 3, sema};
constexpr ClassDesc kUnpack8{22, 0, 1, 9, unpack8};
constexpr ClassDesc kFlipflop{26, 2, 0, 3, flipflop};
constexpr ClassDesc kStackint{14, 524, 0, 8, stackint, stackint_init};

constexpr fb::Entry kBlocks[] = {
    fb::entry<&kRTrig>(), fb::entry<&kFTrig>(), fb::entry<&kRs>(),      fb::entry<&kSr>(),
    fb::entry<&kCtu>(),   fb::entry<&kCtd>(),   fb::entry<&kCtud>(),    fb::entry<&kCmp>(),
    fb::entry<&kSema>(),  fb::entry<&kUnpack8>(), fb::entry<&kFlipflop>(), fb::entry<&kStackint>(),
};

}  // namespace

Q7FbHandler Q7Fb_LogicHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

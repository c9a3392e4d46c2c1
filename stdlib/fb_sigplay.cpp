// The signal player: plays a time profile stored in the code image, refreshing its output at
// most once per refresh time.
#include "stdlib/fb_common.h"
#include "stdlib/q7_stf.h"
#include "stdlib/stf_system.h"

using fb::Call;
using fb::ClassDesc;

namespace {

struct SigPlayRec {
  uint32_t found;     // 1 while a profile is selected (the profile itself is looked up each
                      // time: its place changes with the code image)
  float out;
  int32_t selected;
  uint32_t et;
  uint32_t stamp;     // 0 = not started
  uint32_t refreshed; // tick of the last output refresh, 0 = none yet
  uint32_t duration;
  uint8_t end;
};
static_assert(sizeof(SigPlayRec) <= 32);

void select(Call& c, SigPlayRec& r) {
  uint32_t duration = 0;
  r.found = Q7Stf_FindProfile(c.db, r.selected, &duration) ? 1 : 0;
  r.duration = r.found ? duration : 0;
}

float value_at(Call& c, const SigPlayRec& r, uint32_t t) {
  const uint8_t* p = Q7Stf_FindProfile(c.db, r.selected, nullptr);
  return p ? Q7Stf_ProfileValueAt(p, t) : r.out;
}

// run, profile number, reset, refresh time | end, OUT, ET. Time with run FALSE is not
// played; a first call (stamp 0) plays nothing, so a start never jumps.
void sigplay(Call& c) {
  SigPlayRec& r = c.rec<SigPlayRec>();
  const bool reset = c.in_bool(2);
  const int32_t k = c.in_dint(1);
  if (!reset && k != r.selected) {
    r.selected = k;
    select(c, r);
  }
  if (reset) {
    r = SigPlayRec{};
  } else if (c.in_bool(0) && !r.end && r.found) {
    const uint32_t e = r.stamp ? c.since(r.stamp) : 0;
    if (e > 0) {
      r.et = fb::add_capped(r.et, e);
      if (r.et >= r.duration && r.refreshed != 0) {
        r.et = r.duration;
        r.end = 1;
        r.refreshed = c.stamp_now();
        r.out = value_at(c, r, r.duration);
      } else if (r.et >= r.duration || r.refreshed == 0 ||
                 c.since(r.refreshed) >= c.in_time(3)) {
        r.out = value_at(c, r, r.et);
        r.refreshed = c.stamp_now();
      }
    }
  }
  r.stamp = c.stamp_now();
  c.out_bool(4, r.end);
  c.out_real(5, r.out);
  c.out_time(6, r.et);
}

// The selected profile is looked up again in the current code image; the stop is not played.
void sigplay_hot(Call& c) {
  SigPlayRec& r = c.rec<SigPlayRec>();
  r.refreshed = 0;
  if (r.stamp != 0) r.stamp = c.stamp_now();
  select(c, r);
}

constexpr ClassDesc kSigPlay{40, 32, 0, 7, sigplay, nullptr, sigplay_hot};
constexpr fb::Entry kBlocks[] = {fb::entry<&kSigPlay>()};

}  // namespace

Q7FbHandler Q7Fb_SigPlayHandler(uint16_t class_id) { return fb::find(kBlocks, class_id); }

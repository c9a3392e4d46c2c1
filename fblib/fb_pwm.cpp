// PWM_6549Y: one channel of the PWM board in a slot (frequency, duty cycle, a counted burst
// or continuous output, start and stop). The board is written only when an input changed.
#include <cmath>
#include <cstring>

#include "core/os/q7_red_role.h"
#include "fblib/fb_args.h"
#include "fblib/fb_pwm.h"
#include "platform/io/pwm_board.h"

namespace {

// The instance data (20 bytes): the values last written to the board.
struct PwmInstance {
  uint32_t reserved;  // not the block's
  int32_t freq;       // tenths of a hertz
  int32_t duty;       // tenths of a percent
  int32_t count;      // pulses, -1 continuous
  uint8_t start;
  uint8_t spare[3];
};
static_assert(sizeof(PwmInstance) == 20);

// Per slot and channel, shared by every instance: the channel was started by a block, and the
// channel is to be programmed whole again (its board was set up anew).
struct PwmChannels {
  uint8_t running[8][8];
  uint8_t stale[8][8];
  uint32_t setups[8];  // the board set-ups seen
};
PwmChannels g_ch;

void forget(PwmInstance* p) {
  p->freq = -10;
  p->duty = -1;
  p->count = 0;
  p->start = 99;
}

// A set-up of the board stops all its channels: none runs, each is programmed again.
void follow_setup(int slot) {
  const uint32_t n = slot_pwm_setups(slot);
  if (g_ch.setups[slot] == n) return;
  g_ch.setups[slot] = n;
  std::memset(g_ch.running[slot], 0, 8);
  std::memset(g_ch.stale[slot], 1, 8);
}

int32_t frequency_of(int32_t freq) {
  const int64_t f = int64_t(freq) * 10;
  return int32_t(f < 10 ? 10 : f > 5000000 ? 5000000 : f);
}

// A duty that is no number gives the low end.
int32_t duty_of(float duty) {
  const double d = double(duty) * 1000.0;
  if (!(d >= 1.0)) return 1;
  if (d >= 999.0) return 999;
  return int32_t(std::trunc(d));
}

int32_t count_of(int32_t count) {
  if (count < 0) return -1;
  if (count == 0) return 1;
  return count > 65535 ? 65535 : count;
}

}  // namespace

namespace fbh {

// PWM_6549Y (SLOT, CHANNEL, FREQ, DUTY, COUNT, START; done, RUNNING, ERROR). FREQ in hertz,
// DUTY 0..1, COUNT the pulses of a burst (negative: continuous). ERROR is the board's answer
// to the first write of this call that failed (0: none failed); a call with a failed write
// programs the channel whole again next time.
FB_HANDLER(pwm_6549y) {
  if (command == Q7FB_INSTANCE_SIZE) return sizeof(PwmInstance);
  if (command == Q7FB_CHECK_ARGS) return 1;
  if (command == Q7FB_INSTANCE_INIT && instance_data) {
    PwmInstance p;
    std::memcpy(&p, instance_data, sizeof p);
    forget(&p);
    std::memcpy(instance_data, &p, sizeof p);
    return 0;
  }
  if (command != Q7FB_RUN || !instance_data) return 0;
  fb::set_bool(db, fb::word(args, 6), true);
  const int32_t slot = fb::get_dint(db, fb::word(args, 0));
  const int32_t ch = fb::get_dint(db, fb::word(args, 1));
  if (slot < 0 || slot > 7 || ch < 0 || ch > 7 || !slot_pwm_configured(slot)) return 0;

  const int32_t f = frequency_of(fb::get_dint(db, fb::word(args, 2)));
  const int32_t d = duty_of(fb::get_real(db, fb::word(args, 3)));
  const int32_t n = count_of(fb::get_dint(db, fb::word(args, 4)));
  const uint8_t start = fb::get_bool(db, fb::word(args, 5)) ? 1 : 0;

  PwmInstance p;
  std::memcpy(&p, instance_data, sizeof p);
  follow_setup(slot);
  if (g_ch.stale[slot][ch]) {
    g_ch.stale[slot][ch] = 0;
    forget(&p);
  }
  // A controller that has just taken over from its partner has the partner's instance data,
  // not what its own board was given: everything is programmed.
  if (Q7Red_SharedAddress() && Q7Red_TakeOverFlag()) forget(&p);
  uint8_t& running = g_ch.running[slot][ch];
  int error = 0;
  auto track = [&error](int rc) {
    if (error == 0 && rc != 0) error = rc;
  };

  bool restart = false;
  if (n != p.count) {
    p.count = n;
    if (running) {
      track(slot_pwm_stop(slot, ch));
      running = 0;
      restart = true;
    }
    if (n == -1) {
      track(slot_pwm_set_mode(slot, ch, 1));
    } else {
      track(slot_pwm_set_mode(slot, ch, 0));
      track(slot_pwm_set_burst(slot, ch, uint16_t(n)));
    }
  }
  if (f != p.freq || d != p.duty) {
    p.freq = f;
    p.duty = d;
    track(slot_pwm_set_pulse(slot, ch, uint32_t(f), uint32_t(d)));
    if (running) restart = true;
  }
  if (start != p.start) {
    restart = true;
    if (!start) {
      track(slot_pwm_stop(slot, ch));
      running = 0;
      restart = false;
    }
    p.start = start;
  }
  if (restart) {
    const int rc = slot_pwm_start(slot, ch);
    track(rc);
    running = rc == 0 ? 1 : 0;
  }
  // What did not reach the board is written again by the next call.
  if (error != 0) forget(&p);
  std::memcpy(instance_data, &p, sizeof p);
  fb::set_bool(db, fb::word(args, 7), running != 0);
  fb::set_dint(db, fb::word(args, 8), error);
  return 0;
}

}  // namespace fbh

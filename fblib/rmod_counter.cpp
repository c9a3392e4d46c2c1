// The counter and frequency remote-module blocks and the counter services over their counts.
// Each reading is eight hexadecimal digits, a 32-bit module counter (or frequency); the
// counting blocks add the wrap-around difference of two readings to a 64-bit count, so a
// module counter passing 2^32 loses nothing. A communication break shorter than 2 s loses
// no pulses (the first reading after it adds the whole advance); after a longer one, or
// when the block was disabled or registered anew, counting resumes from the new reading.
#include "fblib/rmod_counter.h"

#include <cstddef>
#include <cstring>

#include "core/os/drv_cycle_flags.h"
#include "fblib/fb_rmod.h"
#include "fblib/rmod_block.h"
#include "fblib/rmod_convert.h"
#include "host/ce_base.h"
#include "platform/io/rmod/rmod.h"
#include "platform/io/rmod/rmod_tables.h"

namespace {

using Call = rmodblk::Args;

constexpr uint32_t kBreakMs = 2000;
constexpr int32_t kFreq8 = 943610, kCount4 = 943614, kCount8 = 943618;
constexpr int32_t kFreq2 = 945960, kCount2 = 945961, kCount3 = 4229;

const RmodTemplate k8Template = RmodTemplate().command('#', "", '>', 66);
const RmodTemplate k3Template = RmodTemplate()
                                    .command('$', "S3", '!', 6)
                                    .command('#', "0", '>', 10)
                                    .command('#', "1", '>', 10)
                                    .command('#', "2", '>', 10);
const RmodTemplate k2Template = RmodTemplate()
                                    .command('#', "0", '>', 10)
                                    .command('#', "1", '>', 10)
                                    .command('@', "DO00", '!', 4);

// Eight hexadecimal digits of command k's room from `at`; false when they are not all
// digits: a garbled reading must never be added to a count.
bool reading(const RmodEntry& e, int k, int at, uint32_t* out) {
  const char* p = rmodblk::room_at(e, k, at, 8);
  return p && rmod_parse_hex(p, 8, out);
}

template <class R>
R load(const uint8_t* instance) {
  R r;
  std::memcpy(&r, instance, sizeof r);
  return r;
}
template <class R>
void store(uint8_t* instance, const R& r) {
  std::memcpy(instance, &r, sizeof r);
}

template <class R, int N>
void clear_counts(R& r) {
  for (int i = 0; i < N; ++i) r.counts[i] = 0;
}

// The module's digital inputs, of the blocks that have them.
void clear_inputs(RmodCounter3Instance& r) { std::memset(r.inputs, 0, sizeof r.inputs); }
template <class R>
void clear_inputs(R&) {}

// Publishes the instance at its table and module address; a block registered anew for a
// changed PORT or ADDR leaves the slot of its earlier registration.
void publish(uint8_t* instance, int32_t port, int32_t address) {
  const int t = rmod_table_index(int(port));
  if (t < 0 || address < 1 || address > 255) return;
  for (auto& row : g_rmod_counter_map.instance)
    for (void*& p : row)
      if (p == instance) p = nullptr;
  g_rmod_counter_map.instance[t][address] = instance;
}

// A counting block that registered in this call: published, and its counts kept when it was
// the same kind before (a relink or hot restart), else started from zero.
template <class R, int N>
void registered(R& r, uint8_t* instance, int32_t port, int32_t address, int32_t kind,
                uint32_t now) {
  publish(instance, port, address);
  if (r.stored_kind == kind) {
    r.last_time = now;
    // Readdressed in the run: the readings now come from another module.
    if (!drv_first_cycle && !drv_relink_cycle) r.resync = 1;
    return;
  }
  clear_counts<R, N>(r);
  for (int i = 0; i < N; ++i) r.enable[i] = 0;
  r.prev_ok = r.ok;
  r.last_time = 0x5FFFFFFF;
  r.stored_kind = kind;
  r.resync = 1;  // the first reading after registration adds nothing
}

// The readings of one cycle into the counts. Frequencies are taken as they are. Counting
// channel i uses reading i x stride; every reading becomes the last one.
template <class R, int N>
void take(R& r, bool frequency, const uint32_t* readings, int channels, int stride,
          uint32_t now) {
  if (frequency) {
    for (int i = 0; i < channels; ++i) r.counts[i] = int32_t(readings[i * stride]);
    return;
  }
  const bool resync = r.resync || (!r.prev_ok && now - r.last_time >= kBreakMs);
  if (!resync)
    for (int i = 0; i < channels; ++i)
      if (r.enable[i]) {
        const int64_t step = int32_t(readings[i * stride] - r.last[i * stride]);
        r.counts[i] = int64_t(uint64_t(r.counts[i]) + uint64_t(step));
      }
  for (int j = 0; j < N; ++j) r.last[j] = readings[j];
  r.resync = 0;
  r.last_time = now;
}

// What every counter routine does around its readings. `read` takes the cycle's readings
// (false when they are not all there), `more` the family's own steps with OK known.
template <class R, int N, class Read, class More>
int run(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind,
        bool frequency, const RmodEntryLayout& layout, int channels, int stride, Read read,
        More more) {
  RmodEntry e = rmodblk::begin(instance, enable, port, address, layout);
  if (!e.valid()) return 0;
  R r = load<R>(instance);
  const uint32_t now = GetTickCount();
  if (e.fresh() && !frequency) registered<R, N>(r, instance, port, address, kind, now);
  if (rmodblk::enable_fell(e, enable)) {
    r.ok = 0;
    r.prev_ok = 0;
    clear_counts<R, N>(r);
    clear_inputs(r);
    r.resync = 1;  // enabled again, counting starts from the reading then
  }
  if (enable) {
    if (e.polled()) r.ok = e.ok() ? 1 : 0;
    uint32_t readings[N];
    if (e.ok() && e.config_done()) {
      if (read(e, readings)) take<R, N>(r, frequency, readings, channels, stride, now);
    } else if (!frequency && !e.ok() && r.prev_ok) {
      r.last_time = now;  // the moment the module was lost
    }
    more(e, r);
  }
  r.prev_ok = r.ok;
  store(instance, r);
  e.set_enable_prev(enable);
  return 1;
}

}  // namespace

int rmod_counter8(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind) {
  if (kind != kFreq8 && kind != kCount4 && kind != kCount8) return 0;
  const RmodEntryLayout layout{kind, 0, 72, &k8Template};
  const bool four = kind == kCount4;
  return run<RmodCounter8Instance, 8>(
      enable, port, address, instance, kind, kind == kFreq8, layout, four ? 4 : 8, four ? 2 : 1,
      [](const RmodEntry& e, uint32_t* v) {
        for (int j = 0; j < 8; ++j)
          if (!reading(e, 0, 8 * j, &v[j])) return false;
        return true;
      },
      [](RmodEntry&, RmodCounter8Instance&) {});
}

int rmod_counter3(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind) {
  if (kind != kCount3) return 0;
  const RmodEntryLayout layout{kind, 0, 52, &k3Template};
  return run<RmodCounter3Instance, 3>(
      enable, port, address, instance, kind, false, layout, 3, 1,
      [](const RmodEntry& e, uint32_t* v) {
        for (int j = 0; j < 3; ++j)
          if (!reading(e, 1 + j, 0, &v[j])) return false;
        return true;
      },
      [](RmodEntry& e, RmodCounter3Instance& r) {
        // The readings are commands 1..3: each goes out in every pass.
        for (int k = 1; k <= 3; ++k) e.mark(k);
        if (e.ok() && e.config_done()) {
          const uint32_t bits = rmodblk::get_hex(e, 0, 3, 1);
          for (int i = 0; i < 3; ++i) r.inputs[i] = (bits >> i) & 1;
        }
      });
}

int rmod_counter2(bool enable, int32_t port, int32_t address, uint8_t* instance, int32_t kind,
                  const bool* digital_outputs) {
  if (kind != kFreq2 && kind != kCount2) return 0;
  const RmodEntryLayout layout{kind, 1, 40, &k2Template};
  return run<RmodCounter2Instance, 2>(
      enable, port, address, instance, kind, kind == kFreq2, layout, 2, 1,
      [](const RmodEntry& e, uint32_t* v) {
        return reading(e, 0, 0, &v[0]) && reading(e, 1, 0, &v[1]);
      },
      [digital_outputs](RmodEntry& e, RmodCounter2Instance& r) {
        e.mark(1);  // the second reading goes out in every pass too
        if (!e.config_done()) return;
        const bool d0 = digital_outputs[0], d1 = digital_outputs[1];
        if (r.refresh_count == 0 || r.outputs_last[0] != uint8_t(d0) ||
            r.outputs_last[1] != uint8_t(d1)) {
          r.outputs_last[0] = d0;
          r.outputs_last[1] = d1;
          rmodblk::put_hex(e, 2, 3, 1, uint32_t(d0) + 2u * uint32_t(d1));
          e.mark(2);
        }
        r.refresh_count = r.refresh_count >= 999 ? 0 : uint16_t(r.refresh_count + 1);
      });
}

// ---- the counter services --------------------------------------------------------------------

namespace {

// The registered instance of a counting block for MODULE at PORT and ADDR, with the offsets
// of its counts and enable bytes; null when there is none of a fitting kind, or the channel
// is outside the module's.
struct Counter {
  uint8_t* instance = nullptr;
  size_t counts = 0;
  size_t enable = 0;
};

template <class R>
Counter fields(uint8_t* p) {
  return Counter{p, offsetof(R, counts), offsetof(R, enable)};
}

Counter find(int32_t port, int32_t address, int32_t module, int32_t channel) {
  if (!rmod_check_port_address(int(port), int(address))) return {};
  const int t = rmod_table_index(int(port));
  if (t < 0) return {};
  uint8_t* p = static_cast<uint8_t*>(g_rmod_counter_map.instance[t][address]);
  if (!p) return {};
  int32_t kind;
  std::memcpy(&kind, p + offsetof(RmodCounter8Instance, stored_kind), sizeof kind);
  switch (module) {
    case 94596:
    case 4215:
      if (kind == kCount2 && channel >= 0 && channel < 2) return fields<RmodCounter2Instance>(p);
      return {};
    case 4229:
      if (kind == kCount3 && channel >= 0 && channel < 3) return fields<RmodCounter3Instance>(p);
      return {};
    case 94361:
      // The 4-counter block counts channels 0..3 only (counter i on input 2i), as the slot
      // module in that mode does: its other counts never move.
      if (kind != kCount4 && kind != kCount8) return {};
      if (channel < 0 || channel >= (kind == kCount4 ? 4 : 8)) return {};
      return fields<RmodCounter8Instance>(p);
    default: return {};
  }
}

}  // namespace

bool rmod_cnt_usable(int32_t port, int32_t address, int32_t module, int32_t channel) {
  return find(port, address, module, channel).instance != nullptr;
}

bool rmod_cnt_value(int32_t port, int32_t address, int32_t module, int32_t channel,
                    uint64_t* value, bool* counting) {
  const Counter c = find(port, address, module, channel);
  if (!c.instance) return false;
  if (value) std::memcpy(value, c.instance + c.counts + 8 * size_t(channel), 8);
  if (counting) *counting = c.instance[c.enable + size_t(channel)] != 0;
  return true;
}

bool rmod_cnt_start(int32_t port, int32_t address, int32_t module, int32_t channel) {
  const Counter c = find(port, address, module, channel);
  if (!c.instance) return false;
  c.instance[c.enable + size_t(channel)] = 1;
  return true;
}

bool rmod_cnt_stop(int32_t port, int32_t address, int32_t module, int32_t channel) {
  const Counter c = find(port, address, module, channel);
  if (!c.instance) return false;
  c.instance[c.enable + size_t(channel)] = 0;
  return true;
}

bool rmod_cnt_preset(int32_t port, int32_t address, int32_t module, int32_t channel,
                     uint64_t preset) {
  const Counter c = find(port, address, module, channel);
  if (!c.instance) return false;
  std::memcpy(c.instance + c.counts + 8 * size_t(channel), &preset, 8);
  return true;
}

// ---- the blocks ----------------------------------------------------------------------------

namespace {

// Counts survive an instance init; the frequency blocks' readings do not.
void clear_freq8(uint8_t* inst) {
  std::memset(inst + offsetof(RmodCounter8Instance, counts), 0, 8 * 8);
}
void clear_freq2(uint8_t* inst) {
  std::memset(inst + offsetof(RmodCounter2Instance, counts), 0, 8 * 2);
}

// The low 32 bits of the frequency readings to F0.. (0 when the block is not in use).
void frequencies(const Call& c, int first, int n, const uint8_t* inst, size_t counts, int used) {
  for (int i = 0; i < n; ++i) {
    int64_t v = 0;
    if (used) std::memcpy(&v, inst + counts + 8 * size_t(i), 8);
    c.set_d(first + i, int32_t(uint32_t(uint64_t(v))));
  }
}

// EN, PORT, ADDR, OK (and F0..F7 for the frequency block).
uint32_t block8(int command, Q7Database* db, void* data, const uint16_t* args,
                const uint16_t* instr, int32_t kind) {
  const bool frequency = kind == kFreq8;
  if (command != Q7FB_RUN)
    return rmodblk::answer(command, data, 120, frequency ? clear_freq8 : nullptr);
  if (!rmodblk::runnable(data, args, instr, frequency ? 12 : 4)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const int used = rmod_counter8(c.b(0), c.d(1), c.d(2), inst, kind);
  c.set_b(3, used && inst[rmodblk::kOk]);
  if (frequency) frequencies(c, 4, 8, inst, offsetof(RmodCounter8Instance, counts), used);
  return 0;
}

// EN, PORT, ADDR, DO0, DO1, OK (and F0, F1 for the frequency blocks).
uint32_t block2(int command, Q7Database* db, void* data, const uint16_t* args,
                const uint16_t* instr, int32_t kind) {
  const bool frequency = kind == kFreq2;
  if (command != Q7FB_RUN)
    return rmodblk::answer(command, data, 48, frequency ? clear_freq2 : nullptr);
  if (!rmodblk::runnable(data, args, instr, frequency ? 8 : 6)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(data);
  const Call c{db, args};
  const bool dout[2] = {c.b(3), c.b(4)};
  const int used = rmod_counter2(c.b(0), c.d(1), c.d(2), inst, kind, dout);
  c.set_b(5, used && inst[rmodblk::kOk]);
  if (frequency) frequencies(c, 6, 2, inst, offsetof(RmodCounter2Instance, counts), used);
  return 0;
}

}  // namespace

namespace fbh {
FB_HANDLER(d_94361_freq) { return block8(command, db, instance_data, args, instr, kFreq8); }
FB_HANDLER(d_94361_cnt4) { return block8(command, db, instance_data, args, instr, kCount4); }
FB_HANDLER(d_94361_cnt8) { return block8(command, db, instance_data, args, instr, kCount8); }
FB_HANDLER(d_4215_freq) { return block2(command, db, instance_data, args, instr, kFreq2); }
FB_HANDLER(d_94596_freq) { return block2(command, db, instance_data, args, instr, kFreq2); }
FB_HANDLER(d_4215_cnt) { return block2(command, db, instance_data, args, instr, kCount2); }
FB_HANDLER(d_94596_cnt) { return block2(command, db, instance_data, args, instr, kCount2); }

// EN, PORT, ADDR, OK, DI0..DI2.
FB_HANDLER(d_4229) {
  if (command != Q7FB_RUN) return rmodblk::answer(command, instance_data, 56);
  if (!rmodblk::runnable(instance_data, args, instr, 7)) return 0;
  uint8_t* inst = static_cast<uint8_t*>(instance_data);
  const Call c{db, args};
  const int used = rmod_counter3(c.b(0), c.d(1), c.d(2), inst, kCount3);
  c.set_b(3, used && inst[rmodblk::kOk]);
  for (int i = 0; i < 3; ++i)
    c.set_b(4 + i, used && inst[offsetof(RmodCounter3Instance, inputs) + size_t(i)]);
  return 0;
}
}  // namespace fbh

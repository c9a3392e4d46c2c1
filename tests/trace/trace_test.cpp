// BOOL recorder: set-up, start and stop, triggers with and without delays in cycle and
// period mode, the full buffer, and the workstation's two answers byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/os/q7_bytes.h"
#include "core/os/q7_clock.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_trace.h"
#include "tests/asm/q7_asm.h"
#include "tests/vm_data/vm_data_support.h"

namespace {

// An application with six BOOLs: A, B, C sampled, START and STOP as triggers, SPARE.
struct Recorder {
  BuiltDb built;
  Q7TraceRecord* r = nullptr;
  explicit Recorder(std::vector<uint8_t> img = image()) : built(std::move(img)) {
    r = Q7Trace_GetRecord(built.db);
    tick(1000);
    Q7Os_PublishClock(ClockSnapshot{2026, 12, 2, 15, 19, 30, 5, 250});
  }
  static std::vector<uint8_t> image() {
    Q7ImageBuilder b;
    b.app("REC");
    for (const char* n : {"A", "B", "C", "START", "STOP", "SPARE"}) b.var_bool(n);
    b.program("MAIN", {68});
    return b.build();
  }
  enum : uint16_t { A = 1, B = 2, C = 3, START = 4, STOP = 5 };

  void set(uint16_t v, bool value) { *static_cast<uint8_t*>(Q7DB_GetVarPtr(built.db, Q7T_BOOL, v)) = value; }
  void tick(uint32_t t) { built.status()->cycle_tick = t; }
  // flags, period (ms), start trigger, stop trigger, start delay, stop delay, variables
  void setup(uint16_t flags, uint32_t period, uint16_t start, uint16_t stop, uint16_t sdelay,
             uint16_t edelay, std::vector<uint16_t> vars) {
    std::vector<uint16_t> ops = {flags, uint16_t(period >> 16), uint16_t(period), start, stop,
                                 sdelay, edelay, uint16_t(vars.size())};
    ops.insert(ops.end(), vars.begin(), vars.end());
    Q7Trace_Setup(built.db, 1, ops.data());
  }
  void cycle() { Q7Trace_Sample(built.db); }
  void cycles(int n) { for (int i = 0; i < n; ++i) cycle(); }
  bool recording() const { return r->flags & Q7TRF_RECORDING; }
  uint64_t count() const { return uint64_t(r->count_high) << 32 | r->count_low; }
};

TEST(Recorder, RecordFromTheFirstCycleAfterSetUp) {
  Recorder t;
  ASSERT_NE(t.r, nullptr);
  t.set(Recorder::A, true);
  t.set(Recorder::C, true);
  t.setup(0x0003 | Q7TRF_STATE_BITS, 0, 0, 0, 0, 0, {Recorder::A, Recorder::B, Recorder::C});
  EXPECT_EQ(t.r->flags, 0x0003 | Q7TRF_RECORDING | Q7TRF_START_SEEN)
      << "state bits are never taken from the set-up";
  t.cycle();
  t.set(Recorder::A, false);
  t.cycle();
  EXPECT_EQ(t.r->length, 2);
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.r->samples[0], 0x05);
  EXPECT_EQ(t.r->samples[1], 0x04);

  // Enabled without "start at once" waits for a start.
  Recorder w;
  w.setup(0x0001, 0, 0, 0, 0, 0, {Recorder::A});
  w.cycles(3);
  EXPECT_EQ(w.r->length, 0);
  Q7Trace_Command(w.built.db, 1, 0);
  w.cycle();
  EXPECT_EQ(w.r->length, 1);
}

TEST(Recorder, SetUpWithoutBlockOrWithTooManyVariables) {
  Recorder t;
  t.setup(0x0003, 0, 0, 0, 0, 0, {1, 2, 3, 1, 2, 3, 1, 2, 3, 3});  // 10 listed, 8 taken
  EXPECT_EQ(t.r->variables[7], 2);
  t.set(Recorder::C, true);
  t.cycle();
  EXPECT_EQ(t.r->samples[0], 0x24) << "C is variables 2 and 5 of the list; the ninth is not";
  Q7Trace_Setup(t.built.db, 0, nullptr);
  std::vector<uint8_t> zero(sizeof(Q7TraceRecord), 0);
  EXPECT_EQ(std::memcmp(t.r, zero.data(), zero.size()), 0);
  t.cycle();
  EXPECT_EQ(t.r->length, 0) << "a cleared recorder is not enabled";
}

TEST(Recorder, NoVariablesGiveZeroSamples) {
  Recorder t;
  t.set(Recorder::A, true);
  t.setup(0x0003, 0, 0, 0, 0, 0, {});
  t.cycles(5);
  EXPECT_EQ(t.r->length, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.r->samples[i], 0);
}

TEST(Recorder, FullBufferWrapsOrStops) {
  Recorder wrap;
  wrap.setup(0x0003, 0, 0, 0, 0, 0, {Recorder::A});
  wrap.cycles(899);
  EXPECT_FALSE(wrap.r->flags & Q7TRF_FULL);
  wrap.cycle();
  EXPECT_TRUE(wrap.r->flags & Q7TRF_FULL);
  EXPECT_EQ(wrap.r->length, 0);
  wrap.set(Recorder::A, true);
  wrap.cycle();  // the 901st sample goes to position 0
  EXPECT_EQ(wrap.r->length, 1);
  EXPECT_EQ(wrap.r->samples[0], 1);
  EXPECT_EQ(wrap.r->samples[1], 0);
  EXPECT_TRUE(wrap.recording());
  EXPECT_TRUE(wrap.r->flags & Q7TRF_FULL);
  EXPECT_EQ(wrap.count(), 901u);

  Recorder stop;
  stop.setup(0x000B, 0, 0, 0, 0, 0, {Recorder::A});
  stop.cycles(900);
  EXPECT_FALSE(stop.recording());
  EXPECT_EQ(stop.r->length, 900);
  stop.cycles(3);
  EXPECT_EQ(stop.r->length, 900);
  EXPECT_EQ(stop.count(), 900u);

  // A record reloaded with a length beyond the buffer starts again at position 0.
  Recorder hot;
  hot.setup(0x0003, 0, 0, 0, 0, 0, {Recorder::A});
  hot.set(Recorder::A, true);
  hot.r->length = 5000;
  hot.cycle();
  EXPECT_EQ(hot.r->length, 1);
  EXPECT_EQ(hot.r->samples[0], 1);
}

// A start trigger in cycle mode: the edge (rising or falling) with start delay d gives the
// first sample d cycles after the cycle that saw it; the other edge starts nothing.
TEST(Recorder, StartTriggerEdgesAndDelayInCycleMode) {
  struct Case {
    uint16_t flags;
    bool idle, active;
    uint16_t delay;
    int first_sample_cycle;  // counted from the edge's cycle (0)
  } cases[] = {
      {0x0001, false, true, 0, 0},
      {0x0001, false, true, 2, 2},
      {0x0011, true, false, 0, 0},
      {0x0011, true, false, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " delay " << c.delay);
    Recorder t;
    t.set(Recorder::START, c.idle);
    t.setup(c.flags, 0, Recorder::START, 0, c.delay, 0, {Recorder::A});
    t.cycles(2);
    EXPECT_EQ(t.r->length, 0);
    // The opposite edge first: back to idle changes nothing.
    t.set(Recorder::START, c.active);
    for (int k = 0; k <= c.first_sample_cycle; ++k) {
      t.cycle();
      EXPECT_EQ(t.r->length, k == c.first_sample_cycle ? 1 : 0) << "cycle " << k;
      if (k == 0) {
        EXPECT_TRUE(t.r->flags & Q7TRF_START_SEEN);
      }
    }
    // A second edge later starts nothing new.
    t.set(Recorder::START, c.idle);
    t.cycle();
    t.set(Recorder::START, c.active);
    t.cycle();
    EXPECT_EQ(t.r->length, 3);
  }
  // The wrong edge never starts.
  Recorder t;
  t.set(Recorder::START, true);
  t.setup(0x0001, 0, Recorder::START, 0, 0, 0, {Recorder::A});
  t.set(Recorder::START, true);
  t.cycle();
  t.set(Recorder::START, false);  // falling, but rising is configured
  t.cycles(3);
  EXPECT_FALSE(t.recording());
  EXPECT_FALSE(t.r->flags & Q7TRF_START_SEEN);
}

TEST(Recorder, StopTriggerAndStopDelayInCycleMode) {
  for (uint16_t delay : {0, 1, 4}) {
    SCOPED_TRACE(delay);
    Recorder t;
    t.setup(0x0003, 0, 0, Recorder::STOP, 0, delay, {Recorder::A});
    t.cycles(5);
    t.set(Recorder::STOP, true);
    t.cycle();  // the sample of the trigger's cycle is taken, then the edge is seen
    EXPECT_EQ(t.recording(), delay != 0);
    t.cycles(10);
    EXPECT_FALSE(t.recording());
    EXPECT_EQ(t.r->length, 6 + delay) << "d more samples after the trigger's one";
    EXPECT_EQ(t.r->stop_date, 2026u << 16 | 12u << 8 | 15u) << "the stop is stamped";
    EXPECT_EQ(t.r->stop_time, 19u * 3600000 + 30u * 60000 + 5u * 1000 + 250u);
  }
}

TEST(Recorder, PeriodModePacesSamplesAndDelays) {
  Recorder t;
  t.tick(5000);
  t.setup(0x0001, 100, Recorder::START, Recorder::STOP, 2, 1, {Recorder::A});
  EXPECT_EQ(t.r->last_time, 5000u);
  // Start edge at 5050: the delay of 2 periods runs to 5250, the first sample follows one
  // period later, at 5350. Cycles every 10 ms.
  uint32_t now = 5050;
  t.set(Recorder::START, true);
  std::vector<uint32_t> sampled;
  for (; now <= 5800; now += 10) {
    t.tick(now);
    if (now == 5600) t.set(Recorder::STOP, true);
    uint16_t before = t.r->length;
    t.cycle();
    if (t.r->length != before) sampled.push_back(now);
  }
  // 5350, 5450, 5550, then 5650 sees the stop edge; one more period of stop delay: 5750.
  EXPECT_EQ(sampled, (std::vector<uint32_t>{5350, 5450, 5550, 5650, 5750}));
  EXPECT_FALSE(t.recording());
}

TEST(Recorder, CommandsAndStatusAnswer) {
  Recorder t;
  t.setup(0x0031, 0x12345, 4, 5, 7, 9, {1, 2, 3});
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(t.r),
                                    reinterpret_cast<uint8_t*>(t.r) + sizeof(Q7TraceRecord));
  Q7Trace_Command(t.built.db, 0, 0);  // stop while not recording: nothing
  EXPECT_EQ(std::memcmp(t.r, before.data(), before.size()), 0);

  uint8_t st[Q7TRACE_STATUS_SIZE + 4];
  std::memset(st, 0xEE, sizeof st);
  ASSERT_EQ(Q7Trace_GetStatusSize(t.built.db), 32u);
  ASSERT_EQ(Q7Trace_GetStatus(t.built.db, st), 32u);
  const uint8_t want[32] = {0x00, 0x1E, 0x00, 0x31, 0x00, 0x01, 0x23, 0x45, 0x00, 0x07, 0x00,
                            0x09, 0x00, 0x04, 0x00, 0x05, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
  EXPECT_EQ(std::memcmp(st, want, 32), 0);
  EXPECT_EQ(st[32], 0xEE);

  Q7Trace_Command(t.built.db, 1, 0);
  EXPECT_TRUE(t.recording());
  EXPECT_EQ(t.r->last_time, 1000u) << "with a period the start stamps the cycle tick";
  Q7Trace_Command(t.built.db, 0, 0);
  EXPECT_FALSE(t.recording());
  Q7Trace_Command(t.built.db, 1, 0);
  EXPECT_FALSE(t.recording()) << "a start once started needs a new set-up";

  Recorder off;  // not enabled: commands do nothing
  off.setup(0x0000, 0, 0, 0, 0, 0, {1});
  Q7Trace_Command(off.built.db, 1, 0);
  EXPECT_FALSE(off.recording());
}

TEST(Recorder, SampleAnswer) {
  Recorder t;
  t.set(Recorder::B, true);
  t.setup(0x0003, 0, 0, 0, 0, 0, {Recorder::A, Recorder::B});
  t.cycles(3);
  std::vector<uint8_t> out(Q7TRACE_ANSWER_SIZE + 1, 0xEE);
  ASSERT_EQ(Q7Trace_GetSamplesSize(t.built.db), 922u);
  ASSERT_EQ(Q7Trace_GetSamples(t.built.db, out.data()), 922u);
  EXPECT_EQ(Q7_GetBE16(&out[0]), 920);
  EXPECT_EQ(Q7_GetBE32(&out[2]), 0u);
  EXPECT_EQ(Q7_GetBE32(&out[6]), 3u);
  EXPECT_EQ(Q7_GetBE16(&out[10]), 0x0003 | Q7TRF_RECORDING | Q7TRF_START_SEEN);
  EXPECT_EQ(Q7_GetBE16(&out[12]), 3);
  EXPECT_EQ(Q7_GetBE32(&out[14]), t.r->stop_date);
  EXPECT_NE(t.r->stop_date, 0u) << "reading while recording stamps the stop";
  EXPECT_EQ(Q7_GetBE32(&out[18]), t.r->stop_time);
  EXPECT_EQ(out[22], 0x02);
  EXPECT_EQ(out[24], 0x02);
  EXPECT_EQ(out[25], 0x00);
  EXPECT_EQ(out[922], 0xEE);
  EXPECT_TRUE(t.recording()) << "reading does not stop the recorder";

  // Without a database both answers keep their sizes and length words.
  uint8_t st[32];
  EXPECT_EQ(Q7Trace_GetStatus(nullptr, st), 32u);
  EXPECT_EQ(Q7_GetBE16(st), 30);
  EXPECT_EQ(Q7Trace_GetSamples(nullptr, out.data()), 922u);
  EXPECT_EQ(Q7_GetBE16(&out[0]), 920);
  EXPECT_EQ(out[22], 0);
}

// The application's own instructions reach the recorder: set-up and start from program code.
TEST(Recorder, SetUpAndStartFromProgramCode) {
  Q7ImageBuilder b;
  b.app("REC");
  b.var_bool("A", true);
  b.var_bool("B");
  Q7Asm a(b.names());
  a.code(R"(
      TRACE_SETUP   1, 1, 0, 0, 0, 0, 0, 0, [A, B]
      TRACE_COMMAND 1, 0
      RET
  )");
  auto words = a.finish();
  ASSERT_FALSE(words.empty()) << a.error();
  b.program("MAIN", words);
  Recorder t(b.build());
  ASSERT_EQ(t.built.build_rc, 0);
  Q7VM_RunAllPrograms(t.built.db);
  EXPECT_EQ(t.r->variables[0], 1);
  EXPECT_EQ(t.r->variables[1], 2);
  EXPECT_TRUE(t.recording());
  t.cycle();
  EXPECT_EQ(t.r->samples[0], 0x01);
}

}  // namespace

// The driver's error report is not linked into this test: reports are dropped, as they are
// while no event server runs.

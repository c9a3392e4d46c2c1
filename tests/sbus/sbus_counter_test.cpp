// The slot serial-bus counter modules against their simulated modules (and a scripted one
// for replies they do not give): the frequency and counter kinds set up and exchanged, the
// counter services across the 32-bit wrap, a stop that clears the module's counter, totals
// across a hot restart and a cold start, a module that lost its power, the trigger levels and
// the firmware check, and an eight-counter reply with too few fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus_counters.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/slot_io.h"
#include "sim/sbus_module.h"
#include "tests/sbus/sbus_rig.h"
#include "tests/sbus/sbus_scripted.h"

namespace {

constexpr int kSlot = 3;

int32_t Real(float v) { return std::bit_cast<int32_t>(v); }
int32_t Dint(SbusRig& rig, int i) { return rig.app().dint(rig.r_index(i)); }
SbusModule* Module(SbusRig& rig) { return rig.module(kSlot); }

// The stop and the next start of a hot restart, in process: the database (and the I/O
// driver's area in it) stays as the hot-restart image would bring it back.
void HotRestart(SbusRig& rig) {
  Q7Database* db = rig.app().db();
  uint8_t* area = Q7DB_TableData(db, Q7TB_IOAREA);
  const uint8_t* chain = Q7Code_GetIoConfig(rig.app().image());
  slot_io_close(chain, db, area);
  ASSERT_EQ(slot_io_check_restart(chain, db, area), 0);
  slot_io_restart(chain, db, area);
  rig.cycle(true);
}

// Cycles until the module has been read, `ms` at most (the 8-channel module takes 60 ms for
// each of its channel types), and a little more.
void ReadAgain(SbusRig& rig, uint32_t ms = 2000, uint32_t step = 2) {
  for (uint32_t t = 0; t < ms && Module(rig)->status != (SBUS_FOUND | SBUS_DATA_VALID); t += step)
    rig.run(step, step);
  rig.run(20);
  ASSERT_EQ(Module(rig)->status, SBUS_FOUND | SBUS_DATA_VALID);
}

void Found(SbusRig& rig, const std::vector<Q7IoRecord>& records) {
  rig.start(records);
  rig.cycle(true);
  ReadAgain(rig);
}

// Frequencies reach their DINT variables and the module is set up from the record: format,
// signal mode and trigger levels of the 2-channel module; thresholds, time base and
// frequency modes of the 8-channel one.
TEST(SbusCounter, FrequencyModulesSetUpAndExchanged) {
  {
    SCOPED_TRACE("94596");
    SbusRig rig("slot3 = 94596\n");
    Found(rig, {{0x94596CD, kSlot, rig.r_index(0), 2, 0, {0, 1, 0, Real(3.5f), Real(1.25f)}},
                {0x94596CE, kSlot, rig.b_index(0), 8}});
    SbusField(kSlot, "freq0", "1000");
    SbusField(kSlot, "freq1", "25.5");
    rig.set_bits(0, 8, 0x02);
    rig.run(50);
    EXPECT_EQ(Dint(rig, 0), 1000);
    EXPECT_EQ(Dint(rig, 1), 26);
    EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x02);
    EXPECT_EQ(SbusShown(kSlot, "config"), "510A04");  // frequency mode, format 4 for params[0] 0
    EXPECT_EQ(SbusShownInt(kSlot, "signal_mode"), 3);
    EXPECT_EQ(SbusShownInt(kSlot, "high_level"), 35);
    EXPECT_EQ(SbusShownInt(kSlot, "low_level"), 12);
  }
  {
    SCOPED_TRACE("94361");
    SbusRig rig("slot3 = 94361\n");
    Found(rig, {{0x94361CD, kSlot, rig.r_index(0), 8, 0, {100, 0, 40000, 10, 2, 1, 0, 2, 7, 2, 2, 1}}});
    for (int ch = 0; ch < 8; ++ch)
      SbusField(kSlot, "freq" + std::to_string(ch), std::to_string(100 * ch + 5));
    rig.run(50);
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(Dint(rig, ch), 100 * ch + 5) << ch;
    EXPECT_EQ(SbusShown(kSlot, "types"), "51 51 51 51 51 51 51 51");
    EXPECT_EQ(SbusShown(kSlot, "thresholds"), "100 0 0");  // 40000 is past 32767: 0
    EXPECT_EQ(SbusShown(kSlot, "threshold_enable"), "0x03");
    // Modes 2, 1, 0, 2, 7 (not one: 2), 2, 2, 1.
    EXPECT_EQ(SbusShown(kSlot, "frequency"), "10 0x79 0x82");
    EXPECT_EQ(SbusShown(kSlot, "config"), "000A02");
    EXPECT_EQ(sbus_reply_timeout(), 40u);  // back from the set-up's 120 ms
  }
}

struct CounterKind {
  const char* product;
  Q7IoRecord record;  // first: 0 (BOOLs from b(0))
  int hardware;       // the module's field of counter channel 1
  uint64_t wrap;      // what the wrap from 0xFFFFFFF0 to 0x10 adds
};

std::vector<CounterKind> CounterKinds() {
  return {
      {"94596", {0x94596FE, kSlot, 0, 8, 0, {}}, 1, 0x1F},
      {"94361", {0x94361FD, kSlot, 0, 8, 0, {}}, 1, 0x1F},
      {"94361", {0x94361FE, kSlot, 0, 8, 0, {0, 0, 0, 0x54, 0x56, 0x20, 0x55}}, 2, 0x20},
  };
}

// Counter channel 1 of each counting kind: started, across the wrap of the hardware count,
// counting pulses; its BOOL record reads FALSE (the 8-channel kinds) or drives the outputs.
TEST(SbusCounter, CountersAcrossTheWrap) {
  for (CounterKind k : CounterKinds()) {
    SCOPED_TRACE(std::to_string(k.record.type));
    SbusRig rig(std::string("slot3 = ") + k.product);
    k.record.first = rig.b_index(0);
    rig.start({k.record});
    rig.set_bits(0, 8, 0xFF);
    rig.cycle(true);
    ReadAgain(rig);
    const std::string field = std::to_string(k.hardware);
    SbusModule* m = Module(rig);
    if (k.record.type == 0x94596FE) {
      EXPECT_EQ(SbusShownInt(kSlot, "out"), 0xFF);
    } else {
      EXPECT_EQ(rig.bits(0, 8), 0u);
    }
    if (k.record.type == 0x94361FE) {
      EXPECT_EQ(SbusShown(kSlot, "types"), "54 54 56 56 55 55 55 55");
    }
    SbusField(kSlot, "count" + field, "0xFFFFFFF0");
    rig.run(50);
    EXPECT_EQ(sbus_cnt_is_running(m, 1), 0);
    EXPECT_EQ(sbus_cnt_start(m, 1), 1);
    EXPECT_EQ(sbus_cnt_start(m, 1), 0);  // counting already
    EXPECT_EQ(sbus_cnt_is_running(m, 1), 1);
    SbusField(kSlot, "count" + field, "0x10");
    rig.run(50);
    EXPECT_EQ(sbus_cnt_get(m, 1), k.wrap);
    SbusField(kSlot, "freq" + field, "1000");
    rig.run(1000);
    EXPECT_NEAR(double(sbus_cnt_get(m, 1)), double(k.wrap + 1000), 20);
    EXPECT_EQ(sbus_cnt_get(m, 0), 0u);  // never started
    EXPECT_EQ(sbus_cnt_set(m, 1, 5, 1), 1);
    EXPECT_NEAR(double(sbus_cnt_get(m, 1)), double(0x100000005ull), 10);
    // Channels outside the kind's range, and no module.
    const int channels = k.record.type == 0x94596FE ? 2 : k.record.type == 0x94361FD ? 8 : 4;
    EXPECT_EQ(sbus_cnt_usable(m, channels - 1), 1);
    EXPECT_EQ(sbus_cnt_usable(m, channels), 0);
    EXPECT_EQ(sbus_cnt_start(m, channels), 0);
    EXPECT_EQ(sbus_cnt_get(m, -1), 0u);
    EXPECT_EQ(sbus_cnt_stop(nullptr, 0), 0);
  }
}

// Frequency modules have no counters for the counter functions.
TEST(SbusCounter, FrequencyKindsHaveNoCounters) {
  SbusRig rig("slot3 = 94361\n");
  Found(rig, {{0x94361CD, kSlot, rig.r_index(0), 8}});
  EXPECT_EQ(sbus_cnt_usable(Module(rig), 0), 0);
  EXPECT_EQ(sbus_cnt_start(Module(rig), 0), 0);
}

// A stop brings the total up to date and has the module clear its counter after its next
// count read ("$AA61" for channel 1); a start right after, before the clear, counts from the
// cleared counter, not across a false wrap. A start before the module was ever read takes its
// base from the first read.
TEST(SbusCounter, StopClearsTheCounterAndStartsCountFromTheModulesCounts) {
  SbusRig rig("slot3 = 94596\n");
  rig.start({{0x94596FE, kSlot, rig.b_index(0), 8}});
  rig.cycle(true);
  SbusModule* m = Module(rig);
  SbusField(kSlot, "count0", "123456");  // pulses from before the start
  EXPECT_EQ(sbus_cnt_start(m, 0), 1);
  EXPECT_EQ(sbus_cnt_start(m, 1), 1);
  ReadAgain(rig);
  EXPECT_EQ(sbus_cnt_get(m, 0), 0u);
  SbusField(kSlot, "freq0", "100");
  SbusField(kSlot, "freq1", "1000");
  rig.run(1000);
  EXPECT_NEAR(double(sbus_cnt_get(m, 0)), 100, 5);
  const uint64_t before = sbus_cnt_get(m, 1);
  rig.run(500);
  EXPECT_EQ(sbus_cnt_stop(m, 1), 1);  // with no read of the total since: it is brought up to date
  EXPECT_EQ(sbus_cnt_is_running(m, 1), 0);
  const uint64_t stopped = sbus_cnt_get(m, 1);
  EXPECT_NEAR(double(stopped), double(before + 500), 10);
  EXPECT_EQ(sbus_cnt_start(m, 1), 1);  // before the module cleared it
  rig.run(20);
  EXPECT_LT(SbusShownInt(kSlot, "count1"), 100);  // cleared by the module
  rig.run(1000);
  EXPECT_NEAR(double(sbus_cnt_get(m, 1)), double(stopped + 1000), 30);
  EXPECT_EQ(sbus_cnt_stop(m, 0), 1);
  EXPECT_EQ(sbus_cnt_stop(m, 0), 1);  // not counting: nothing more
}

// The 2-channel module in counter mode receives the clear for channel 1 after its next count
// read, then goes on reading.
TEST(SbusCounter, TheClearFollowsTheNextCountRead) {
  SbusRig rig("slot3 = 94596\n");
  SbusScripted* s = SbusAttachScripted(kSlot, "94596", "500A00");
  s->set("$00F", "!00B2.5");
  s->set("", "!00");
  s->set("#000", ">00000100");
  s->set("#001", ">00000200");
  Found(rig, {{0x94596FE, kSlot, rig.b_index(0), 8}});
  EXPECT_EQ(sbus_cnt_start(Module(rig), 1), 1);
  EXPECT_EQ(sbus_cnt_stop(Module(rig), 1), 1);
  const size_t at = s->heard().size();
  rig.run(100);
  std::vector<std::string> heard = s->heard();
  heard.erase(heard.begin(), heard.begin() + long(at));
  auto clear = std::find(heard.begin(), heard.end(), "$0061");
  ASSERT_NE(clear, heard.end());
  ASSERT_GE(clear - heard.begin(), 1);
  EXPECT_EQ(*(clear - 1), "#001");
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "$0061"), 1);
  ASSERT_NE(clear + 1, heard.end());
  EXPECT_EQ(*(clear + 1), "#000");
}

// A hot restart keeps the totals, the bases and the counting flags, and the module is not set
// up again where that would disturb its counters (the 8-channel module's channel types and
// the rest of its settings, the 2-channel module's signal mode); after the 8-channel
// module's shortened set-up the 120 ms reply time-out stays. A cold start begins at 0.
TEST(SbusCounter, TotalsAcrossAHotRestartAndACold) {
  struct Case {
    const char* product;
    Q7IoRecord record;
    int settings_after_hot;  // settings the module is written again
  } cases[] = {
      {"94361", {0x94361FD, kSlot, 0, 8}, 0},
      {"94596", {0x94596FE, kSlot, 0, 8}, 2},  // its trigger levels
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.product);
    SbusRig rig(std::string("slot3 = ") + c.product);
    c.record.first = rig.b_index(0);
    Found(rig, {c.record});
    SbusField(kSlot, "freq0", "1000");
    ASSERT_EQ(sbus_cnt_start(Module(rig), 0), 1);
    rig.run(1000);
    const uint64_t total = sbus_cnt_get(Module(rig), 0);
    EXPECT_NEAR(double(total), 1000, 20);
    const int settings = SbusShownInt(kSlot, "setting_writes");
    HotRestart(rig);
    EXPECT_EQ(sbus_cnt_is_running(Module(rig), 0), 1);
    rig.run(400);
    ASSERT_EQ(Module(rig)->status, SBUS_FOUND | SBUS_DATA_VALID);  // at once: no settings
    EXPECT_EQ(SbusShownInt(kSlot, "setting_writes"), settings + c.settings_after_hot);
    if (c.record.type == 0x94361FD) {
      EXPECT_EQ(sbus_reply_timeout(), 120u);
    }
    EXPECT_NEAR(double(sbus_cnt_get(Module(rig), 0)), double(total + 400), 20);
    rig.start({c.record});  // a cold start
    rig.cycle(true);
    EXPECT_EQ(sbus_cnt_get(Module(rig), 0), 0u);
    EXPECT_EQ(sbus_cnt_is_running(Module(rig), 0), 0);
    ReadAgain(rig);
    EXPECT_GT(SbusShownInt(kSlot, "setting_writes"), settings + c.settings_after_hot);
    sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS);
  }
}

// A module that lost its power counts from 0 again: its total goes on from there and does
// not take the drop of the hardware count for a wrap.
TEST(SbusCounter, AModuleThatLostItsPowerCountsOnFromZero) {
  SbusRig rig("slot3 = 94361\n");
  Found(rig, {{0x94361FD, kSlot, rig.b_index(0), 8}});
  SbusField(kSlot, "freq0", "1000");
  ASSERT_EQ(sbus_cnt_start(Module(rig), 0), 1);
  rig.run(2000);
  const uint64_t total = sbus_cnt_get(Module(rig), 0);
  sim_board_set_fault(kSlot, true, -1, false);
  rig.run(200);
  EXPECT_EQ(Module(rig)->status, 0);
  sim_board_set_fault(kSlot, false, -1, false);
  rig.run(9800, 4);  // the retry wait
  ReadAgain(rig);
  const double since = SbusShownInt(kSlot, "count0");
  EXPECT_NEAR(double(sbus_cnt_get(Module(rig), 0)), double(total) + since, 20);
}

// The 2-channel module's trigger levels: both inside -0.001..5.001 V and at least 0.1 V apart,
// else 2.4 V and 0.8 V; signal mode 1 has none (the two steps are skipped). Firmware below
// B2.4 (or without a letter) is not sent "~AAD00".
TEST(SbusCounter, TriggerLevelsAndTheFirmwareCheck) {
  struct Levels {
    float high, low;
    int32_t a, b;  // params[1], params[2]: the signal mode
    int high_tenths, low_tenths, mode;
  } levels[] = {
      {1.0f, 0.95f, 1, 0, 24, 8, 3}, {2.0f, 0.5f, 0, 1, 20, 5, 2},  {5.0f, 0.0f, 0, 0, 50, 0, 0},
      {5.01f, 1.0f, 0, 0, 24, 8, 0}, {NAN, 1.0f, 0, 0, 24, 8, 0},   {3.0f, 1.0f, 1, 1, 24, 8, 1},
  };
  for (const Levels& l : levels) {
    SCOPED_TRACE(std::to_string(l.high) + " " + std::to_string(l.low));
    SbusRig rig("slot3 = 94596\n");
    SbusField(kSlot, "firmware", "b2.5");
    Found(rig, {{0x94596FE, kSlot, rig.b_index(0), 8, 0, {0, l.a, l.b, Real(l.high), Real(l.low)}}});
    EXPECT_EQ(SbusShownInt(kSlot, "signal_mode"), l.mode);
    // Signal mode 1 leaves the module's own levels (2.4 V and 0.8 V from the factory).
    EXPECT_EQ(SbusShownInt(kSlot, "high_level"), l.high_tenths);
    EXPECT_EQ(SbusShownInt(kSlot, "low_level"), l.low_tenths);
    EXPECT_EQ(SbusShownInt(kSlot, "setting_writes"), l.mode == 1 ? 1 : 3);
  }
  struct Firmware {
    const char* version;
    int d00;
  } firmware[] = {{"b2.4", 1}, {"c3.0", 1}, {"b2.3", 0}, {"92.5", 0}};
  for (const Firmware& f : firmware) {
    SCOPED_TRACE(f.version);
    SbusRig rig("slot3 = 94596\n");
    SbusField(kSlot, "firmware", f.version);
    Found(rig, {{0x94596FE, kSlot, rig.b_index(0), 8}});
    EXPECT_EQ(SbusShownInt(kSlot, "d00"), f.d00);
  }
}

// An eight-counter reply with a field that is not 8 hexadecimal digits is a bad reply: the
// counts and the totals keep what the last good reply gave, and the module stays found.
TEST(SbusCounter, AnEightCounterReplyWithTooFewFieldsChangesNothing) {
  SbusRig rig("slot3 = 94361\n");
  SbusScripted* s = SbusAttachScripted(kSlot, "94361", "000A02");
  s->set("", "!00");
  std::string good = ">";
  for (int ch = 0; ch < 8; ++ch) good += sim_sbus_hex_text(uint32_t(1000 * (ch + 1)), 8);
  s->set("#00", good);
  Found(rig, {{0x94361FD, kSlot, rig.b_index(0), 8}});
  SbusModule* m = Module(rig);
  ASSERT_EQ(sbus_cnt_start(m, 7), 1);
  s->set("#00", good.substr(0, 57) + "        ");  // seven fields and blanks, 66 bytes
  rig.run(100);
  EXPECT_EQ(m->data.c8.count[7], 8000u);
  EXPECT_EQ(m->data.c8.count[0], 1000u);
  EXPECT_EQ(sbus_cnt_get(m, 7), 0u);
  EXPECT_EQ(m->status, SBUS_FOUND | SBUS_DATA_VALID);
}

}  // namespace

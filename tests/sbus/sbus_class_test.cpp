// The slot serial-bus module classes against the simulated modules: every kind of the
// digital, analog-output and analog-input classes found, named, configured and exchanged
// with its variables; the output refresh rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus_engine.h"
#include "sim/board_model.h"
#include "tests/sbus/sbus_rig.h"

namespace {

constexpr int kSlot = 3;

struct Case {
  const char* product;
  std::function<std::vector<Q7IoRecord>(SbusRig&)> records;
  std::function<void(SbusRig&)> field;  // module inputs and application outputs
  std::function<void(SbusRig&)> check;  // variables and the module's outputs and ranges
  const char* config;                   // TTCCFF the module is left with; null: none kept
};

using R = SbusRig;
std::vector<Case> Cases() {
  return {
      {"94329", [](R& r) { return std::vector<Q7IoRecord>{{0x94329, kSlot, r.b_index(0), 16}}; },
       [](R& r) { r.set_bits(0, 16, 0xA5C3); },
       [](R& r) { EXPECT_EQ(SbusShownInt(kSlot, "out"), 0xA5C3); }, nullptr},
      {"94526", [](R& r) { return std::vector<Q7IoRecord>{{0x94526, kSlot, r.b_index(0), 32}}; },
       [](R& r) { r.set_bits(0, 32, 0x80014002); },
       [](R& r) { EXPECT_EQ(uint32_t(std::stoul(SbusShown(kSlot, "out"), nullptr, 16)), 0x80014002u); },
       nullptr},
      {"94965", [](R& r) { return std::vector<Q7IoRecord>{{0x94965, kSlot, r.b_index(0), 8}}; },
       [](R& r) { r.set_bits(0, 8, 0x81); },
       [](R& r) { EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x81); }, nullptr},
      {"94143", [](R& r) { return std::vector<Q7IoRecord>{{0x94143, kSlot, r.b_index(0), 32}}; },
       [](R&) { SbusField(kSlot, "in", "0x80000001"); },
       [](R& r) { EXPECT_EQ(r.bits(0, 32), 0x80000001u); }, nullptr},
      {"94216", [](R& r) { return std::vector<Q7IoRecord>{{0x94216, kSlot, r.b_index(0), 16}}; },
       [](R&) { SbusField(kSlot, "in", "0x1234"); },
       [](R& r) { EXPECT_EQ(r.bits(0, 16), 0x1234u); }, nullptr},
      {"94345",
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x94345D, kSlot, r.b_index(0), 8}, {0x94345E, kSlot, r.b_index(8), 8}};
       },
       [](R& r) { SbusField(kSlot, "in", "0x5A"); r.set_bits(8, 8, 0x81); },
       [](R& r) {
         EXPECT_EQ(r.bits(0, 8), 0x5Au);
         EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x81);
       },
       nullptr},
      {"94314",
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x94314D, kSlot, r.b_index(0), 16}, {0x94314E, kSlot, r.b_index(16), 16}};
       },
       [](R& r) { SbusField(kSlot, "in", "0xBEEF"); r.set_bits(16, 16, 0x1234); },
       [](R& r) {
         EXPECT_EQ(r.bits(0, 16), 0xBEEFu);
         EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x1234);
       },
       nullptr},
      {"94152",  // four outputs: one hexadecimal digit, whatever the record's channels above
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x94152D, kSlot, r.b_index(0), 4}, {0x94152E, kSlot, r.b_index(8), 8}};
       },
       [](R& r) { SbusField(kSlot, "in", "0xF9"); r.set_bits(8, 8, 0xF6); },
       [](R& r) {
         EXPECT_EQ(r.bits(0, 8), 0x9u);
         EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x6);
       },
       nullptr},
      {"94395",  // range 0x32, 0..10 V, as the module's type code
       [](R& r) { return std::vector<Q7IoRecord>{{0x94395, kSlot, r.r_index(0), 4, 0, {0x32}}}; },
       [](R& r) { r.set_r(0, 2.5f); r.set_r(1, 12.0f); r.set_r(2, -1.0f); r.set_r(3, 7.25f); },
       [](R&) {
         EXPECT_EQ(SbusShown(kSlot, "ao0"), "2.500");
         EXPECT_EQ(SbusShown(kSlot, "ao1"), "10.000");  // clamped
         EXPECT_EQ(SbusShown(kSlot, "ao2"), "0.000");
         EXPECT_EQ(SbusShown(kSlot, "ao3"), "7.250");
       },
       "320A00"},
      {"94452T",  // 0x94452: a range per channel, 0..5 (9 is not one: 2)
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x94452, kSlot, r.r_index(0), 8, 0, {2, 3, 1, 9, 5, 4, 0, 2}}};
       },
       [](R& r) { r.set_r(0, 5.0f); r.set_r(1, -5.0f); r.set_r(2, 2.0f); r.set_r(3, 15.0f); r.set_r(7, 9.5f); },
       [](R&) {
         const char* ranges[8] = {"2", "3", "1", "2", "5", "4", "0", "2"};
         for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(SbusShown(kSlot, "range" + std::to_string(ch)), ranges[ch]);
         EXPECT_EQ(SbusShown(kSlot, "ao0"), "5.000");
         EXPECT_EQ(SbusShown(kSlot, "ao1"), "-5.000");
         EXPECT_EQ(SbusShown(kSlot, "ao2"), "4.000");   // range 1 is 4..20 mA
         EXPECT_EQ(SbusShown(kSlot, "ao3"), "10.000");  // the module's range 2, not the 9 asked
         EXPECT_EQ(SbusShown(kSlot, "ao6"), "0.000");
         EXPECT_EQ(SbusShown(kSlot, "ao7"), "9.500");
       },
       "000A00"},
      {"94452F",  // reports type 0x3F whatever it is written; ranges 0..1
       [](R& r) { return std::vector<Q7IoRecord>{{0x94452F, kSlot, r.r_index(0), 8, 0, {1, 5}}}; },
       [](R& r) { r.set_r(0, 10.0f); r.set_r(1, 25.0f); },
       [](R&) {
         EXPECT_EQ(SbusShown(kSlot, "range0"), "1");
         EXPECT_EQ(SbusShown(kSlot, "range1"), "0");
         EXPECT_EQ(SbusShown(kSlot, "ao0"), "10.000");
         EXPECT_EQ(SbusShown(kSlot, "ao1"), "20.000");
       },
       "3F0A00"},
      {"94452M",  // 0x94452B: 0..10 V, no configuration steps
       [](R& r) { return std::vector<Q7IoRecord>{{0x94452B, kSlot, r.r_index(0), 8}}; },
       [](R& r) { r.set_r(0, 11.0f); r.set_r(7, 3.0f); },
       [](R&) {
         EXPECT_EQ(SbusShown(kSlot, "ao0"), "10.000");
         EXPECT_EQ(SbusShown(kSlot, "ao7"), "3.000");
       },
       "000600"},  // never written: as it came
      {"94452M2",  // 0x94452A: 0..20 mA; its name reply is 11 characters
       [](R& r) { return std::vector<Q7IoRecord>{{0x94452A, kSlot, r.r_index(0), 8}}; },
       [](R& r) { r.set_r(0, 25.0f); r.set_r(1, 12.5f); },
       [](R&) {
         EXPECT_EQ(SbusShown(kSlot, "ao0"), "20.000");
         EXPECT_EQ(SbusShown(kSlot, "ao1"), "12.500");
       },
       "000600"},
      {"94395T",  // 0x94395E1: four outputs, ranges, open-wire bits (0x94395E2)
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x94395E1, kSlot, r.r_index(0), 4, 0, {1, 1, 2, 3}},
                                        {0x94395E2, kSlot, r.b_index(0), 4}};
       },
       [](R& r) { SbusField(kSlot, "open", "0x5"); r.set_r(0, 2.0f); r.set_r(3, -2.5f); },
       [](R& r) {
         EXPECT_EQ(SbusShown(kSlot, "ao0"), "4.000");
         EXPECT_EQ(SbusShown(kSlot, "ao1"), "4.000");  // range 1 starts at 4 mA
         EXPECT_EQ(SbusShown(kSlot, "ao3"), "-2.500");
         EXPECT_EQ(r.bits(0, 4), 0x5u);
       },
       "000A00"},
      {"94362",  // one range for all channels: params[0] 9, +-5 V
       [](R& r) { return std::vector<Q7IoRecord>{{0x94362, kSlot, r.r_index(0), 8, 0, {9}}}; },
       [](R&) { SbusField(kSlot, "ai0", "2.5"); SbusField(kSlot, "ai1", "-1.25"); SbusField(kSlot, "ai7", "6"); },
       [](R& r) {
         EXPECT_NEAR(r.r(0), 2.5f, 1e-3);
         EXPECT_NEAR(r.r(1), -1.25f, 1e-3);
         EXPECT_EQ(r.r(7), 5.0f);  // over range: the range's high limit
       },
       "090A02"},
      {"94362D5", [](R& r) { return std::vector<Q7IoRecord>{{0x94362D5, kSlot, r.r_index(0), 8, 0, {28}}}; },
       [](R&) { SbusField(kSlot, "ai0", "-25"); },
       [](R& r) { EXPECT_NEAR(r.r(0), -25.0f, 0.01); }, "1C0A02"},
      {"94362SF", [](R& r) { return std::vector<Q7IoRecord>{{0x94362F, kSlot, r.r_index(0), 8, 0, {26}}}; },
       [](R&) { SbusField(kSlot, "ai2", "12"); },
       [](R& r) { EXPECT_NEAR(r.r(2), 12.0f, 0.002); }, "1A0A02"},
      {"94415",  // a thermocouple in Fahrenheit (params[0] 2, params[1] the range)
       [](R& r) { return std::vector<Q7IoRecord>{{0x94415, kSlot, r.r_index(0), 8, 0, {2, 0x0F}}}; },
       [](R&) { SbusField(kSlot, "ai0", "100"); SbusField(kSlot, "raw1", "0x7FFF"); },
       [](R& r) {
         EXPECT_NEAR(r.r(0), 212.0f, 0.1);
         EXPECT_EQ(r.r(1), 9999.9f);  // over range stays the mark
       },
       "0F0A02"},
      {"94235", [](R& r) { return std::vector<Q7IoRecord>{{0x94235, kSlot, r.r_index(0), 4, 0, {0, 0x22}}}; },
       [](R&) { SbusField(kSlot, "ai3", "150"); },
       [](R& r) { EXPECT_NEAR(r.r(3), 150.0f, 0.01); }, "220A02"},
      {"94415K",  // a range per channel from params[n + 1]; a thermocouple in Fahrenheit
       [](R& r) { return std::vector<Q7IoRecord>{{0x94415CD, kSlot, r.r_index(0), 10, 0, {2, 0x0F, 0x05, 0x09}}}; },
       [](R&) { SbusField(kSlot, "ai0", "100"); SbusField(kSlot, "ai1", "1.25"); },
       [](R& r) {
         EXPECT_NEAR(r.r(0), 212.0f, 0.1);
         EXPECT_NEAR(r.r(1), 1.25f, 1e-3);
         EXPECT_EQ(SbusShown(kSlot, "range0"), "0x0F");
         EXPECT_EQ(SbusShown(kSlot, "range2"), "0x05");  // 9 is not one of its ranges: 5
         EXPECT_EQ(SbusShown(kSlot, "range3"), "0x00");
       },
       "000A02"},
      {"94362K",  // in its 20-channel mode: two-digit channels and an 82-character read
       [](R& r) {
         std::vector<int32_t> p(20, 0x0D);
         return std::vector<Q7IoRecord>{{0x94362CD, kSlot, r.r_index(0), 20, 0, p}};
       },
       [](R&) { SbusField(kSlot, "mode", "1"); SbusField(kSlot, "ai19", "15"); SbusField(kSlot, "ai0", "-5"); },
       [](R& r) {
         EXPECT_NEAR(r.r(19), 15.0f, 0.002);
         EXPECT_NEAR(r.r(0), -5.0f, 0.002);
         EXPECT_EQ(SbusShown(kSlot, "range19"), "0x0D");
       },
       "000A02"},
      {"94326",  // 8 inputs (code 0x60 reads Fahrenheit, given as Celsius) and 8 outputs
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x943261, kSlot, r.r_index(0), 8, 0, {0, 0x60, 0x61}},
                                        {0x943262, kSlot, r.b_index(0), 8}};
       },
       [](R& r) { SbusField(kSlot, "ai0", "212"); SbusField(kSlot, "ai1", "50"); r.set_bits(0, 8, 0x3C); },
       [](R& r) {
         EXPECT_NEAR(r.r(0), 100.0f, 0.05);
         EXPECT_NEAR(r.r(1), 50.0f, 0.01);
         EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x3C);
       },
       "000A02"},
      {"94293", [](R& r) { return std::vector<Q7IoRecord>{{0x94293, kSlot, r.r_index(0), 7, 0, {0, 0x20, 0x23}}}; },
       [](R&) { SbusField(kSlot, "ai0", "-50"); SbusField(kSlot, "ai1", "300"); },
       [](R& r) {
         EXPECT_NEAR(r.r(0), -50.0f, 0.01);
         EXPECT_NEAR(r.r(1), 300.0f, 0.05);
         EXPECT_EQ(SbusShown(kSlot, "range6"), "0x20");
       },
       "000A02"},
      {"94362A",  // 8 inputs and the status bits
       [](R& r) {
         return std::vector<Q7IoRecord>{{0x94362A1, kSlot, r.r_index(0), 8, 0, {0x0D}},
                                        {0x94362A3, kSlot, r.b_index(0), 4}};
       },
       [](R&) { SbusField(kSlot, "status", "10"); SbusField(kSlot, "ai0", "10"); },
       [](R& r) {
         EXPECT_NEAR(r.r(0), 10.0f, 0.002);
         EXPECT_EQ(r.bits(0, 4), 0xAu);
       },
       "000A02"},
      {"94539K", [](R& r) { return std::vector<Q7IoRecord>{{0x94539CD, kSlot, r.r_index(0), 10, 0, {0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 27}}}; },
       [](R&) { SbusField(kSlot, "ai9", "-7.5"); },
       [](R& r) {
         EXPECT_NEAR(r.r(9), -7.5f, 1e-3);  // 27 is past its ranges: 8
         EXPECT_EQ(SbusShown(kSlot, "range9"), "0x08");
       },
       "000A02"},
      {"94539S", [](R& r) { return std::vector<Q7IoRecord>{{0x94539B, kSlot, r.r_index(0), 8, 0, {0, 5}}}; },
       [](R&) { SbusField(kSlot, "ai0", "2"); },
       [](R& r) { EXPECT_NEAR(r.r(0), 2.0f, 1e-3); }, "000A02"},
      {"94415N",  // its range set-up ends after 8 channels
       [](R& r) { return std::vector<Q7IoRecord>{{0x94415B, kSlot, r.r_index(0), 8, 0, {0, 0, 1, 2, 3, 4, 5, 6, 0x0E}}}; },
       [](R&) { SbusField(kSlot, "ai7", "500"); },
       [](R& r) {
         EXPECT_NEAR(r.r(7), 500.0f, 0.05);
         EXPECT_EQ(SbusShown(kSlot, "range7"), "0x0E");
       },
       "000A02"},
  };
}

// Found, named, configured and exchanged; a second start finds the module configured as it
// should be and skips the configuration write. One test per product, so they run apart.
class SbusKinds : public testing::TestWithParam<Case> {};

TEST_P(SbusKinds, FoundConfiguredAndExchanged) {
  const Case& c = GetParam();
  SbusRig rig(std::string("slot3 = ") + c.product);
  std::vector<Q7IoRecord> records = c.records(rig);
  // A second start only where the module keeps a configuration the first one wrote.
  const bool configured = c.config && std::string(c.config).substr(2, 2) == "0A";
  for (int run = 0; run < (configured ? 2 : 1); ++run) {
    SCOPED_TRACE(run == 0 ? "first start" : "second start");
    rig.start(records);
    c.field(rig);
    rig.cycle(true);
    rig.run(250);
    ASSERT_TRUE(rig.module(kSlot));
    EXPECT_EQ(rig.module(kSlot)->status, SBUS_FOUND | SBUS_DATA_VALID);
    c.check(rig);
    if (c.config) {
      EXPECT_EQ(SbusShown(kSlot, "config"), c.config);
      EXPECT_EQ(SbusShownInt(kSlot, "config_writes"), configured ? 1 : 0);
    }
    EXPECT_TRUE(rig.errors().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Products, SbusKinds, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string("m") + info.param.product;
                         });

}  // namespace

namespace {

int writes() { return SbusShownInt(kSlot, "writes"); }

// The 8-channel output module writes the channels the application changed first; with none
// pending, channel 0 again at each turn.
TEST(SbusRefresh, AnalogOutputsWriteWhatChangedFirst) {
  SbusRig rig("slot3 = 94452T\n");
  rig.start({{0x94452, kSlot, rig.r_index(0), 8, 0, {2, 2, 2, 2, 2, 2, 2, 2}}});
  for (int ch = 0; ch < 8; ++ch) rig.set_r(ch, float(ch));
  rig.cycle(true);
  rig.run(200);
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(SbusShown(kSlot, "ao" + std::to_string(ch)), std::to_string(ch) + ".000");
  rig.set_r(6, 9.25f);
  rig.set_r(2, 0.5f);
  rig.run(12);  // three module turns
  EXPECT_EQ(SbusShown(kSlot, "ao6"), "9.250");
  EXPECT_EQ(SbusShown(kSlot, "ao2"), "0.500");
  const int before = writes();
  rig.run(40);  // ten turns, nothing changed: one write each
  EXPECT_NEAR(writes() - before, 10, 1);
}

// Kind 14 follows a write that leaves nothing pending with the open-wire read, which repeats
// until a channel becomes pending, or the 1000th read marks every channel for writing.
TEST(SbusRefresh, OpenWireReadsUntilAChannelIsPendingOrThe1000thRead) {
  SbusRig rig("slot3 = 94452T\n");
  rig.start({{0x944521, kSlot, rig.r_index(0), 8}, {0x944522, kSlot, rig.b_index(0), 8}});
  SbusField(kSlot, "open", "0x81");
  rig.cycle(true);
  rig.run(200);
  EXPECT_EQ(rig.bits(0, 8), 0x81u);
  int before = writes();
  rig.run(100);
  EXPECT_EQ(writes(), before);  // only the open-wire status is read
  rig.set_r(4, 1.5f);
  rig.run(20);
  EXPECT_EQ(SbusShown(kSlot, "ao4"), "1.500");
  EXPECT_EQ(writes(), before + 1);
  SbusField(kSlot, "open4", "1");
  rig.run(20);
  EXPECT_EQ(rig.bits(0, 8), 0x91u);
  rig.module(kSlot)->data.ao8.opw_reads = 995;
  before = writes();
  rig.run(100);
  EXPECT_GE(writes(), before + 8);
}

// Kind 16's outputs are written when changed and otherwise once every 1000 reads.
TEST(SbusRefresh, DigitalOutputsOfTheInputModuleFollowChangesAndThe1000thRead) {
  SbusRig rig("slot3 = 94326\n");
  rig.start({{0x943261, kSlot, rig.r_index(0), 8}, {0x943262, kSlot, rig.b_index(0), 8}});
  rig.set_bits(0, 8, 0x01);
  rig.cycle(true);
  rig.run(200);
  EXPECT_EQ(SbusShownInt(kSlot, "out"), 0x01);
  int before = writes();
  rig.run(200);
  EXPECT_EQ(writes(), before);
  rig.set_bits(0, 8, 0xF0);
  rig.run(12);
  EXPECT_EQ(SbusShownInt(kSlot, "out"), 0xF0);
  EXPECT_EQ(writes(), before + 1);
  rig.module(kSlot)->data.air.refresh = 995;
  rig.run(40);
  EXPECT_EQ(writes(), before + 2);
}

// A module that lost its power (pulled and put back) has its outputs off; once the bus finds
// it again, every output is written again, not only the next one due.
TEST(SbusRefresh, AModuleFoundAgainGetsEveryOutputAgain) {
  struct Case {
    const char* product;
    Q7IoRecord record;  // channels R0.. or B0..
    bool analog;
  } cases[] = {
      {"94452M", {0x94452B, kSlot, 0, 8}, true},
      {"94326", {0x943262, kSlot, 0, 8}, false},
      {"94329", {0x94329, kSlot, 0, 16}, false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.product);
    SbusRig rig(std::string("slot3 = ") + c.product);
    c.record.first = c.analog ? rig.r_index(0) : rig.b_index(0);
    std::vector<Q7IoRecord> records = {c.record};
    if (c.record.type == 0x943262) records.insert(records.begin(), Q7IoRecord{0x943261, kSlot, rig.r_index(0), 8});
    rig.start(records);
    if (c.analog) {
      for (int ch = 0; ch < 8; ++ch) rig.set_r(ch, 1.0f + float(ch));
    } else {
      rig.set_bits(0, 8, 0xA5);
    }
    rig.cycle(true);
    rig.run(200);
    auto shows_outputs = [&] {
      if (!c.analog) return SbusShownInt(kSlot, "out") == 0xA5;
      for (int ch = 0; ch < 8; ++ch)
        if (SbusShown(kSlot, "ao" + std::to_string(ch)) != std::to_string(ch + 1) + ".000") return false;
      return true;
    };
    EXPECT_TRUE(shows_outputs());
    sim_board_set_fault(kSlot, true, -1, false);
    rig.run(200);
    EXPECT_EQ(rig.module(kSlot)->status, 0);
    sim_board_set_fault(kSlot, false, -1, false);
    EXPECT_FALSE(shows_outputs());  // powered up with its outputs off
    rig.run(10200, 4);
    EXPECT_EQ(rig.module(kSlot)->status, SBUS_FOUND | SBUS_DATA_VALID);
    EXPECT_TRUE(shows_outputs());
  }
}

// A module that restarts and forgets its configuration: silent while it boots, the bus loses
// it, finds it again and writes its configuration and ranges again.
TEST(SbusRefresh, AModuleThatForgetsItsConfigurationIsConfiguredAgain) {
  struct Case {
    const char* product;
    Q7IoRecord record;
    const char* config;
    const char* range0;  // a channel's range, or null
  } cases[] = {
      {"94362", {0x94362, kSlot, 0, 8, 0, {9}}, "090A02", nullptr},
      {"94415K", {0x94415CD, kSlot, 0, 10, 0, {0, 0x0E}}, "000A02", "0x0E"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.product);
    SbusRig rig(std::string("slot3 = ") + c.product);
    c.record.first = rig.r_index(0);
    rig.start({c.record});
    rig.cycle(true);
    rig.run(200);
    EXPECT_EQ(SbusShown(kSlot, "config"), c.config);
    SbusField(kSlot, "fault", "reset 500");
    EXPECT_NE(SbusShown(kSlot, "config"), c.config);
    if (c.range0) {
      EXPECT_NE(SbusShown(kSlot, "range0"), c.range0);
    }
    testing::internal::CaptureStderr();
    rig.run(600, 4);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig.module(kSlot)->status, 0);
    EXPECT_THAT(messages, testing::HasSubstr("Board error Timeout: " + std::string(c.product) + " in slot 3"));
    rig.run(10000, 4);
    EXPECT_EQ(rig.module(kSlot)->status, SBUS_FOUND | SBUS_DATA_VALID);
    EXPECT_EQ(SbusShown(kSlot, "config"), c.config);
    EXPECT_EQ(SbusShownInt(kSlot, "config_writes"), 2);
    if (c.range0) {
      EXPECT_EQ(SbusShown(kSlot, "range0"), c.range0);
    }
  }
}

}  // namespace

namespace {

// A forced (locked) variable is never written by the exchange; its neighbours are.
TEST(SbusExchange, ForcedInputsKeepTheirValues) {
  SbusRig rig("slot1 = 94216\nslot3 = 94362\n");
  rig.start({{0x94216, 1, rig.b_index(0), 16}, {0x94362, kSlot, rig.r_index(0), 8, 0, {8}}});
  SbusField(1, "in", "0xFFFF");
  SbusField(kSlot, "ai0", "1");
  SbusField(kSlot, "ai1", "2");
  rig.lock_b(3);
  rig.lock_r(1);
  rig.set_r(1, -3.0f);
  rig.cycle(true);
  rig.run(200);
  EXPECT_EQ(rig.bits(0, 16), 0xFFF7u);
  EXPECT_NEAR(rig.r(0), 1.0f, 1e-3);
  EXPECT_EQ(rig.r(1), -3.0f);
}

}  // namespace

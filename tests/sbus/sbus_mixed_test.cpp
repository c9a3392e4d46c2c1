// The bridge and multi-function modules against their simulated modules: inputs in their
// ranges, digital inputs and outputs, the bridge's excitation, the multi-function module's
// raw analog outputs and open-wire status, its output ranges from the parameter record, and
// outputs written when changed, every 1000 reads and after the module was found again; and
// replies of these and the 2-channel counter module that do not parse.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus_engine.h"
#include "sim/board_model.h"
#include "tests/sbus/sbus_rig.h"
#include "tests/sbus/sbus_scripted.h"

namespace {

constexpr int kSlot = 2;

int Shown(const char* key) { return SbusShownInt(kSlot, key); }

TEST(SbusMixed, TheBridgeModule) {
  SbusRig rig("slot2 = 94354\n");
  SbusField(kSlot, "ai0", "1.25");
  SbusField(kSlot, "ai1", "-7.5");
  SbusField(kSlot, "in", "0x5a");
  rig.start({{0x943541, kSlot, rig.r_index(0), 2, 0, {0x08, 0x06}},  // 8 is none of its: 5
             {0x943542, kSlot, rig.b_index(0), 8},
             {0x943543, kSlot, rig.b_index(8), 8},
             {0x943544, kSlot, rig.r_index(2), 1}});
  rig.set_r(2, 12.0f);  // past its 0..10 V
  rig.set_bits(8, 8, 0x81);
  rig.cycle(true);
  rig.run(300);
  ASSERT_EQ(rig.module(kSlot)->status, SBUS_FOUND | SBUS_DATA_VALID);
  EXPECT_NEAR(rig.r(0), 1.25f, 1e-3);
  EXPECT_NEAR(rig.r(1), -7.5f, 1e-3);
  EXPECT_EQ(rig.bits(0, 8), 0x5Au);
  EXPECT_EQ(Shown("out"), 0x81);
  EXPECT_EQ(SbusShown(kSlot, "excitation"), "10.000");
  EXPECT_EQ(SbusShown(kSlot, "range0"), "0x05");
  EXPECT_EQ(SbusShown(kSlot, "range1"), "0x06");
  EXPECT_EQ(Shown("setup"), 4);  // "@AACA", "@AADA", "~AAD11", "$AA503"
  EXPECT_EQ(SbusShown(kSlot, "config"), "000A02");

  // Written when changed, and both again at the 1000th read of the inputs.
  const int writes = Shown("writes"), excitations = Shown("excitation_writes");
  rig.run(200);
  EXPECT_EQ(Shown("writes"), writes);
  EXPECT_EQ(Shown("excitation_writes"), excitations);
  rig.set_r(2, 2.5f);
  rig.run(20);
  EXPECT_EQ(SbusShown(kSlot, "excitation"), "2.500");
  EXPECT_EQ(Shown("writes"), writes);
  rig.module(kSlot)->data.br.refresh = 995;
  rig.run(100);
  EXPECT_EQ(Shown("writes"), writes + 1);
  EXPECT_EQ(Shown("excitation_writes"), excitations + 2);

  // Powered off and on: found again, both outputs are written again.
  sim_board_set_fault(kSlot, true, -1, false);
  rig.run(200);
  sim_board_set_fault(kSlot, false, -1, false);
  EXPECT_EQ(Shown("out"), 0);
  rig.run(10300, 4);
  EXPECT_EQ(Shown("out"), 0x81);
  EXPECT_EQ(SbusShown(kSlot, "excitation"), "2.500");
}

// Its output ranges come from the parameter record, here before the module's main record;
// the module made for kind 33 reads its open-wire status and is kind 32 from then on.
TEST(SbusMixed, TheMultiFunctionModule) {
  SbusRig rig("slot2 = 94164N\n");
  SbusField(kSlot, "ai0", "12");
  SbusField(kSlot, "ai5", "-2.5");
  SbusField(kSlot, "in", "0x3c");
  SbusField(kSlot, "open1", "1");
  rig.start({{0x94164B4, kSlot, rig.r_index(6), 2, 0, {0x31, 0x35}},
             {0x94164B5, kSlot, rig.r_index(0), 6, 0, {0x07, 0x08, 0x08, 0x08, 0x08, 0x0D}},
             {0x94164B2, kSlot, rig.b_index(0), 8},
             {0x94164B3, kSlot, rig.b_index(8), 8},
             {0x94164B6, kSlot, rig.b_index(16), 2}});
  rig.set_r(6, 12.0f);
  rig.set_r(7, -6.0f);  // past its -5..5 V
  rig.set_bits(8, 8, 0x42);
  rig.cycle(true);
  rig.run(300);
  SbusModule* m = rig.module(kSlot);
  ASSERT_EQ(m->status, SBUS_FOUND | SBUS_DATA_VALID);
  EXPECT_EQ(m->kind, 32);
  EXPECT_NEAR(rig.r(0), 12.0f, 1e-3);  // 4..20 mA
  EXPECT_NEAR(rig.r(5), -2.5f, 1e-3);  // +-20 mA
  EXPECT_EQ(rig.bits(0, 8), 0x3Cu);
  EXPECT_EQ(rig.bits(16, 2), 0x2u);
  EXPECT_EQ(Shown("out"), 0x42);
  EXPECT_EQ(m->data.mu.ao_raw[0], 32767);  // (12 - 4) x 4095.9375, truncated
  EXPECT_EQ(SbusShown(kSlot, "ao_range0"), "0x31");
  EXPECT_EQ(SbusShown(kSlot, "ao_range1"), "0x35");
  EXPECT_EQ(SbusShown(kSlot, "ao0"), "12.000");
  EXPECT_EQ(SbusShown(kSlot, "ao1"), "-5.000");
  EXPECT_EQ(SbusShown(kSlot, "range5"), "0x0D");
  EXPECT_EQ(SbusShown(kSlot, "config"), "000A02");

  // A changed output is written alone; with nothing changed the outputs rest until the
  // 1000th read, when both outputs and the digital outputs are written again.
  const int writes = Shown("ao_writes"), digital = Shown("writes");
  rig.run(200);
  EXPECT_EQ(Shown("ao_writes"), writes);
  rig.set_r(6, 20.0f);
  rig.run(20);
  EXPECT_EQ(SbusShown(kSlot, "ao0"), "20.000");
  EXPECT_EQ(Shown("ao_writes"), writes + 1);
  SbusField(kSlot, "open", "0");
  rig.run(20);
  EXPECT_EQ(rig.bits(16, 2), 0u);
  m->data.mu.refresh = 995;
  rig.run(100);
  EXPECT_EQ(Shown("ao_writes"), writes + 4);  // channel 0 twice: its pending bit and its turn
  EXPECT_EQ(Shown("writes"), digital + 1);
}

// A cyclic reply with a field that is not hexadecimal is refused: the step is tried again,
// the module's data keeps what the last good reply gave, and the module stays found.
TEST(SbusMixed, RepliesThatDoNotParseAreRefused) {
  struct Case {
    const char* name;
    Q7IoRecord record;
    std::map<std::string, std::string> replies;  // besides "!00" to everything else
    std::string line, bad;                       // the reply that turns bad
  } cases[] = {
      {"94596", {0x94596FE, kSlot, 0, 8},
       {{"$002", "!00500A00"}, {"$00F", "!00B2.5"}, {"#000", ">00000010"}, {"#001", ">00000020"}},
       "#001", ">0000002G"},
      {"94354", {0x943541, kSlot, 0, 2},
       {{"#00", ">00000000"}, {"@00DI", "!000005A"}}, "@00DI", "!00000GA"},
      {"94164N", {0x94164B1, kSlot, 0, 6},
       {{"$002", "!00000A02"}, {"#00", ">" + std::string(24, '0')}, {"@00DI", "!00005A"},
        {"#0000000", ">"}, {"#0010000", ">"}},
       "@00DI", "!0000GA"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    SbusRig rig("");
    SbusScripted* m = SbusAttachScripted(kSlot, c.name, "000A02");
    m->set("", "!00");
    for (const auto& [line, reply] : c.replies) m->set(line, reply);
    c.record.first = c.record.type == 0x94596FE ? rig.b_index(0) : rig.r_index(0);
    rig.start({c.record});
    rig.cycle(true);
    rig.run(200);
    SbusModule* module = rig.module(kSlot);
    ASSERT_EQ(module->status, SBUS_FOUND | SBUS_DATA_VALID);
    m->set(c.line, c.bad);
    rig.run(60);
    const SbusData data = module->data;
    rig.run(60);
    EXPECT_EQ(std::memcmp(&data, &module->data, sizeof data), 0);
    EXPECT_EQ(module->timeouts, 0);
    EXPECT_EQ(module->status, SBUS_FOUND | SBUS_DATA_VALID);
    if (c.record.type == 0x94596FE) {
      EXPECT_EQ(module->data.c2.count[1], 0x20u);
    } else {
      EXPECT_EQ(c.record.type == 0x943541 ? module->data.br.di_byte : module->data.mu.di_byte, 0x5A);
    }
  }
}

}  // namespace

// The slot serial-bus engine against simulated modules on COM0 with the host tick held: the
// name check, losing and finding a module, reply windows, two modules taking turns, replies
// that are refused, the records the set-up refuses, and the close at stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/vm/q7_code.h"
#include "core/vm/q7_database.h"
#include "host/ce_serial.h"
#include "host/pac_sdk.h"
#include "platform/com_port.h"
#include "platform/io/sbus/sbus.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/slot_io.h"
#include "sim/board_model.h"
#include "tests/sbus/sbus_rig.h"

namespace {

using testing::HasSubstr;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int requests(int slot) { return SbusShownInt(slot, "requests"); }

// A module that answers its name, the status reset and the configuration read (range 8), and
// any other command with whatever the test gives it.
class Scripted : public SimSlotModel {
 public:
  explicit Scripted(std::string name) : name_(std::move(name)) {}
  bool is_bus_module() const override { return true; }
  void bus_byte(uint8_t byte, uint32_t now, SimBusReply* reply) override {
    if (byte != '\r') {
      line_ += char(byte);
      return;
    }
    std::string answer = line_ == "$00M"   ? "!00" + name_ + "\r"
                         : line_ == "~001" ? "!00\r"
                         : line_ == "$002" ? "!00080A02\r"  // configured as the bus wants
                                           : read_;
    line_.clear();
    if (!answer.empty()) reply->send(answer.data(), answer.size(), now + 1);
  }
  std::string read_;  // the answer to any other command

 private:
  std::string name_, line_;
};

Scripted* Attach(int slot, const std::string& name, const std::string& read) {
  auto m = std::make_unique<Scripted>(name);
  m->read_ = read;
  Scripted* p = m.get();
  sim_slot_attach(slot, std::move(m));
  return p;
}

TEST(SbusEngine, TheNameCheckAcceptsTheKindsModulesAndRefusesOthers) {
  struct Case {
    int32_t type;
    const char* product;
    const char* answers;  // the name it answers; "" its own
    bool accepted;
  } cases[] = {
      {0x94415, "94415", "", true},
      {0x94415, "94415", "94415K", false},  // the 10-channel module of that stem
      {0x94415, "94415", "94415N", true},   // a longer name of the stem, not refused
      {0x94415, "94415", "94362", false},
      {0x94362, "94362", "94362SF", false},
      {0x94362, "94362", "94362D5", false},
      {0x94362, "94362", "94362K", false},
      {0x94362, "94362", "94362A", false},
      {0x94362, "94362", "94362X2", true},
      {0x94395, "94395", "94395T", false},
      {0x94452A, "94452M2", "", true},  // an 11-character name reply
      {0x94452A, "94452M2", "94452M", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.product << " answering " << c.answers);
    SbusRig rig(std::string("slot2 = ") + c.product);
    if (*c.answers) SbusField(2, "fault", std::string("name ") + c.answers);
    rig.start({{c.type, 2, rig.r_index(0), 4}});
    testing::internal::CaptureStderr();
    rig.cycle(true);
    rig.run(100);
    std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rig.module(2));
    if (c.accepted) {
      EXPECT_EQ(rig.module(2)->status & SBUS_FOUND, SBUS_FOUND);
      EXPECT_EQ(messages, "");
      continue;
    }
    // Refused: one attempt, reported, then nothing for 10 s; then the next attempt.
    EXPECT_EQ(rig.module(2)->status, 0);
    EXPECT_EQ(count_of(messages, std::string("Board error : ") + c.product + " cannot found in slot 2"), 1)
        << messages;
    EXPECT_EQ(requests(2), 1);
    rig.run(9800, 50);
    EXPECT_EQ(requests(2), 1);
    rig.run(200, 50);
    EXPECT_EQ(requests(2), 2);
  }
}

// Two time-outs in a row lose a module: its status and presence turn FALSE, its inputs keep
// their values; it is looked for again 10 s later and found.
TEST(SbusEngine, AModuleIsLostAfterTwoTimeoutsAndFoundAgainAfterTheRetryWait) {
  SbusRig rig("slot2 = 94216\n");
  rig.start({{0x94216, 2, rig.b_index(0), 16}, {1, 20, rig.b_index(32), 8}});
  SbusField(2, "in", "0x00F0");
  rig.cycle(true);
  rig.run(60);
  ASSERT_EQ(rig.module(2)->status, SBUS_FOUND | SBUS_DATA_VALID);
  EXPECT_EQ(rig.bits(0, 16), 0x00F0u);
  EXPECT_EQ(rig.b(32 + 2), 1);  // board presence of slot 2

  SbusField(2, "fault", "silent");
  SbusField(2, "in", "0x0F0F");
  testing::internal::CaptureStderr();
  rig.run(50);  // the first time-out: still found
  EXPECT_EQ(rig.module(2)->timeouts, 1);
  EXPECT_NE(rig.module(2)->status, 0);
  rig.run(50);  // the second: lost
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rig.module(2)->status, 0);
  EXPECT_EQ(count_of(messages, "Board error Timeout: 94216 in slot 2"), 1) << messages;
  rig.cycle();
  EXPECT_EQ(rig.b(32 + 2), 0);
  EXPECT_EQ(rig.bits(0, 16), 0x00F0u);  // kept

  // It answers again; the bus looks for it when the 10 s are over, not before.
  SbusField(2, "fault", "none");
  const int before = requests(2);
  rig.run(9800, 50);
  EXPECT_EQ(requests(2), before);
  rig.run(300, 2);
  EXPECT_EQ(rig.module(2)->status, SBUS_FOUND | SBUS_DATA_VALID);
  EXPECT_EQ(rig.module(2)->timeouts, 0);
  EXPECT_EQ(rig.bits(0, 16), 0x0F0Fu);
  EXPECT_EQ(rig.b(32 + 2), 1);
}

// A reply is collected until its expected length, over as many cycles as it takes, within
// the reply time-out (40 ms unless a module's step switches it) counted from the moment the
// request was queued.
TEST(SbusEngine, ReplyWindows) {
  struct Case {
    const char* fault;
    uint32_t timeout;
    bool found;
  } cases[] = {
      {"pieces 12", 40, true},  // three pieces over some 25 ms
      {"late 30", 40, true},
      {"late 45", 40, false},   // arrives after the bus has moved on
      {"short", 40, false},     // never reaches its length
      {"late 100", 120, true},  // a step's longer time-out holds for what follows
      {"late 125", 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    SbusRig rig("slot2 = 94216\n");
    sbus_set_reply_timeout(c.timeout);
    struct Back {
      ~Back() { sbus_set_reply_timeout(SBUS_DEFAULT_TIMEOUT_MS); }
    } back;
    SbusField(2, "fault", c.fault);
    SbusField(2, "in", "0x0102");
    rig.start({{0x94216, 2, rig.b_index(0), 16}});
    rig.cycle(true);  // the name check is queued now
    const SbusBus* bus = sbus_bus();
    ASSERT_TRUE(bus && bus->awaiting);
    rig.run(c.timeout, 1);
    if (c.found) {
      EXPECT_EQ(rig.module(2)->status & SBUS_FOUND, SBUS_FOUND);
      rig.run(200);
      EXPECT_EQ(rig.bits(0, 16), 0x0102u);
      EXPECT_EQ(rig.module(2)->timeouts, 0);
      continue;
    }
    EXPECT_TRUE(bus->awaiting);  // as long as the time-out after the request: still waiting
    rig.run(1, 1);
    EXPECT_FALSE(bus->awaiting);  // past it: timed out
    EXPECT_EQ(rig.module(2)->status, 0);
  }
}

// Two modules take turns, one transaction each; the slot is switched only between
// transactions.
TEST(SbusEngine, TwoModulesTakeTurns) {
  SbusRig rig("slot1 = 94216\nslot6 = 94329\n");
  SbusField(1, "in", "0x8001");
  rig.start({{0x94216, 1, rig.b_index(0), 16}, {0x94329, 6, rig.b_index(16), 16}});
  rig.set_bits(16, 16, 0x4242);
  rig.cycle(true);
  const SbusBus* bus = sbus_bus();
  for (int i = 0; i < 200; ++i) {
    rig.advance(2);
    rig.cycle();
    if (bus->awaiting) {
      EXPECT_EQ(host_pac_selected_slot(), bus->modules[bus->current].slot);
    }
    EXPECT_LE(std::abs(requests(1) - requests(6)), 1);
  }
  EXPECT_EQ(rig.bits(0, 16), 0x8001u);
  EXPECT_EQ(SbusShownInt(6, "out"), 0x4242);
}

// A reply longer than the reply buffer is cut at the buffer; what is left of it on the line
// is purged before the next module's request, so it never prefixes that module's reply.
TEST(SbusEngine, WhatOneModuleLeavesOnTheLineNeverReachesTheNext) {
  SbusRig rig("slot4 = 94216\n");
  Attach(1, "94216", std::string(700, 'X'));
  SbusField(4, "in", "0x1234");
  rig.start({{0x94216, 1, rig.b_index(0), 16}, {0x94216, 4, rig.b_index(16), 16}});
  rig.cycle(true);
  for (int i = 0; i < 60; ++i) {
    rig.advance(100);  // every byte of a long reply has arrived at the next cycle
    rig.cycle();
    const SbusBus* bus = sbus_bus();
    EXPECT_LT(bus->received, SBUS_BUFFER);
    EXPECT_EQ(bus->reply[bus->received], '\0');
  }
  EXPECT_EQ(rig.module(4)->status, SBUS_FOUND | SBUS_DATA_VALID);
  EXPECT_EQ(rig.bits(16, 16), 0x1234u);
  EXPECT_EQ(rig.module(1)->status & SBUS_DATA_VALID, 0);
}

// Replies that do not match their step are refused and change nothing: the step is tried
// again at the module's next turn (not counted as a time-out) and the module stays found; a
// reply that stays short times out.
TEST(SbusEngine, BadRepliesAreRefusedAndChangeNothing) {
  struct Case {
    const char* what;
    int32_t type;  // 0x94216: ">" + 4 digits + CR; 0x94362: ">" + 8 x 4 digits + CR
    std::string reply;
    bool timeout;
  } cases[] = {
      {"too many digits", 0x94216, ">00FFF\r", false},
      {"a non-digit", 0x94216, ">0G12\r", false},
      {"the wrong first character", 0x94216, "!1234\r", false},
      {"no terminator", 0x94216, ">12345", false},
      {"missing digits", 0x94216, ">123\r", true},
      {"no reply", 0x94216, "", true},
      {"a field missing", 0x94362, ">" + std::string(28, '1') + "\r", true},
      {"a field too many", 0x94362, ">" + std::string(36, '1') + "\r", false},
      {"a non-digit field", 0x94362, ">" + std::string(20, '1') + "Z" + std::string(11, '1') + "\r", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ai = c.type == 0x94362;
    const char* name = ai ? "94362" : "94216";
    SbusRig rig("slot5 = 94216\n");
    SbusField(5, "in", "0x00FF");
    Scripted* m = Attach(2, name, ai ? ">" + std::string(32, '0') + "\r" : ">AAAA\r");
    std::vector<Q7IoRecord> records = {{0x94216, 5, rig.b_index(40), 16}};
    records.push_back(ai ? Q7IoRecord{0x94362, 2, rig.r_index(0), 8, 0, {8}} : Q7IoRecord{0x94216, 2, rig.b_index(0), 16});
    if (ai) m->read_ = ">4000" + std::string(28, '0') + "\r";
    rig.start(records);
    rig.cycle(true);
    rig.run(60);  // found, configured, read
    ASSERT_EQ(rig.module(2)->status, SBUS_FOUND | SBUS_DATA_VALID);
    const float before_r = rig.r(0);
    const uint32_t before_b = rig.bits(0, 16);
    if (!ai) EXPECT_EQ(before_b, 0xAAAAu);
    else EXPECT_NEAR(before_r, 5.0f, 1e-3);
    SbusData data = rig.module(2)->data;
    m->read_ = c.reply;
    rig.run(60);  // a time-out, or a few refused replies
    EXPECT_EQ(std::memcmp(&data, &rig.module(2)->data, sizeof data), 0);
    EXPECT_EQ(rig.module(2)->timeouts, c.timeout ? 1 : 0);
    EXPECT_NE(rig.module(2)->status, 0);
    EXPECT_EQ(rig.r(0), before_r);
    EXPECT_EQ(rig.bits(0, 16), before_b);
    EXPECT_EQ(rig.bits(40, 16), 0x00FFu);  // the other module's data is its own
    EXPECT_EQ(rig.module(5)->status, SBUS_FOUND | SBUS_DATA_VALID);
  }
}

// With COM0 unavailable every module record says so and queues event 522; nothing is polled.
TEST(SbusEngine, ABusThatCannotOpenIsReportedForEveryRecord) {
  SbusRig rig("slot1 = 94216\nslot2 = 94329\n");
  ASSERT_EQ(ce_serial_map_port(0, "/nonexistent/trelvane-sbus"), 0);
  rig.start({{0x94216, 1, rig.b_index(0), 16}, {0x94329, 2, rig.b_index(16), 16}, {1, 20, rig.b_index(32), 8}});
  testing::internal::CaptureStderr();
  rig.cycle(true);
  rig.run(100);
  std::string messages = testing::internal::GetCapturedStderr();
  ce_serial_map_port(0, nullptr);
  EXPECT_EQ(count_of(messages, "Outside Board error : Cannot open COM0 for Pirn module"), 2) << messages;
  // Twice the event, beside the board errors of the two unconfigured records.
  std::vector<uint16_t> errors = rig.errors();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), 522), 2);
  EXPECT_EQ(sbus_get_module(1), nullptr);
  EXPECT_EQ(requests(1), 0);
  EXPECT_EQ(requests(2), 0);
  EXPECT_EQ(rig.bits(32, 8), 0u);
}

// Records the set-up refuses, each with its reason: a second record for a slot that has its
// module (so no ninth module can be made either), a slot past 7, channels that are not the
// application's. The modules around them run.
TEST(SbusEngine, RecordsTheSetUpRefuses) {
  std::string controller;
  for (int slot = 0; slot < 8; ++slot) controller += "slot" + std::to_string(slot) + " = 94965\n";
  SbusRig rig(controller);
  std::vector<Q7IoRecord> records;
  for (int slot = 0; slot < 8; ++slot) records.push_back({0x94965, uint16_t(slot), rig.b_index(8 * slot), 8});
  records.push_back({0x94216, 5, rig.b_index(64), 16});           // a ninth module, in slot 5
  records.push_back({0x94345E, 5, rig.b_index(80), 8});           // not a part of slot 5's module
  records.push_back({0x94216, 8, rig.b_index(64), 16});           // slot 8
  records.push_back({0x94216, 3, uint16_t(rig.b_index(SbusRig::kBools - 4)), 16});  // past the BOOLs
  rig.start(records);
  for (int slot = 0; slot < 8; ++slot) rig.set_bits(8 * slot, 8, uint32_t(0x11 * (slot + 1)));
  rig.set_bits(80, 8, 0xFF);
  testing::internal::CaptureStderr();
  rig.cycle(true);
  rig.run(300);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_THAT(messages, HasSubstr("I/O record 9 (type 94216, slot 5): the slot has a record of this module already"));
  EXPECT_THAT(messages, HasSubstr("I/O record 10 (type 94345E, slot 5): it is no part of the slot's module (type 94965)"));
  EXPECT_THAT(messages, HasSubstr("I/O record 11 (type 94216, slot 8): a slot serial-bus module sits in slot 0..7"));
  EXPECT_THAT(messages, HasSubstr("I/O record 12 (type 94216): channels"));
  for (int slot = 0; slot < 8; ++slot)
    EXPECT_EQ(SbusShownInt(slot, "out"), 0x11 * (slot + 1) & 0xFF) << "slot " << slot;
  EXPECT_EQ(sbus_get_module(8), nullptr);
  EXPECT_EQ(sbus_get_module(-1), nullptr);
}

// A stop closes the bus and forgets the modules; the next start finds each again from its
// name check. A hot-restart check accepts the further parts of a module.
TEST(SbusEngine, AStopClosesTheBusAndTheNextStartFindsEveryModuleAgain) {
  SbusRig rig("slot0 = 94345\nslot7 = 94362\n");
  std::vector<Q7IoRecord> records = {{0x94345D, 0, rig.b_index(0), 8}, {0x94345E, 0, rig.b_index(8), 8},
                                     {0x94362, 7, rig.r_index(0), 8, 0, {8}}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    rig.start(records);
    rig.cycle(true);
    EXPECT_EQ(rig.module(0)->status, 0);
    EXPECT_EQ(rig.module(0)->current_step, 0);
    rig.run(200);
    EXPECT_EQ(rig.module(0)->status, SBUS_FOUND | SBUS_DATA_VALID);
    EXPECT_EQ(rig.module(7)->status, SBUS_FOUND | SBUS_DATA_VALID);
    const Q7CodeImage* image = rig.app().image();
    EXPECT_EQ(slot_io_check_restart(Q7Code_GetIoConfig(image), rig.app().db(),
                                    Q7DB_TableData(rig.app().db(), Q7TB_IOAREA)), 0);
    rig.stop();
    EXPECT_EQ(sbus_bus(), nullptr);
    EXPECT_EQ(sbus_get_module(0), nullptr);
    EXPECT_EQ(com_port_is_open(0), 0);
  }
}

}  // namespace

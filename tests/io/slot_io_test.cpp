// The slot I/O driver with the simulated backplane: digital boards, the controller's own
// devices, board supervision and the first-cycle configuration of a record chain built by
// the image builder.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/os/drv_cycle_flags.h"
#include "core/q7_vm_cycle.h"
#include "core/vm/q7_database.h"
#include "host/ce_base.h"
#include "host/pac_sdk.h"
#include "platform/io/io_records.h"
#include "platform/io/slot_config.h"
#include "platform/io/slot_io.h"
#include "platform/io/slot_state.h"
#include "platform/pac_prim.h"
#include "sim/board_model.h"
#include "tests/lifecycle/life_support.h"

namespace {

constexpr int kIn = 1, kOut = 2;  // slots of the input and the output board

// An application with 16 input and 16 output channels, 8 presence channels, 8 DIP channels,
// an LED channel and 10 scaling enables; its chain is given by each test.
struct IoApp {
  Q7ImageBuilder b;
  uint16_t in = 0, out = 0, presence = 0, dip = 0, led = 0, scale = 0;
  IoApp() {
    b.app("IOAPP", 1).period_ms(10);
    auto run = [this](const char* prefix, int n) {
      uint16_t first = 0;
      for (int i = 0; i < n; ++i) {
        Q7Var v = b.var_bool(prefix + std::to_string(i), false);
        if (i == 0) first = v.index;
      }
      return first;
    };
    in = run("IN", 16);
    out = run("OUT", 16);
    presence = run("PRES", 8);
    dip = run("DIP", 8);
    led = run("LED", 1);
    scale = run("SCL", 10);
    AddProgram(b, "MAIN", "RET");
  }
  std::vector<uint8_t> with(const std::vector<Q7IoRecord>& records) {
    b.io_config(Q7Builder_IoChain(records));
    return b.build();
  }
  Q7IoRecord inputs(uint16_t optional = 0) const { return {0x6231, kIn, in, 16, optional}; }
  Q7IoRecord outputs() const { return {0x6251, kOut, out, 16}; }
};

class SlotIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver as a new process has it: the tests before this one in the same process
    // leave their board checks, misses and board types behind.
    g_slot = SlotState{};
    host_set_tick(100000);
    slot_init_offsets();  // as the driver's start does
    ASSERT_EQ(host_pac_load_text("slots = 8\nslot1 = 6231\nslot2 = 6251\ndip = 0xA5\n"), 0);
  }
  void TearDown() override {
    if (app_) slot_io_close(nullptr, app_->db(), nullptr);
    app_.reset();
    host_pac_load_text("");
    host_hold_tick(false);
    host_set_tick(1000);
  }
  void start(std::vector<uint8_t> image) {
    app_ = std::make_unique<BuiltApp>(std::move(image));
    ASSERT_EQ(app_->rc(), 0);
  }
  void cycle(bool first = false) {
    drv_first_cycle = first ? 1 : 0;
    Q7VM_DoIoExchange(app_->db());
    drv_first_cycle = 0;
  }
  uint8_t& var8(uint16_t i) { return *static_cast<uint8_t*>(Q7DB_GetVarPtr8(app_->db(), i)); }
  uint8_t& lock(uint16_t i) { return *Q7DB_GetElement(app_->db(), Q7TB_LOCKS, i); }
  std::vector<uint16_t> errors() {
    std::vector<uint16_t> codes;
    uint16_t code;
    while (Q7DB_PopError(app_->db(), &code, nullptr, nullptr)) codes.push_back(code);
    return codes;
  }
  TempRoot root_;
  IoApp io_;
  std::unique_ptr<BuiltApp> app_;
};

TEST_F(SlotIo, FieldInputsReachVariablesAndVariablesReachFieldOutputs) {
  start(io_.with({io_.inputs(), io_.outputs()}));
  sim_board_set_inputs(kIn, 0x8005);
  var8(io_.out + 3) = 1;
  var8(io_.out + 15) = 1;
  cycle(true);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(var8(io_.in + i), (0x8005 >> i) & 1) << "input " << i;
  EXPECT_EQ(sim_board_outputs(kOut), 0x8008u);
  EXPECT_TRUE(errors().empty());

  // An unchanged output makes no register write; a change writes the board's registers.
  uint32_t writes = sim_board_output_writes(kOut);
  cycle();
  cycle();
  EXPECT_EQ(sim_board_output_writes(kOut), writes);
  var8(io_.out + 3) = 0;
  cycle();
  EXPECT_GT(sim_board_output_writes(kOut), writes);
  EXPECT_EQ(sim_board_outputs(kOut), 0x8000u);

  // A locked input channel keeps its value; the others follow the field.
  lock(io_.in + 2) |= 0x01;
  sim_board_set_inputs(kIn, 0x0002);
  cycle();
  EXPECT_EQ(var8(io_.in + 0), 0);
  EXPECT_EQ(var8(io_.in + 1), 1);
  EXPECT_EQ(var8(io_.in + 2), 1);  // locked at its last value
}

TEST_F(SlotIo, ControllerDevices) {
  start(io_.with({io_.inputs(), {1, 20, io_.presence, 8}, {8, 21, io_.dip, 8},
                  {155, 22, io_.led, 1}}));
  cycle(true);
  for (int slot = 0; slot < 8; ++slot)
    EXPECT_EQ(var8(io_.presence + slot), slot == kIn ? 1 : 0) << "slot " << slot;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(var8(io_.dip + i), (0xA5 >> i) & 1);
  EXPECT_EQ(host_pac_led(), 0);
  var8(io_.led) = 1;
  cycle();
  EXPECT_EQ(host_pac_led(), 1);
  sim_board_set_fault(kIn, true, -1, false);
  cycle();
  EXPECT_EQ(var8(io_.presence + kIn), 0);
  sim_board_set_fault(kIn, false, -1, false);
  EXPECT_TRUE(errors().empty());
}

// A required board that is missing: one board error every 8 s, not every cycle; an optional
// one none.
TEST_F(SlotIo, AMissingRequiredBoardGivesOneErrorEvery8Seconds) {
  Q7IoRecord missing{0x6439, 5, io_.in, 8};      // no board in slot 5
  Q7IoRecord optional{0x6439, 6, uint16_t(io_.in + 8), 8, 1};
  start(io_.with({missing, optional}));
  uint32_t t = 200000;
  host_set_tick(t);
  host_hold_tick(true);  // each cycle on the tick it set: a slow machine must not shift the checks
  cycle(true);
  EXPECT_EQ(errors(), std::vector<uint16_t>{505});
  for (int i = 0; i < 30; ++i) {  // 7.5 s of 250 ms cycles
    host_set_tick(t += 250);
    cycle();
  }
  EXPECT_TRUE(errors().empty());
  host_set_tick(t += 500);  // 8 s after the last check
  cycle();
  EXPECT_EQ(errors(), std::vector<uint16_t>{505});
}

// A board pulled and put back: it leaves the exchange, and once it answers again it is
// configured again and every output is written again.
TEST_F(SlotIo, ABoardPulledAndPutBackComesBack) {
  start(io_.with({io_.inputs(), io_.outputs()}));
  var8(io_.out + 0) = 1;
  sim_board_set_inputs(kIn, 0x0001);
  cycle(true);
  EXPECT_EQ(var8(io_.in), 1);
  for (bool pulled_id : {true, false}) {
    SCOPED_TRACE(pulled_id ? "pulled" : "wrong id");
    sim_board_set_fault(kIn, pulled_id, pulled_id ? -1 : 77, false);
    sim_board_set_fault(kOut, pulled_id, pulled_id ? -1 : 77, false);
    sim_board_set_inputs(kIn, 0x0000);
    cycle();
    cycle();
    EXPECT_EQ(var8(io_.in), 1);  // no longer exchanged: the channel keeps its value
    sim_board_set_fault(kIn, false, -1, false);
    sim_board_set_fault(kOut, false, -1, false);
    uint32_t writes = sim_board_output_writes(kOut);
    cycle();  // answers again: configured again and exchanged in the same cycle
    EXPECT_EQ(var8(io_.in), 0);
    EXPECT_GT(sim_board_output_writes(kOut), writes);
    EXPECT_EQ(sim_board_outputs(kOut), 0x0001u);
    var8(io_.out + 0) = 0;
    cycle();
    EXPECT_EQ(sim_board_outputs(kOut), 0x0000u);
    var8(io_.out + 0) = 1;
    sim_board_set_inputs(kIn, 0x0001);
    cycle();
  }
}

// A board that misses only the first cycle's read (put in after the start) counts as lost
// from the start: it comes back and is configured as soon as it answers.
TEST_F(SlotIo, ABoardMissingAtTheFirstCycleComesBackWhenItAnswers) {
  start(io_.with({io_.inputs(), io_.outputs()}));
  sim_board_set_fault(kIn, true, -1, false);
  sim_board_set_fault(kOut, true, -1, false);
  sim_board_set_inputs(kIn, 0x0001);
  var8(io_.out + 2) = 1;
  cycle(true);
  EXPECT_EQ(var8(io_.in), 0);
  EXPECT_EQ(errors(), (std::vector<uint16_t>{501, 502}));
  sim_board_set_fault(kIn, false, -1, false);
  sim_board_set_fault(kOut, false, -1, false);
  cycle();
  EXPECT_EQ(var8(io_.in), 1);
  EXPECT_EQ(sim_board_outputs(kOut), 0x0004u);
}

// The field file sets inputs and faults while the driver runs. A fault shows where the
// hardware's would, in register 0 of the slot, and the driver takes such a board for lost: a
// stuck ready bit turns the output board's id 45 into 44.
TEST_F(SlotIo, TheFieldFileSetsInputsAndFaults) {
  start(io_.with({io_.inputs(), io_.outputs()}));
  uint32_t t = 200000;
  host_set_tick(t);
  host_hold_tick(true);
  const std::string path = root_.path() + "/System_Disk/Trelvane/field_in.txt";
  auto field = [&](const std::string& text) {
    { std::ofstream(path + ".new") << text; }
    std::filesystem::rename(path + ".new", path);  // whole, as the driver may read it at once
    host_set_tick(t += 100);                          // past the file's re-read interval
  };
  auto id = [](int slot) { return int(_pac_inp(_pac_get_slot_offset(uint8_t(slot)))); };
  struct Case {
    const char* text;
    int in_id, out_id;
    const char* message;  // on standard error, or nullptr
  } cases[] = {
      {"slot1.in = 0x0005\nslot1.in3 = 1\n", 98, 45, nullptr},
      {"slot2.fault = ready-stuck\n", 98, 44, nullptr},
      {"slot2.fault = id 7\nslot1.fault = pulled\n", 0xFF, 7, nullptr},
      {"slot2.fault = none\n", 98, 45, nullptr},
      {"slot9.fault = pulled\n", 98, 45, "field_in.txt line 1"},
      {"# faults\nslot1.fault = wobbly\n", 98, 45, "field_in.txt line 2: a fault is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStderr();
    field(c.text);
    EXPECT_EQ(id(kIn), c.in_id);
    EXPECT_EQ(id(kOut), c.out_id);
    std::string message = testing::internal::GetCapturedStderr();
    if (c.message) {
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, "");
    }
  }
  field("slot1.in = 0x0005\nslot1.in3 = 1\n");
  cycle(true);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(var8(io_.in + i), (0x000D >> i) & 1) << "input " << i;
  EXPECT_TRUE(errors().empty());

  // A stuck ready bit on the output board: lost, no more writes, and its board error at the
  // next check; once the fault goes, the board is configured again and written.
  field("slot2.fault = ready-stuck\n");
  uint32_t writes = sim_board_output_writes(kOut);
  var8(io_.out + 4) = 1;
  host_set_tick(t += 8000);
  cycle();
  EXPECT_EQ(errors(), std::vector<uint16_t>{502});
  EXPECT_EQ(sim_board_output_writes(kOut), writes);
  field("slot2.fault = none\n");
  cycle();
  EXPECT_EQ(sim_board_outputs(kOut), 0x0010u);
}

// Records that cannot be used as they stand are refused with a message and configure
// nothing; the records around them still work.
TEST_F(SlotIo, RecordsOutsideTheirChainOrTheControllerAreRefused) {
  ASSERT_EQ(host_pac_load_text("slots = 4\nslot1 = 6231\nslot2 = 6251\n"), 0);
  struct Case {
    const char* what;
    Q7IoRecord record;
    const char* message;
  } cases[] = {
      {"slot past the slot count", {0x6231, 5, io_.in, 16}, "controller has 4 slots"},
      {"device past 255", {8, 300, io_.dip, 8}, "device 300"},
      {"channels past the variables", {0x6231, kIn, uint16_t(io_.scale + 5), 16}, "not BOOL"},
      {"no channel variable", {0x6231, kIn, 0, 16}, "not BOOL"},
      {"shorter than its head", {0x6231, kIn, io_.in, 16, 0, {}, 6, 12}, "too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.reset();
    sim_board_set_inputs(kIn, 0xFFFF);
    start(io_.with({c.record, {155, 22, io_.led, 1}, io_.outputs()}));
    var8(io_.led) = 1;
    var8(io_.out + 1) = 1;
    testing::internal::CaptureStderr();
    cycle(true);
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(var8(io_.in + i), 0);
    EXPECT_EQ(sim_board_outputs(kOut), 0x0002u);  // the records behind it are configured
    EXPECT_EQ(host_pac_led(), 1);
    var8(io_.out + 1) = 0;
    cycle();
    EXPECT_EQ(sim_board_outputs(kOut), 0u);
    slot_io_close(nullptr, app_->db(), nullptr);
  }
  // A record whose size runs past the end of the chain: it and what follows are not used,
  // the record before it is.
  app_.reset();
  pac_EnableLED(0);
  start(io_.with({io_.outputs(), {0x6231, kIn, io_.in, 16, 0, {}, 6, 0xFFF0}, {155, 22, io_.led, 1}}));
  var8(io_.out + 1) = 1;
  var8(io_.led) = 1;
  testing::internal::CaptureStderr();
  cycle(true);
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("does not fit the configuration"), std::string::npos) << message;
  EXPECT_EQ(sim_board_outputs(kOut), 0x0002u);
  EXPECT_EQ(var8(io_.in), 0);
  EXPECT_EQ(host_pac_led(), 0);
}

TEST_F(SlotIo, AChainThatStartsWithSize0ExchangesNothing) {
  start(io_.with({}));
  sim_board_set_inputs(kIn, 0xFFFF);
  cycle(true);
  cycle();
  EXPECT_EQ(var8(io_.in), 0);
  EXPECT_EQ(sim_board_output_writes(kOut), 0u);
  EXPECT_TRUE(errors().empty());
}

float real_bits(int32_t v) { return std::bit_cast<float>(v); }
int32_t bits_of(float f) { return std::bit_cast<int32_t>(f); }

// Scaling bank 0: (x1, x2, y1, y2) per channel.
TEST_F(SlotIo, ScalingChannels) {
  std::vector<int32_t> p(40, 0);
  auto set = [&p](int k, float x1, float x2, float y1, float y2) {
    p[4 * k] = bits_of(x1);
    p[4 * k + 1] = bits_of(x2);
    p[4 * k + 2] = bits_of(y1);
    p[4 * k + 3] = bits_of(y2);
  };
  set(1, 0, 10, 0, 100);   // slope 10, intercept 0
  set(2, 0, 10, 5, 5);     // equal outputs: disabled
  set(3, 4, 4, 0, 100);    // equal inputs: disabled, never a division by zero
  set(4, 4, 20, 0, 100);   // 4..20 mA to 0..100 %
  set(5, 10, 0, 0, 100);   // inputs the wrong way round: disabled
  start(io_.with({{42, 30, io_.scale, 10, 0, p}}));
  lock(io_.scale + 4) |= 0x01;  // a locked enable channel keeps its value
  var8(io_.scale + 4) = 0;
  cycle(true);
  std::vector<int> enabled = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(var8(io_.scale + k), enabled[k]) << "channel " << k;
  EXPECT_FLOAT_EQ(slot_io_scale(1, 5.0f), 50.0f);
  EXPECT_FLOAT_EQ(slot_io_scale(1, 12.0f), 100.0f);  // above the high input
  EXPECT_FLOAT_EQ(slot_io_scale(1, -1.0f), 0.0f);
  EXPECT_FLOAT_EQ(slot_io_scale(4, 12.0f), 50.0f);
  EXPECT_FLOAT_EQ(slot_io_scale(3, 7.0f), 7.0f);  // disabled: unchanged
  (void)real_bits;
}

// The combined 16-channel board in slot 3: its input half reads FALSE on the channels whose
// bit parameter 0 sets, its output half is exchanged through the first half's configuration,
// and with both halves required a hot restart or an on-line change is allowed.
TEST_F(SlotIo, TheCombinedBoardMasksItsInputsAndItsOutputHalfPassesTheRestartCheck) {
  ASSERT_EQ(host_pac_load_text("slots = 8\nslot3 = 6654\n"), 0);
  start(io_.with({{0x6654D, 3, io_.in, 16, 0, {0x8101}}, {0x6654E, 3, io_.out, 16}}));
  sim_board_set_inputs(3, 0xFFFF);
  var8(io_.out + 1) = 1;
  cycle(true);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(var8(io_.in + i), (0x8101 >> i) & 1 ? 0 : 1) << "input " << i;
  EXPECT_EQ(sim_board_outputs(3), 0x0002u);
  EXPECT_EQ(slot_io_check_restart(Q7Code_GetIoConfig(app_->image()), app_->db(),
                                  Q7DB_TableData(app_->db(), Q7TB_IOAREA)), 0);
  EXPECT_TRUE(errors().empty());
}

// Five ping records take the 50 targets; a sixth record, or a second of one type, is skipped
// and left unmarked: its channels are never written, and a required one gives the board error.
TEST_F(SlotIo, PingRecordsBeyondTheFiveTypesAreSkipped) {
  std::vector<Q7IoRecord> chain;
  const int32_t types[] = {106, 106, 107, 108, 109, 110, 107};
  for (uint16_t k = 0; k < 7; ++k)
    chain.push_back({types[k], uint16_t(20 + k), uint16_t(io_.in + 8 * k), 8});
  start(io_.with(chain));
  for (int i = 0; i < 56; ++i) var8(io_.in + i) = 1;
  cycle(true);
  EXPECT_EQ(errors(), (std::vector<uint16_t>{526, 526}));
  for (int k = 0; k < 7; ++k) {
    const bool skipped = k == 1 || k == 6;
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(var8(io_.in + 8 * k + i), skipped ? 1 : 0) << "record " << k << " channel " << i;
  }
}

// Before a hot restart or an on-line change: a required board whose type differs from the
// one configured is refused with 510 + slot.
TEST_F(SlotIo, ABoardMismatchRefusesARestart) {
  start(io_.with({io_.inputs(), io_.outputs()}));
  cycle(true);
  const Q7CodeImage* image = app_->image();
  EXPECT_EQ(slot_io_check_restart(Q7Code_GetIoConfig(image), app_->db(), Q7DB_TableData(app_->db(), Q7TB_IOAREA)), 0);
  IoApp other;
  BuiltApp changed(other.with({{0x6439, kIn, other.in, 8}, other.outputs()}), false);
  ASSERT_EQ(changed.rc(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(slot_io_check_restart(Q7Code_GetIoConfig(changed.image()), changed.db(),
                                  Q7DB_TableData(changed.db(), Q7TB_IOAREA)), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("board mismatch in the slot No. 1"),
            std::string::npos);
  EXPECT_EQ(changed.error_codes(), std::vector<uint16_t>{511});
}

}  // namespace

// The counter boards through the slot I/O driver and their own operations, against the
// simulated 3-channel and 8-channel boards: counts, frequencies, settings in the EEPROM.
#include <filesystem>
#include <fstream>

#include "core/drv_glue.h"
#include "core/drv_main.h"
#include "core/drv_services.h"
#include "platform/io/counter_boards.h"
#include "shell/main/start_routes.h"
#include "tests/asm/q7_asm.h"
#include "tests/boards/board_rig.h"

namespace {

constexpr int kCnt3 = 1, kCnt8 = 2, kDigital = 3;

class CounterBoards : public BoardRig {
 protected:
  void SetUp() override {
    Boot("slots = 8\nslot1 = 6183\nslot2 = 6361\nslot3 = 6231\n");
  }
  Q7IoRecord Cnt3(std::vector<int32_t> params) const {
    return {0x6183, kCnt3, io_.bools, 3, 0, std::move(params)};
  }
  // Four pair counters: per pair its mode and filter width, then the input flag.
  Q7IoRecord Cnt8Pairs(std::vector<int32_t> params) const {
    return {0x6361F4, kCnt8, 0, 0, 0, std::move(params)};
  }
  Q7IoRecord Cnt8Singles(std::vector<int32_t> params = {}) const {
    return {0x6361F8, kCnt8, 0, 0, 0, std::move(params)};
  }
  int ShownInt(int slot, const std::string& key) { return int(ShownNumber(slot, key)); }
};

// Every operation checks slot, board id and channel in that order and then touches nothing.
TEST_F(CounterBoards, OperationsRefuseBadSlotsBoardsAndChannels) {
  Start({Cnt3({1, 1, 1, 0}), Cnt8Singles()});
  FirstCycle();
  uint32_t v = 0;
  struct Case {
    const char* what;
    int rc, expected;
  } cases[] = {
      {"3: slot 8", slot_cnt3_check(8, 0), -2},
      {"3: another board", slot_cnt3_check(kCnt8, 0), -1},
      {"3: counter 3", slot_cnt3_read(kCnt3, 3, &v), -3},
      {"3: mode 0", slot_cnt3_set_mode(kCnt3, 0, 0), -4},
      {"3: mode 4", slot_cnt3_set_mode(kCnt3, 0, 4), -4},
      {"3: switch 2", slot_cnt3_set_switch(kCnt3, 0, 2), -4},
      {"8: slot -1", slot_cnt8_check(-1, 0), -2},
      {"8: another board", slot_cnt8_check(kCnt3, 0), -1},
      {"8: channel 8", slot_cnt8_check(kCnt8, 8), -3},
      {"8: mode 5", slot_cnt8_set_mode(kCnt8, 0, 5), -10},
      {"8: width 32768", slot_cnt8_set_filter(kCnt8, 0, 32768), -10},
      {"8: filter of channel 8", slot_cnt8_set_filter(kCnt8, 8, 5), -10},
      {"8: EEPROM address 64", slot_cnt8_eeprom_write(kCnt8, 64, 1), -10},
      {"8: EEPROM of slot 8", slot_cnt8_eeprom_write(8, 1, 1), -2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  // The refused modes left the counter as it was.
  EXPECT_EQ(ShownInt(kCnt3, "mode0"), 1);
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 0), 3);
}

// Modes outside 1..3 in the record run as mode 1; the board counts by its mode and switch,
// every second; status bit 5 shows in the BOOL channels inverted.
TEST_F(CounterBoards, ThreeChannelBoardCountsByModeEverySecond) {
  Start({Cnt3({0, 2, 7, 1})});
  FirstCycle();
  EXPECT_EQ(ShownInt(kCnt3, "mode0"), 1);
  EXPECT_EQ(ShownInt(kCnt3, "mode1"), 2);
  EXPECT_EQ(ShownInt(kCnt3, "mode2"), 1);
  EXPECT_EQ(ShownInt(kCnt3, "switch0"), 1);
  for (int c = 0; c < 3; ++c) ASSERT_TRUE(slot_cnt_board_start(kCnt3, false, c));
  Run(1000);
  for (int c = 0; c < 3; ++c) Field(kCnt3, "add" + std::to_string(c), "10");
  Cycle(200);  // not yet a second since the last scan
  EXPECT_EQ(Kept(kCnt3, 0), 0u);
  Run(1000);
  EXPECT_EQ(Kept(kCnt3, 0), 20u);  // up, both edges
  EXPECT_EQ(int64_t(Kept(kCnt3, 1)), -20);  // down, a signed step
  EXPECT_EQ(Kept(kCnt3, 2), 20u);

  Field(kCnt3, "in1", "1");
  Cycle();
  EXPECT_EQ(Bool(0), 0);
  EXPECT_EQ(Bool(1), 1);
  EXPECT_EQ(Bool(2), 0);
}

// A count that goes from 10 to 5 lowers the value by 5 (mode 3 counts by the pulse's sign).
TEST_F(CounterBoards, ThreeChannelCountGoingDownLowersTheValue) {
  Start({Cnt3({3, 3, 3, 0})});
  FirstCycle();
  ASSERT_TRUE(slot_cnt_board_start(kCnt3, false, 0));
  Field(kCnt3, "add0", "10");
  Run(1000);
  EXPECT_EQ(Kept(kCnt3, 0), 10u);
  Field(kCnt3, "add0", "-5");
  Run(1000);
  EXPECT_EQ(Kept(kCnt3, 0), 5u);
}

// Counter 2 counts in 24 bits (its count registers 12..14; register 15 is the board's
// control register): a count down from 0 is negative, and one across 2^24 loses nothing, in
// the scans and at a catch-up alike.
TEST_F(CounterBoards, ThreeChannelCounterTwoCountsIn24Bits) {
  Start({Cnt3({3, 3, 3, 0})});
  FirstCycle();
  ASSERT_TRUE(slot_cnt_board_start(kCnt3, false, 2));
  Field(kCnt3, "add2", "-25");
  Run(1000);
  EXPECT_EQ(int64_t(Kept(kCnt3, 2)), -25);
  uint32_t hardware = 0;
  ASSERT_EQ(slot_cnt3_read(kCnt3, 2, &hardware), 0);
  EXPECT_EQ(hardware, 0xFFFFE7u) << "24 bits";
  // Up across 2^24 in steps below 2^23: two by the scan, one at a catch-up.
  Field(kCnt3, "add2", "8000025");
  Run(1000);
  Field(kCnt3, "add2", "8000000");
  Run(1000);
  Field(kCnt3, "add2", "1000000");
  ASSERT_TRUE(slot_cnt_board_catch_up(kCnt3, false, 2));
  EXPECT_EQ(Kept(kCnt3, 2), 17000000u);
  EXPECT_EQ(ShownInt(kCnt3, "count2"), 17000000 - (1 << 24));
}

// Eight single counters across the 32-bit wrap of the hardware count, read every 2 s; a
// count read below the remembered one is reported as decreased.
TEST_F(CounterBoards, EightChannelCountsAcrossTheWrap) {
  Start({Cnt8Singles()});
  FirstCycle();
  ASSERT_TRUE(slot_cnt_board_start(kCnt8, true, 5));
  for (const char* pulses : {"2147483632", "2147483632", "65"}) {
    Field(kCnt8, "add5", pulses);
    Run(2000);
  }
  EXPECT_EQ(Kept(kCnt8, 5), 0x100000021ull);
  EXPECT_EQ(Kept(kCnt8, 4), 0u);  // not counting: nothing added

  slot_cnt8_reset_channel(kCnt8, 6);
  uint32_t v = 0;
  int decreased = -1;
  Field(kCnt8, "add6", "4294967290");
  ASSERT_EQ(slot_cnt8_read_count(kCnt8, 6, &v, &decreased), 0);
  EXPECT_EQ(decreased, 0);
  Field(kCnt8, "add6", "10");  // wraps to 4
  slot_cnt8_read_count(kCnt8, 6, &v, &decreased);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(decreased, 1);
  Field(kCnt8, "add6", "3");  // still below the remembered count
  slot_cnt8_read_count(kCnt8, 6, &v, &decreased);
  EXPECT_EQ(decreased, 1);
}

// In the pair modes a counter is the even input's count less the odd one's: a pair that
// counts down lowers the value by the signed difference, never adds 2^32.
TEST_F(CounterBoards, PairCountersCountDownBySignedDifference) {
  Start({Cnt8Pairs({0, 0, 1, 0, 4, 0, 9, 0, 0})});
  FirstCycle();
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 0), 0);
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 3), 1);
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 5), 4);
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 6), 0);  // 9 is no pair mode: mode 0
  for (int c = 0; c < 4; ++c) ASSERT_TRUE(slot_cnt_board_start(kCnt8, true, c));
  EXPECT_FALSE(slot_cnt_board_start(kCnt8, true, 4));  // pair counters are 0..3
  Field(kCnt8, "add2", "30");  // counter 1: up 30, down 50
  Field(kCnt8, "add3", "50");
  Field(kCnt8, "add1", "7");   // counter 0: down 7
  Run(2000);
  EXPECT_EQ(int64_t(Kept(kCnt8, 1)), -20);
  EXPECT_EQ(int64_t(Kept(kCnt8, 0)), -7);
  Field(kCnt8, "add0", "27");
  Run(2000);
  EXPECT_EQ(Kept(kCnt8, 0), 20u);
  EXPECT_EQ(slot_cnt8_read(kCnt8, 0), 20u);
}

// The counter functions' side of the board counts: start twice, stop with a last catch-up,
// a preset that clears the hardware count.
TEST_F(CounterBoards, CountsAsTheCounterFunctionsReachThem) {
  Start({Cnt8Singles(), Cnt3({1, 1, 1, 0})});
  FirstCycle();
  for (bool eight : {true, false}) {
    SCOPED_TRACE(eight ? "8-channel" : "3-channel");
    int slot = eight ? kCnt8 : kCnt3;
    uint64_t value = 1;
    bool counting = true;
    ASSERT_TRUE(slot_cnt_board_value(slot, eight, 0, &value, &counting));
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(counting);
    Field(slot, "add0", "100");  // before the start: not counted
    EXPECT_TRUE(slot_cnt_board_start(slot, eight, 0));
    Field(slot, "add0", "5");
    EXPECT_TRUE(slot_cnt_board_start(slot, eight, 0));  // already counting: nothing changes
    Field(slot, "add0", "6");
    EXPECT_TRUE(slot_cnt_board_stop(slot, eight, 0));
    Field(slot, "add0", "1000");  // stopped
    EXPECT_TRUE(slot_cnt_board_catch_up(slot, eight, 0));
    slot_cnt_board_value(slot, eight, 0, &value, &counting);
    EXPECT_EQ(value, 11u);
    EXPECT_FALSE(counting);
    EXPECT_TRUE(slot_cnt_board_preset(slot, eight, 0, 0xFFFFFFFFFFFFFFF0ull));
    EXPECT_EQ(ShownInt(slot, "count0"), 0);
    slot_cnt_board_start(slot, eight, 0);
    Field(slot, "add0", "20");
    slot_cnt_board_catch_up(slot, eight, 0);
    slot_cnt_board_value(slot, eight, 0, &value, nullptr);
    EXPECT_EQ(value, 4u);  // across the 64-bit end
    EXPECT_FALSE(slot_cnt_board_start(slot, eight, eight ? 8 : 3));
  }
  EXPECT_FALSE(slot_cnt_board_start(kDigital, true, 0));  // no counter board there
}

// Frequency mode: the frequency averaged over the gate, the prescaler switched by range, 0
// once no period came within the time limit.
TEST_F(CounterBoards, FrequenciesAveragedOverTheGateWithAutomaticRange) {
  //            pair 0 automatic   pair 1 fixed on   pair 2 fixed off   pair 3   gate flag
  Start({{0x6361C, kCnt8, io_.dint, 8, 0,
          {0, 100, 2, 50, 60, 1, 0, 0, 0, 0, 0, 2, 100, 1}}});
  FirstCycle();
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 7), 2);
  EXPECT_EQ(Shown(kCnt8, "flags"), "0xFF");
  EXPECT_EQ(Shown(kCnt8, "filters"), "0x0C");  // pair 1's width 50 turns its filter on
  EXPECT_EQ(ShownInt(kCnt8, "width1"), 50);
  EXPECT_EQ(Shown(kCnt8, "prescalers"), "0x0C");
  Field(kCnt8, "freq0", "250");
  Field(kCnt8, "freq2", "250");
  Field(kCnt8, "freq4", "4000");
  Field(kCnt8, "freq6", "400");
  Run(300);
  EXPECT_EQ(Dint(0), 250);
  EXPECT_EQ(Dint(2), 250);  // prescaled: 11 periods measured
  EXPECT_EQ(Dint(4), 4000);  // fixed without prescaler
  EXPECT_EQ(Dint(6), 400);
  EXPECT_EQ(Dint(1), 0);

  Field(kCnt8, "freq0", "4000");
  Run(300);
  EXPECT_EQ(Shown(kCnt8, "prescalers"), "0x0D");
  EXPECT_EQ(Dint(0), 4000);
  Field(kCnt8, "freq0", "800");
  Run(300);
  EXPECT_EQ(Shown(kCnt8, "prescalers"), "0x0C");
  EXPECT_EQ(Dint(0), 800);

  // No more pulses: the remembered period counts until the time limit (100 ms), then 0.
  Field(kCnt8, "freq0", "0");
  Run(100);
  EXPECT_GT(Dint(0), 0);
  Run(300);
  EXPECT_EQ(Dint(0), 0);
}

// A gate time outside 20..1000 ms averages over 1 s.
TEST_F(CounterBoards, AGateOutsideItsRangeAveragesOverOneSecond) {
  Start({{0x6361C, kCnt8, io_.dint, 8, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}});
  FirstCycle();
  Field(kCnt8, "freq3", "1250");
  Run(900);
  EXPECT_EQ(Dint(3), 0);
  Run(200);
  EXPECT_GT(Dint(3), 1200);  // the first gate holds the first cycle's reading before any pulse
  Run(1000);
  EXPECT_EQ(Dint(3), 1250);
}

// Filter widths, enables and input flags live in the board's EEPROM: a re-initialisation and
// a new board model (a driver restart) restore them; a blank or damaged EEPROM gives the
// defaults and the mark words.
TEST_F(CounterBoards, SettingsLiveInTheEeprom) {
  //                     mode width  mode width  mode width  mode width  flag
  Start({Cnt8Pairs({1, 7, 4, 300, 0, 20, 1, 0, 1})});
  FirstCycle();
  auto expect_settings = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(slot_cnt8_mode(kCnt8, 1), 1);
    EXPECT_EQ(slot_cnt8_mode(kCnt8, 2), 4);
    EXPECT_EQ(slot_cnt8_mode(kCnt8, 7), 1);
    EXPECT_EQ(Shown(kCnt8, "flags"), "0xFF");
    EXPECT_EQ(Shown(kCnt8, "filters"), "0x33");  // pair 1's 300 is no filter width
    EXPECT_EQ(ShownInt(kCnt8, "width0"), 7);
    EXPECT_EQ(ShownInt(kCnt8, "width2"), 20);
  };
  expect_settings("configured");
  uint16_t w = 0;
  ASSERT_EQ(slot_cnt8_eeprom_read(kCnt8, 56, &w), 0);
  EXPECT_EQ(w, 7);

  // The board powered off and on: its registers are clear until the EEPROM restores them.
  sim_board_set_fault(kCnt8, true, -1, false);
  sim_board_set_fault(kCnt8, false, -1, false);
  EXPECT_EQ(Shown(kCnt8, "flags"), "0x00");
  ASSERT_EQ(slot_cnt8_init(kCnt8), 0);
  expect_settings("re-initialised");

  // A driver restart: the boards are made anew, the EEPROM is read back from its file.
  Stop();
  ASSERT_EQ(host_pac_load_text("slots = 8\nslot2 = 6361\n"), 0);
  ASSERT_EQ(slot_cnt8_init(kCnt8), 0);
  expect_settings("restarted");

  // Filter width of channel 2: word 57 and the board's group 1 width.
  ASSERT_EQ(slot_cnt8_set_filter(kCnt8, 2, 1234), 0);
  slot_cnt8_eeprom_read(kCnt8, 57, &w);
  EXPECT_EQ(w, 1234);
  EXPECT_EQ(ShownInt(kCnt8, "width1"), 1234);

  for (const char* broken : {"blank", "damaged", "short file"}) {
    SCOPED_TRACE(broken);
    if (std::string(broken) == "short file") {
      ASSERT_EQ(sim_board_state_flush(), 0);  // the file holds the board's last write
      std::ofstream(root_.path() + "/System_Disk/Trelvane/slot2.eeprom") << "xyz";
      ASSERT_EQ(host_pac_load_text("slots = 8\nslot2 = 6361\n"), 0);
    } else {
      Field(kCnt8, "eeprom", broken);
    }
    ASSERT_EQ(slot_cnt8_init(kCnt8), 0);
    for (int c = 0; c < 8; ++c) EXPECT_EQ(slot_cnt8_mode(kCnt8, c), 3) << c;
    EXPECT_EQ(Shown(kCnt8, "flags"), "0x00");
    EXPECT_EQ(Shown(kCnt8, "filters"), "0x00");
    for (int g = 0; g < 3; ++g) EXPECT_EQ(ShownInt(kCnt8, "width" + std::to_string(g)), 1);
    slot_cnt8_eeprom_read(kCnt8, 62, &w);
    EXPECT_EQ(w, 0x8080);
    slot_cnt8_eeprom_read(kCnt8, 63, &w);
    EXPECT_EQ(w, 1280);
  }
}

// Each EEPROM write costs the board a write cycle (and the driver a 10 ms pause): a set-up
// writes each word at most once, and only when its value changes. A new board gets its
// settings and the mark words once; later runs that find them stored write nothing, also
// after a driver restart; a changed record writes the words it changes.
TEST_F(CounterBoards, TheEepromIsWrittenOnlyWhereASettingChanges) {
  //                   widths of pairs 0..3  flag
  Start({Cnt8Singles({5, 5, 5, 5, 1})});
  auto writes = [&] { return ShownInt(kCnt8, "eeprom_writes"); };
  FirstCycle();
  // Modes of channels 0..7, input flags, three widths, filter enables, the two mark words.
  EXPECT_EQ(writes(), 8 + 1 + 3 + 1 + 2);
  FirstCycle();
  EXPECT_EQ(writes(), 15) << "a new run writes nothing";

  Stop();
  ASSERT_EQ(host_pac_load_text("slots = 8\nslot2 = 6361\n"), 0);  // a driver restart
  Start({Cnt8Singles({5, 5, 5, 5, 1})});
  FirstCycle();
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(Shown(kCnt8, "flags"), "0xFF");
  EXPECT_EQ(Shown(kCnt8, "filters"), "0xFF");
  EXPECT_EQ(ShownInt(kCnt8, "width2"), 5);

  Start({Cnt8Singles({9, 5, 5, 5, 1})});
  FirstCycle();
  EXPECT_EQ(writes(), 1) << "the width of channels 0 and 1";
  uint16_t w = 0;
  ASSERT_EQ(slot_cnt8_eeprom_read(kCnt8, 56, &w), 0);
  EXPECT_EQ(w, 9);
}

// An EEPROM that never reports ready: the write answers 15 after its polls.
TEST_F(CounterBoards, AnEepromWriteWithoutReadyFails) {
  Start({Cnt8Singles()});
  FirstCycle();
  EXPECT_EQ(slot_cnt8_eeprom_write(kCnt8, 10, 0x1234), 0);
  sim_board_set_fault(kCnt8, false, -1, true);
  EXPECT_EQ(slot_cnt8_eeprom_write(kCnt8, 11, 0x1234), 15);
  sim_board_set_fault(kCnt8, false, -1, false);
  uint16_t w = 0;
  slot_cnt8_eeprom_read(kCnt8, 10, &w);
  EXPECT_EQ(w, 0x1234);
}

// A board lost and found again is configured again; the counts it kept stay while the slot
// keeps its type (a hot restart too), and frequencies start anew.
TEST_F(CounterBoards, LostBoardsComeBackAndCountsAreKept) {
  Start({Cnt8Singles(), Cnt3({1, 1, 1, 0})});
  FirstCycle();
  slot_cnt_board_start(kCnt8, true, 0);
  slot_cnt_board_start(kCnt3, false, 0);
  Field(kCnt8, "add0", "40");
  Field(kCnt3, "add0", "30");
  Run(2000);
  ASSERT_EQ(Kept(kCnt8, 0), 40u);
  ASSERT_EQ(Kept(kCnt3, 0), 30u);

  sim_board_set_fault(kCnt8, true, -1, false);
  sim_board_set_fault(kCnt3, true, -1, false);
  Run(9000, 500);
  EXPECT_EQ(Errors(), (std::vector<uint16_t>{502, 501}));
  EXPECT_FALSE(slot_cnt8_configured(kCnt8));
  EXPECT_FALSE(slot_cnt3_configured(kCnt3));
  sim_board_set_fault(kCnt8, false, -1, false);
  sim_board_set_fault(kCnt3, false, -1, false);
  Cycle();
  EXPECT_TRUE(slot_cnt8_configured(kCnt8));
  EXPECT_TRUE(slot_cnt3_configured(kCnt3));
  EXPECT_EQ(slot_cnt8_mode(kCnt8, 0), 3);
  Field(kCnt8, "add0", "2");
  Field(kCnt3, "add0", "3");
  Run(2000);
  EXPECT_EQ(Kept(kCnt8, 0), 42u);
  EXPECT_EQ(Kept(kCnt3, 0), 33u);

  // A new run on the same database (as a hot restart has it): the counts are kept.
  FirstCycle();
  EXPECT_EQ(Kept(kCnt8, 0), 42u);
  EXPECT_EQ(Kept(kCnt3, 0), 33u);
  EXPECT_TRUE(Errors().empty());
}

// The glue's stop and hot start, and its on-line change, with both counter boards counting,
// on the cycle thread: the host tick is held, so a scan comes only when the test moves it.
class CounterRestarts : public ::testing::Test {
 protected:
  void SetUp() override {
    host_set_tick(tick_);
    host_hold_tick(true);
    slot_init_offsets();
    ASSERT_EQ(host_pac_load_text("slots = 8\nslot1 = 6183\nslot2 = 6361\n"), 0);
    shell_install_route("maker's blocks");
    b_.app("RESTARTS", 1).period_ms(10).room(4);
    b_.var_dint("ZERO", 0);
    b_.var_dint("ONE", 1);
    b_.var_dint("SLOT3", kCnt3);
    b_.var_dint("SLOT8", kCnt8);
    b_.var_dint("M6183", 6183);
    b_.var_dint("M6361", 6361);
    b_.var_bool("OK3", false);
    b_.var_bool("OK8", false);
    turns_ = b_.var_dint("TURNS", 0).index;
    Q7Asm a(b_.names());
    a.name("START", b_.cfunc("COUNTER_START"));
    a.code(R"(
        CALL_CFUNC START, [ZERO, SLOT3, M6183, ZERO, OK3], 0
        CALL_CFUNC START, [ZERO, SLOT8, M6361, ZERO, OK8], 0
        ADD_DINT TURNS, TURNS, ONE
        RET
    )");
    std::vector<uint16_t> words = a.finish();
    ASSERT_FALSE(words.empty()) << a.error();
    b_.program("MAIN", words);
    b_.io_config(Q7Builder_IoChain({{0x6183, kCnt3, 0, 0, 0, {1, 1, 1, 0}},
                                    {0x6361F8, kCnt8, 0, 0, 0, {}}}));
    ASSERT_TRUE(root_.write(kCodeFile, b_.build()));
    ASSERT_EQ(drv_start_app(&kBoot), 0);
    ASSERT_TRUE(Cycles(3));
  }
  void TearDown() override {
    drv_stop_app(1);
    Q7Fb_SetSource(Q7FB_SRC_MAKER, nullptr);
    host_pac_load_text("");
    host_hold_tick(false);
    host_set_tick(1000);
  }
  // Waits until the application has run `n` more cycles.
  bool Cycles(int n) {
    int32_t now = RunningDint(turns_);
    return now != INT32_MIN && WaitForDint(turns_, now + n);
  }
  // Time passes for the scans: both boards are read in the next cycle.
  void Scan() { host_set_tick(tick_ += 2000); }
  void Pulses(const char* n) {
    for (int slot : {kCnt3, kCnt8}) {
      std::string why;
      EXPECT_TRUE(sim_slot_field(slot, "add0", n, &why)) << why;
    }
  }
  // Waits until the slot's kept count `c` is `value`; false with the last one seen.
  bool KeptIs(int slot, uint64_t value, uint64_t* seen, int c = 0) {
    return WaitUntil([&] {
      if (!drv_lock_cycle()) return false;
      const uint32_t* block = slot_get_area_block(slot);
      *seen = block ? uint64_t(block[3 + 2 * c]) << 32 | block[2 + 2 * c] : ~0ull;
      drv_unlock_cycle();
      return *seen == value;
    }, 10);
  }
  // Count `c` of the slot as the saved state ("\q7.hot") holds it.
  uint64_t Saved(int slot, int c = 0) {
    std::vector<uint8_t> bytes = root_.read(kHotFile);
    std::vector<uint64_t> block((bytes.size() + 7) / 8);
    std::memcpy(block.data(), bytes.data(), bytes.size());
    auto* db = reinterpret_cast<Q7Database*>(block.data());
    if (bytes.size() < sizeof db->tables) return ~0ull;
    Q7DB_LinkTables(db);
    const uint8_t* area = Q7DB_TableData(db, Q7TB_IOAREA);
    if (!area) return ~0ull;
    uint32_t words[2];
    std::memcpy(words, area + 32 + (slot * SLOT_IO_BLOCK_WORDS + 2 + 2 * c) * 4, sizeof words);
    return uint64_t(words[1]) << 32 | words[0];
  }
  void ExpectKept(uint64_t value) {
    for (int slot : {kCnt3, kCnt8}) {
      uint64_t seen = 0;
      EXPECT_TRUE(KeptIs(slot, value, &seen)) << "slot " << slot << ": " << seen;
    }
  }

  static constexpr Q7StartRequest kBoot{0, 0, "q7"};
  uint32_t tick_ = 500000;
  TempRoot root_;
  DriverFixture driver_;
  Q7ImageBuilder b_;
  uint16_t turns_ = 0;
};

// Pulses that came after the last scan and before the stop are in the state the stop saved
// (for a hot start in a new process); those that the boards counted while the application was
// stopped are added before the hot start sets the boards up again.
TEST_F(CounterRestarts, PulsesBeforeAHotRestartAreCounted) {
  Pulses("100");
  Scan();
  ExpectKept(100);
  Pulses("500");
  ASSERT_EQ(drv_stop_app(1), 0);
  EXPECT_EQ(Saved(kCnt3), 600u);
  EXPECT_EQ(Saved(kCnt8), 600u);
  Pulses("50");
  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  ASSERT_TRUE(Cycles(3));
  Pulses("100");
  Scan();
  ExpectKept(750);
}

// Every channel of either board, each with pulses of its own: those since the last scan are
// in the state the stop saved, those while stopped are added at the hot start, and the
// channel counts on from there.
TEST_F(CounterRestarts, EveryChannelsPulsesBeforeAStopAreSavedAndCountedOn) {
  struct Channel {
    int slot, c;
  };
  std::vector<Channel> channels;
  for (int c = 0; c < 3; ++c) channels.push_back({kCnt3, c});
  for (int c = 0; c < 8; ++c) channels.push_back({kCnt8, c});
  ASSERT_TRUE(drv_lock_cycle());
  for (const Channel& ch : channels)
    EXPECT_TRUE(slot_cnt_board_start(ch.slot, ch.slot == kCnt8, ch.c));
  drv_unlock_cycle();
  // A new value on every input in each phase: phase p adds 100 * p + the channel.
  auto pulses = [&](int phase) {
    for (const Channel& ch : channels) {
      std::string why;
      EXPECT_TRUE(sim_slot_field(ch.slot, "add" + std::to_string(ch.c),
                                 std::to_string(100 * phase + ch.c), &why)) << why;
    }
  };
  auto sum = [](int phases, int c) {
    return uint64_t(100 * phases * (phases + 1) / 2 + phases * c);
  };
  auto expect_kept = [&](int phases) {
    for (const Channel& ch : channels) {
      uint64_t seen = 0;
      EXPECT_TRUE(KeptIs(ch.slot, sum(phases, ch.c), &seen, ch.c))
          << "slot " << ch.slot << " counter " << ch.c << ": " << seen;
    }
  };
  pulses(1);
  Scan();
  expect_kept(1);
  pulses(2);
  ASSERT_EQ(drv_stop_app(1), 0);
  for (const Channel& ch : channels)
    EXPECT_EQ(Saved(ch.slot, ch.c), sum(2, ch.c)) << "slot " << ch.slot << " counter " << ch.c;
  pulses(3);
  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  ASSERT_TRUE(Cycles(3));
  pulses(4);
  Scan();
  expect_kept(4);
}

// A board pulled and put back while the application is stopped has counted from 0 again:
// the hot start keeps the count it had at the stop, and counts on from the new board.
TEST_F(CounterRestarts, ABoardPutBackWhileStoppedKeepsTheCountAtTheHotStart) {
  Pulses("100");
  Scan();
  ExpectKept(100);
  ASSERT_EQ(drv_stop_app(1), 0);
  for (int slot : {kCnt3, kCnt8}) {
    sim_board_set_fault(slot, true, -1, false);
    sim_board_set_fault(slot, false, -1, false);
  }
  ASSERT_EQ(drv_hot_start_app(&kBoot), 0);
  ASSERT_TRUE(Cycles(3));
  Pulses("100");
  Scan();
  ExpectKept(200);
}

// An on-line change sets no board up again: the pulses before it are counted as ever.
TEST_F(CounterRestarts, PulsesBeforeAnOnlineChangeAreCounted) {
  Pulses("100");
  Scan();
  ExpectKept(100);
  Pulses("500");
  Q7ImageBuilder v2 = b_.next_version();
  v2.var_dint("NEW", 77);
  ASSERT_TRUE(root_.write(kUpdateFile, v2.build()));
  ASSERT_EQ(drv_online_change(&kBoot), 0);
  ASSERT_TRUE(Cycles(3));
  Pulses("100");
  Scan();
  ExpectKept(700);
}

}  // namespace

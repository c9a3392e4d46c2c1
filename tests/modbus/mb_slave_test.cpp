// The slave's answers from a slave map, frame by frame: every function code, the checks of
// quantities, byte counts, frame lengths and ranges, unit ids, broadcasts, device
// identification, and the markers that carry a remote write into the variables.
#include <gtest/gtest.h>

#include "tests/modbus/mb_support.h"

namespace {

constexpr uint8_t kUnit = 17;

struct SlaveApp {
  Q7ImageBuilder b;
  Q7Var hr, ir, coil3, big;
  MbSection s;
  SlaveApp() {
    b.app("MBS");
    hr = b.var_int("HR");
    ir = b.var_int("IR", 4321);
    coil3 = b.var_bool("C3");
    big = b.var_dint("BIG");
    s.node(1, kUnit, kSlaveMap, "MAP");
    s.request({.id = 1, .node = 1, .code = 1, .start = 0, .quantity = 16, .size = 2});
    s.request({.id = 2, .node = 1, .code = 1, .start = 16, .quantity = 16, .size = 2});
    s.request({.id = 3, .node = 1, .code = 3, .start = 100, .quantity = 125, .size = 250});
    s.request({.id = 4, .node = 1, .code = 3, .start = 225, .quantity = 10, .size = 20});
    s.request({.id = 5, .node = 1, .code = 4, .start = 0, .quantity = 4, .size = 8});
    s.request({.id = 6, .node = 1, .code = 2, .start = 0, .quantity = 8, .size = 1});
    s.binding({.request = 3, .item = 0, .var_type = Q7BT_INT, .var_index = hr, .type = 0});
    s.binding({.request = 5, .item = 0, .var_type = Q7BT_INT, .var_index = ir, .type = 1});
    s.binding({.request = 1, .item = 3, .var_type = Q7BT_BOOL, .var_index = coil3, .type = 0});
    s.binding({.request = 3, .item = 2, .format = 2, .var_type = Q7BT_DINT, .var_index = big,
               .type = 0});
  }
};

class Slave : public ::testing::Test {
 protected:
  Slave() : app(a.b, a.s) {}
  Bytes rtu(const Bytes& pdu) { return app.serve(pdu, false); }
  SlaveApp a;
  MbApp app;
};

struct Case {
  const char* what;
  Bytes request;  // RTU frame without its CRC
  Bytes answer;
};

TEST_F(Slave, AnswersEveryFunctionAndRefusesWhatTheMapOrProtocolCannotHold) {
  ASSERT_EQ(app.rc(), 0);
  const Case cases[] = {
      {"write coils 0..9", {kUnit, 15, 0, 0, 0, 10, 2, 0xFF, 0x01}, {kUnit, 15, 0, 0, 0, 10}},
      {"read coils 0..9", {kUnit, 1, 0, 0, 0, 10}, {kUnit, 1, 2, 0xFF, 0x01}},
      {"coils across two blocks", {kUnit, 1, 0, 14, 0, 4}, {kUnit, 0x81, 2}},
      {"read 2001 coils", {kUnit, 1, 0, 0, 0x07, 0xD1}, {kUnit, 0x81, 2}},
      {"read 0 coils", {kUnit, 1, 0, 0, 0, 0}, {kUnit, 0x81, 2}},
      {"coil 5 on with 0x1234", {kUnit, 5, 0, 5, 0x12, 0x34}, {kUnit, 5, 0, 5, 0x12, 0x34}},
      {"write register 100", {kUnit, 6, 0, 100, 0xAB, 0xCD}, {kUnit, 6, 0, 100, 0xAB, 0xCD}},
      {"read register 100", {kUnit, 3, 0, 100, 0, 1}, {kUnit, 3, 2, 0xAB, 0xCD}},
      {"126 registers", {kUnit, 3, 0, 100, 0, 126}, {kUnit, 0x83, 2}},
      {"registers across two blocks", {kUnit, 3, 0, 224, 0, 2}, {kUnit, 0x83, 2}},
      {"register past the map", {kUnit, 3, 0xFF, 0xFF, 0, 2}, {kUnit, 0x83, 2}},
      {"input registers", {kUnit, 4, 0, 3, 0, 1}, {kUnit, 4, 2, 0, 0}},
      {"discrete inputs", {kUnit, 2, 0, 0, 0, 8}, {kUnit, 2, 1, 0}},
      {"input area is not writable", {kUnit, 6, 0, 0, 0, 1}, {kUnit, 0x86, 2}},
      {"byte count below the quantity", {kUnit, 16, 0, 100, 0, 2, 2, 0, 1}, {kUnit, 0x90, 2}},
      {"data shorter than the byte count", {kUnit, 16, 0, 100, 0, 2, 4, 0, 1}, {kUnit, 0x90, 2}},
      {"124 registers written", {kUnit, 16, 0, 100, 0, 124, 248}, {kUnit, 0x90, 2}},
      {"frame too short", {kUnit, 3, 0, 100}, {kUnit, 0x83, 2}},
      {"diagnostic echo", {kUnit, 8, 0, 0, 0x12, 0x34}, {kUnit, 8, 0, 0, 0x12, 0x34}},
      {"diagnostic sub-function 1", {kUnit, 8, 0, 1, 0, 0}, {kUnit, 0x88, 1}},
      {"function 7", {kUnit, 7}, {kUnit, 0x87, 1}},
      {"function 101", {kUnit, 101, 0, 0, 0xFF, 0x01, 0}, {kUnit, 0xE5, 1}},
      {"identification, private word", {kUnit, 43, 14, 4, 0x80},
       {kUnit, 43, 14, 4, 0x83, 0, 0, 1, 0x80, 2, 0, 0}},
      {"identification, object 3", {kUnit, 43, 14, 1, 3}, {kUnit, 0xAB, 14, 1}},
      {"identification, other MEI type", {kUnit, 43, 13, 1, 0}, {kUnit, 0xAB, 13, 1}},
      {"another unit", {kUnit + 1, 3, 0, 100, 0, 1}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(rtu(c.request), c.answer) << c.what;
}

TEST_F(Slave, WritingCoilEightLeavesTheOthers) {
  ASSERT_EQ(rtu({kUnit, 15, 0, 8, 0, 8, 1, 0xFF}).size(), 6u);
  ASSERT_EQ(rtu({kUnit, 5, 0, 8, 0, 0}).size(), 6u);
  EXPECT_EQ(rtu({kUnit, 1, 0, 8, 0, 8}), (Bytes{kUnit, 1, 1, 0xFE}));
}

TEST_F(Slave, IdentificationTextsComeBackWhenSetEmpty) {
  Bytes basic = {kUnit, 43, 14, 1, 1, 0, 0, 3, 0, 6, 'M', 'o', 'r', 'v', 'e', 'k', 1, 2, 'Q', '7',
                 2, 10, '3', '.', '2', '.', '1', '7', '0', '5', '0', '4'};
  EXPECT_EQ(rtu({kUnit, 43, 14, 1, 0}), basic);
  uint16_t words[2] = {0x1234, 0x5678};
  Q7Mb_SetDeviceId("ACME", "", std::string(60, 'r').c_str(), words, 2);
  Bytes two = rtu({kUnit, 43, 14, 1, 2});
  EXPECT_EQ(two.size(), 8u + 2 + 51);  // cut to 51 characters
  EXPECT_EQ(rtu({kUnit, 43, 14, 4, 0x81}), (Bytes{kUnit, 43, 14, 4, 0x83, 0, 0, 1, 0x81, 2, 0x56, 0x78}));
  Bytes vendor = rtu({kUnit, 43, 14, 1, 0});
  EXPECT_EQ(Bytes(vendor.begin() + 8, vendor.begin() + 14), (Bytes{0, 4, 'A', 'C', 'M', 'E'}));
  Q7Mb_SetDeviceId("", "", "", nullptr, 0);
  EXPECT_EQ(rtu({kUnit, 43, 14, 1, 0}), basic);
}

TEST_F(Slave, TcpAnswersUnitZeroAndKeepsTheHeadAnRtuBroadcastIsServedSilently) {
  Bytes tcp = {0x12, 0x34, 0, 0, 0, 6, 0, 6, 0, 101, 0, 7};
  EXPECT_EQ(app.serve(tcp, true), (Bytes{0x12, 0x34, 0, 0, 0, 6, 0, 6, 0, 101, 0, 7}));
  EXPECT_TRUE(rtu({0, 6, 0, 101, 0, 9}).empty());
  EXPECT_EQ(rtu({kUnit, 3, 0, 101, 0, 1}), (Bytes{kUnit, 3, 2, 0, 9}));
  // MBAP heads that do not match the frame, or another protocol id, get no answer.
  EXPECT_TRUE(app.serve({0, 1, 0, 0, 0, 9, kUnit, 3, 0, 100, 0, 1}, true).empty());
  EXPECT_TRUE(app.serve({0, 1, 0, 1, 0, 6, kUnit, 3, 0, 100, 0, 1}, true).empty());
}

TEST_F(Slave, ARemoteWriteReachesTheVariableInTheSameCycleOtherwiseTheMapShowsTheVariable) {
  app.set<int16_t>(a.hr, 555);
  app.cycle(MbTick());
  EXPECT_EQ(rtu({kUnit, 3, 0, 100, 0, 1}), (Bytes{kUnit, 3, 2, 0x02, 0x2B}));
  EXPECT_EQ(rtu({kUnit, 4, 0, 0, 0, 1}), (Bytes{kUnit, 4, 2, 0x10, 0xE1}));  // IR 4321
  ASSERT_EQ(rtu({kUnit, 6, 0, 100, 0x01, 0x00}).size(), 6u);
  ASSERT_EQ(rtu({kUnit, 16, 0, 102, 0, 2, 4, 0x00, 0x01, 0x00, 0x02}).size(), 6u);
  ASSERT_EQ(rtu({kUnit, 5, 0, 3, 0xFF, 0}).size(), 6u);
  app.cycle(MbTick());
  EXPECT_EQ(app.get<int16_t>(a.hr), 256);
  EXPECT_EQ(app.get<int32_t>(a.big), 0x00010002);
  EXPECT_EQ(app.get<uint8_t>(a.coil3), 1);
  // Next cycle, without a remote write, the variable's own value goes back into the map.
  app.set<int16_t>(a.hr, 7);
  app.cycle(MbTick());
  EXPECT_EQ(rtu({kUnit, 3, 0, 100, 0, 1}), (Bytes{kUnit, 3, 2, 0, 7}));
}

TEST(SlaveConfig, BlocksTheirDataCannotHoldAndBindingsOutsideTheDataAreDropped) {
  Q7ImageBuilder b;
  b.app("MBS");
  Q7Var v = b.var_int("V", 99);
  MbSection s;
  s.node(1, 1, kSlaveMap, "M");
  s.request({.id = 1, .node = 1, .code = 3, .start = 0, .quantity = 10, .size = 4});  // too small
  s.request({.id = 2, .node = 1, .code = 3, .start = 0, .quantity = 2, .size = 4});
  s.request({.id = 3, .node = 9, .code = 3, .start = 0, .quantity = 2, .size = 4});   // no node
  s.binding({.request = 2, .item = 2, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  s.binding({.request = 2, .item = 1, .format = 2, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  s.binding({.request = 2, .item = 1, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  app.cycle(MbTick());
  EXPECT_EQ(app.serve({1, 3, 0, 0, 0, 2}, false), (Bytes{1, 3, 4, 0, 0, 0, 99}));
  EXPECT_EQ(app.serve({1, 3, 0, 0, 0, 3}, false), (Bytes{1, 0x83, 2}));
}

TEST(SlaveConfig, TableSizeFollowsTheRecordsAndTheSectionsMinimum) {
  MbSection s;
  s.node(1, 1, kSlaveMap, "M").node(2, 502, 0, "127.0.0.1");
  s.request({.id = 1, .node = 1, .code = 3, .quantity = 2, .size = 4});   // writable: twice
  s.request({.id = 2, .node = 1, .code = 4, .quantity = 2, .size = 4});
  s.request({.id = 3, .node = 2, .code = 3, .quantity = 2, .size = 4});
  s.device(2, 1);
  s.binding({.request = 3, .var_type = Q7BT_INT, .var_index = 1});
  Bytes sec = s.bytes();
  uint32_t expect = (36 + 2 * 372 + 3 * 40 + 8 + 4 + 4 + 2 * 28 + 7) / 8 * 8;
  EXPECT_EQ(Q7Mb_GetConfigSize(sec.data(), uint32_t(sec.size())), expect);
  EXPECT_EQ(Q7Mb_CheckConfigSize(sec.data(), uint32_t(sec.size()), expect), 0);
  EXPECT_EQ(Q7Mb_CheckConfigSize(sec.data(), uint32_t(sec.size()), expect - 8), 1);
  Bytes big = MbSection(s).minimum(100000).bytes();
  EXPECT_EQ(Q7Mb_GetConfigSize(big.data(), uint32_t(big.size())), 100000u);
  // A record that runs past the section ends the chain; no record is read past it.
  Bytes cut(sec.begin(), sec.begin() + 8 + 10);
  EXPECT_EQ(Q7Mb_GetConfigSize(cut.data(), uint32_t(cut.size())), 40u);
  std::vector<uint8_t> table(expect);
  EXPECT_EQ(Q7Mb_FillConfig(sec.data(), uint32_t(sec.size()),
                            reinterpret_cast<Q7MbConfig*>(table.data()), expect - 8), 1);
}

}  // namespace

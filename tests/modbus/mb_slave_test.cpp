// The slave's answers from a slave map, frame by frame: every function code, the checks of
// quantities, byte counts, frame lengths and ranges, unit ids, broadcasts, device
// identification, and the markers that carry a remote write into the variables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "comm/modbus/q7_mb_records.h"
#include "core/q7_vm_life.h"
#include "core/vm/q7_str.h"
#include "tests/modbus/mb_support.h"

namespace {

constexpr uint8_t kUnit = 17;

// A slave map with blocks that meet: coils 0 to 15 and 16 to 31, holding registers 100 to 224 and
// 225 to 234. A range over a seam is mapped on both sides, so its refusal shows that one block
// must hold the whole range. Keep the order of requests and bindings: the damage cases below pick
// them by index.
struct SlaveApp {
  Q7ImageBuilder b;
  Q7Var hr, ir, coil3, big, text;
  MbSection s;
  SlaveApp() {
    b.app("MBS");
    hr = b.var_int("HR");
    ir = b.var_int("IR", 4321);
    coil3 = b.var_bool("C3");
    big = b.var_dint("BIG");
    text = b.var_string("TXT", 8);
    s.node(1, kUnit, kSlaveMap, "MAP");
    s.request({.id = 1, .node = 1, .code = 1, .start = 0, .quantity = 16, .size = 2});
    s.request({.id = 2, .node = 1, .code = 1, .start = 16, .quantity = 16, .size = 2});
    // 125 registers of two bytes fill the 250 bytes, so a read of 126 goes past both the block and
    // the protocol's limit for one read.
    s.request({.id = 3, .node = 1, .code = 3, .start = 100, .quantity = 125, .size = 250});
    s.request({.id = 4, .node = 1, .code = 3, .start = 225, .quantity = 10, .size = 20});
    s.request({.id = 5, .node = 1, .code = 4, .start = 0, .quantity = 4, .size = 8});
    s.request({.id = 6, .node = 1, .code = 2, .start = 0, .quantity = 8, .size = 1});
    s.binding({.request = 3, .item = 0, .var_type = Q7BT_INT, .var_index = hr, .type = 0});
    s.binding({.request = 5, .item = 0, .var_type = Q7BT_INT, .var_index = ir, .type = 1});
    s.binding({.request = 1, .item = 3, .var_type = Q7BT_BOOL, .var_index = coil3, .type = 0});
    // Format 2 spans two registers, high word first: items 2 and 3 are registers 102 and 103, and
    // 0x0001, 0x0002 there make 0x00010002.
    s.binding({.request = 3, .item = 2, .format = 2, .var_type = Q7BT_DINT, .var_index = big,
               .type = 0});
    s.binding({.request = 4, .item = 0, .format = 4, .var_type = Q7BT_STRING, .var_index = text,
               .type = 19});
  }
};

class Slave : public ::testing::Test {
 protected:
  Slave() : app(a.b, a.s) {}
  Bytes rtu(const Bytes& pdu) { return app.serve(pdu, false); }
  // Declared before app because members are built in this order, and app's constructor reads the
  // builder and the section.
  SlaveApp a;
  MbApp app;
};

struct Case {
  const char* what;
  Bytes request;  // RTU frame without its CRC
  Bytes answer;
};

// The rows run in order on one map without a cycle between them, so a read can check what an
// earlier row wrote: register 100 returns 0xABCD because of the write before it. A refusal is the
// function code with 0x80 added and an exception code, such as 0x83 and 2; identification puts the
// MEI type between them. An empty answer means silence.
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

// Coil 8 is the lowest bit of the block's second data byte. With coils 8 to 15 on and coil 8 then
// cleared, 0xFF becomes 0xFE; a write of the whole byte would give 0.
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
  // The call names no application, so the texts are not tied to this fixture. The empty texts at
  // the end bring the defaults back for other tests, and the checks between are EXPECTs so that a
  // failed one does not skip that.
  Q7Mb_SetDeviceId("ACME", "", std::string(60, 'r').c_str(), words, 2);
  // Starting at object 2 leaves out objects 0 and 1, so the answer is the head, one id and length,
  // and the text: 8 + 2 + 51 = 61 bytes.
  Bytes two = rtu({kUnit, 43, 14, 1, 2});
  EXPECT_EQ(two.size(), 8u + 2 + 51);  // cut to 51 characters
  EXPECT_EQ(rtu({kUnit, 43, 14, 4, 0x81}), (Bytes{kUnit, 43, 14, 4, 0x83, 0, 0, 1, 0x81, 2, 0x56, 0x78}));
  Bytes vendor = rtu({kUnit, 43, 14, 1, 0});
  EXPECT_EQ(Bytes(vendor.begin() + 8, vendor.begin() + 14), (Bytes{0, 4, 'A', 'C', 'M', 'E'}));
  Q7Mb_SetDeviceId("", "", "", nullptr, 0);
  EXPECT_EQ(rtu({kUnit, 43, 14, 1, 0}), basic);
}

TEST_F(Slave, TcpAnswersUnitZeroAndKeepsTheHeadAnRtuBroadcastIsServedSilently) {
  // The length 6 in the head counts from the unit to the value. Unit 0 is answered here although
  // the map's unit is 17.
  Bytes tcp = {0x12, 0x34, 0, 0, 0, 6, 0, 6, 0, 101, 0, 7};
  EXPECT_EQ(app.serve(tcp, true), (Bytes{0x12, 0x34, 0, 0, 0, 6, 0, 6, 0, 101, 0, 7}));
  // Unit 0 on RTU is a broadcast: the 9 replaces the 7 written over TCP, which the read after it
  // has to show, since no answer is sent.
  EXPECT_TRUE(rtu({0, 6, 0, 101, 0, 9}).empty());
  EXPECT_EQ(rtu({kUnit, 3, 0, 101, 0, 1}), (Bytes{kUnit, 3, 2, 0, 9}));
  // MBAP heads that do not match the frame, or another protocol id, get no answer.
  EXPECT_TRUE(app.serve({0, 1, 0, 0, 0, 9, kUnit, 3, 0, 100, 0, 1}, true).empty());
  // The length 6 matches this frame, so protocol id 1 alone must silence it.
  EXPECT_TRUE(app.serve({0, 1, 0, 1, 0, 6, kUnit, 3, 0, 100, 0, 1}, true).empty());
}

// A remote write marks what it touched in the map. The next exchange hands marked data to its
// variable, while unmarked data is overwritten from the variable.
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
  // The 7 reaches the map only if the cycle before cleared the mark; otherwise the old 256 would
  // be taken again.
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
  // Two registers are items 0 and 1, so item 2 lies outside.
  s.binding({.request = 2, .item = 2, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  // Format 2 at item 1 would need bytes 2 to 5 of a 4-byte block.
  s.binding({.request = 2, .item = 1, .format = 2, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  s.binding({.request = 2, .item = 1, .var_type = Q7BT_INT, .var_index = v, .type = 1});
  MbApp app(b, s);
  ASSERT_EQ(app.rc(), 0);
  app.cycle(MbTick());
  EXPECT_EQ(app.serve({1, 3, 0, 0, 0, 2}, false), (Bytes{1, 3, 4, 0, 0, 0, 99}));
  // Three registers from 0 would fit only the dropped request 1, so exception 2 shows that it is
  // gone.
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
  // A head of 36 bytes, two nodes of 372, three requests of 40, data of 8, 4 and 4, then 28 each
  // for the device and the binding: 972, rounded up to 976. Only request 1 counts its data twice,
  // since request 2 is an input block and request 3 belongs to node 2, which lacks the slave map
  // flag.
  uint32_t expect = (36 + 2 * 372 + 3 * 40 + 8 + 4 + 4 + 2 * 28 + 7) / 8 * 8;
  EXPECT_EQ(Q7Mb_GetConfigSize(sec.data(), uint32_t(sec.size())), expect);
  EXPECT_EQ(Q7Mb_CheckConfigSize(sec.data(), uint32_t(sec.size()), expect), 0);
  EXPECT_EQ(Q7Mb_CheckConfigSize(sec.data(), uint32_t(sec.size()), expect - 8), 1);
  Bytes big = MbSection(s).minimum(100000).bytes();
  EXPECT_EQ(Q7Mb_GetConfigSize(big.data(), uint32_t(big.size())), 100000u);
  // A record that runs past the section ends the chain; no record is read past it.
  Bytes cut(sec.begin(), sec.begin() + 8 + 10);
  // The node record claims 16 bytes and 10 are left, so nothing counts but the 36-byte head,
  // rounded up to 40.
  EXPECT_EQ(Q7Mb_GetConfigSize(cut.data(), uint32_t(cut.size())), 40u);
  std::vector<uint8_t> table(expect);
  EXPECT_EQ(Q7Mb_FillConfig(sec.data(), uint32_t(sec.size()),
                            reinterpret_cast<Q7MbConfig*>(table.data()), expect - 8), 1);
}

// The database of a running application copied as "\q7.hot" holds it (saved by a run that
// did not hand the marked writes to their variables), then hot-started in its block of its
// own with the same code.
class HotImage {
 public:
  // Copies the database into 64-bit words, which keeps it aligned; the division rounds up, so 13
  // bytes would take two words. The code image is shared with the running application, which must
  // outlive this object.
  explicit HotImage(Q7Database* running) : image_(Q7DB_GetImage(running)) {
    block_.assign((Q7DB_ComputeSize(running->tables) + 7) / 8, 0);
    std::memcpy(block_.data(), running, Q7DB_ComputeSize(running->tables));
    db_ = reinterpret_cast<Q7Database*>(block_.data());
    Q7DB_LinkTables(db_);
  }
  ~HotImage() {
    if (started_) Q7VM_Stop(db_, nullptr, image_);
  }
  Q7MbConfig* config() { return reinterpret_cast<Q7MbConfig*>(Q7DB_TableData(db_, Q7TB_MODBUS)); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(db_); }
  uint32_t size() const { return Q7DB_ComputeSize(db_->tables); }
  int start() {
    int rc = Q7VM_StartWarm(image_, db_, nullptr, "MBS", MbTick());
    started_ = rc == 0;
    return rc;
  }
  template <class T> T get(const Q7Var& v) {
    T out{};
    if (void* p = Q7DB_GetVarPtr(db_, v.type, v.index)) std::memcpy(&out, p, sizeof out);
    return out;
  }
  // The text is taken by its stored length, and a missing variable gives "?" so that it cannot
  // pass for an empty STRING.
  std::string str(const Q7Var& v) {
    auto* p = static_cast<const Q7String*>(Q7DB_GetVarPtr(db_, v.type, v.index));
    return p ? std::string(Q7Str_Text(p), p->length) : "?";
  }
  Bytes rtu(const Bytes& pdu) {
    uint8_t answer[300];
    uint16_t n = Q7Mb_ServeRequest(config(), pdu.data(), uint16_t(pdu.size()), answer, 0);
    return Bytes(answer, answer + n);
  }

 private:
  const Q7CodeImage* image_;
  std::vector<uint64_t> block_;
  Q7Database* db_ = nullptr;
  bool started_ = false;
};

// No cycle runs between the writes and the copy, so the marks are still set in it. The start has
// to hand the marked data over before it rebuilds the map from the variables; the other order
// would lose the writes.
TEST(SlaveRebuild, WritesStillMarkedInAHotImageReachTheirVariablesAtTheHotStart) {
  SlaveApp a;
  MbApp app(a.b, a.s);
  ASSERT_EQ(app.rc(), 0);
  app.set<int16_t>(a.hr, 555);
  app.set<int32_t>(a.big, 42);
  app.cycle(MbTick());
  app.lock(a.big);  // a forced variable takes nothing, here as in the exchange
  ASSERT_EQ(app.serve({kUnit, 6, 0, 100, 0x01, 0x00}, false).size(), 6u);
  ASSERT_EQ(app.serve({kUnit, 16, 0, 102, 0, 2, 4, 0x00, 0x01, 0x00, 0x02}, false).size(), 6u);
  ASSERT_EQ(app.serve({kUnit, 5, 0, 3, 0xFF, 0}, false).size(), 6u);
  ASSERT_EQ(app.serve({kUnit, 16, 0, 225, 0, 2, 4, 'O', 'K', 0, 0}, false).size(), 6u);
  HotImage hot(app.db());
  ASSERT_EQ(hot.start(), 0);
  EXPECT_EQ(hot.str(a.text), "OK");
  EXPECT_EQ(hot.get<int16_t>(a.hr), 256);
  EXPECT_EQ(hot.get<uint8_t>(a.coil3), 1);
  EXPECT_EQ(hot.get<int32_t>(a.big), 42);
  // The rebuilt map shows the variables before any cycle.
  EXPECT_EQ(hot.rtu({kUnit, 3, 0, 100, 0, 4}), (Bytes{kUnit, 3, 8, 0x01, 0x00, 0, 0, 0, 0, 0, 42}));
  // A read starting at coil 3 returns that coil in bit 0, hence 1 and not 8.
  EXPECT_EQ(hot.rtu({kUnit, 1, 0, 3, 0, 1}), (Bytes{kUnit, 1, 1, 1}));
  EXPECT_EQ(hot.rtu({kUnit, 4, 0, 0, 0, 1}), (Bytes{kUnit, 4, 2, 0x10, 0xE1}));  // IR 4321
}

// Table 30 of "\q7.hot" is data from a file: a record that does not fit the table or the
// section is passed over (the rest is still taken) and the hot start goes on. A record array
// that does not start where the layout can put one (each on a multiple of 4) is refused with
// the whole table: its records would be read through misaligned pointers.
TEST(SlaveRebuild, AHotImageWhoseModbusTableDoesNotFitIsReadNoFurtherThanItHolds) {
  using Damage = std::function<void(Q7MbConfig*, HotImage&)>;
  // One damage and what must survive it. Where the whole table is refused both flags are false;
  // damage to one record costs only the write that needs it.
  struct Case {
    const char* what;
    Damage damage;
    bool coil_taken;  // the undamaged coil binding still takes its write
    bool hr_taken = false;
  };
  // An offset so near the 32-bit limit that adding 256 wraps to 0, which a sum taken in 32 bits
  // would mistake for in range.
  constexpr uint32_t kFar = 0xFFFFFF00u;
  auto hr_binding = [](Q7MbConfig* c) { return q7mb_binding(c, 0); };
  auto hr_request = [](Q7MbConfig* c) { return q7mb_request(c, 2); };
  // The array's records moved back one byte and the header naming them there: a table that
  // holds together, but off the layout's alignment (the byte before is the previous array's
  // last, which the take-over does not read).
  auto moved_back = [](uint32_t Q7MbConfig::*first, uint16_t Q7MbConfig::*count, uint32_t each) {
    return [=](Q7MbConfig* c, HotImage&) {
      uint8_t* base = reinterpret_cast<uint8_t*>(c);
      // The two ranges overlap, hence memmove, and the move needs the old offset, so the header is
      // lowered after it.
      std::memmove(base + c->*first - 1, base + c->*first, size_t(c->*count) * each);
      c->*first -= 1;
    };
  };
  const Case cases[] = {
      {"size field other than the table's", [](Q7MbConfig* c, HotImage&) { c->size += 8; },
       false},
      {"binding array past the table",
       [](Q7MbConfig* c, HotImage&) { c->binding_count = 0xFFFF; }, false},
      {"request array past the table",
       [](Q7MbConfig* c, HotImage&) { c->first_request = kFar; }, false},
      {"request array one byte off its alignment",
       moved_back(&Q7MbConfig::first_request, &Q7MbConfig::request_count, Q7MB_REQUEST_SIZE),
       false},
      {"binding array one byte off its alignment",
       moved_back(&Q7MbConfig::first_binding, &Q7MbConfig::binding_count, Q7MB_OTHER_SIZE),
       false},
      {"node array one byte off its alignment",
       [](Q7MbConfig* c, HotImage&) { c->first_node += 1; }, false},
      {"device array off its alignment",
       [](Q7MbConfig* c, HotImage&) {
         // Two bytes into the binding array is inside the table but no multiple of 4. The map has
         // no device record, so the count is raised to 1 to give the array something to read.
         c->first_device = c->first_binding + 2;
         c->device_count = 1;
       },
       false},
      {"request data past the table",
       [&](Q7MbConfig* c, HotImage&) { hr_request(c)->data = kFar; }, true},
      {"request record past the section",
       [&](Q7MbConfig* c, HotImage&) { hr_request(c)->source = kFar; }, true},
      {"binding record past the section",
       [&](Q7MbConfig* c, HotImage&) { hr_binding(c)->source = kFar; }, true},
      {"binding record of another kind",
       [&](Q7MbConfig* c, HotImage&) { hr_binding(c)->source = hr_request(c)->source; }, true},
      {"binding offset other than its record's",
       [&](Q7MbConfig* c, HotImage&) { hr_binding(c)->byte_offset = 0xFFF0; }, true},
      {"binding request index past the table",
       [&](Q7MbConfig* c, HotImage&) { hr_binding(c)->request = 0x7FFF; }, true},
      {"variable past the database",
       [&](Q7MbConfig* c, HotImage&) { hr_binding(c)->var = kFar; }, true},
      {"STRING whose capacity reaches past the database",
       [](Q7MbConfig* c, HotImage& h) {
         // Binding 4 is TXT's. Three bytes before the end, with a capacity of 255, its STRING
         // would run far past the database; HR and the coil are untouched and still take their
         // writes.
         q7mb_binding(c, 4)->var = h.size() - 3;
         h.bytes()[h.size() - 3] = 255;
       },
       true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SlaveApp a;
    MbApp app(a.b, a.s);
    ASSERT_EQ(app.rc(), 0);
    app.set<int16_t>(a.hr, 555);
    app.cycle(MbTick());
    ASSERT_EQ(app.serve({kUnit, 6, 0, 100, 0x01, 0x00}, false).size(), 6u);
    ASSERT_EQ(app.serve({kUnit, 5, 0, 3, 0xFF, 0}, false).size(), 6u);
    // Eight characters fill TXT, and the mark they leave gives the damaged STRING binding a write
    // to hand over.
    const Bytes text = {kUnit, 16, 0, 225, 0, 4, 8, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    ASSERT_EQ(app.serve(text, false).size(), 6u);
    HotImage hot(app.db());
    k.damage(hot.config(), hot);
    ASSERT_EQ(hot.start(), 0);
    EXPECT_EQ(hot.get<int16_t>(a.hr), k.hr_taken ? 256 : 555);
    EXPECT_EQ(hot.get<uint8_t>(a.coil3), k.coil_taken ? 1 : 0);
    // The map is rebuilt from the variable in every row: a dropped write leaves 555 (0x022B), not
    // the 0x0100 that stood in the copied map.
    EXPECT_EQ(hot.rtu({kUnit, 3, 0, 100, 0, 1}), k.hr_taken ? (Bytes{kUnit, 3, 2, 0x01, 0})
                                                            : (Bytes{kUnit, 3, 2, 0x02, 0x2B}));
  }
}

}  // namespace

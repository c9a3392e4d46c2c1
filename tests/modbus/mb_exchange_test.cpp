// The variable exchange's conversions between request data and variables, as a table: each
// row one binding on a request whose last exchange succeeded (reads) or is idle (writes).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "comm/modbus/q7_mb_records.h"
#include "core/os/q7_clock.h"
#include "core/vm/q7_str.h"
#include "tests/modbus/mb_support.h"

namespace {

// Checks Q7Mb_ExchangeVars, the step that moves values between a request's data area and the
// application's variables, without any Modbus traffic. Each case builds an image and its Modbus
// records in memory, fetches the resulting configuration through MbApp and sets the request's
// state, counters and data by hand, as a finished or running exchange would leave them. It then
// calls the exchange directly and compares variables, registers or counters. The request fields
// must be set before the call, because state and fresh decide which bindings act.
struct Row {
  const char* what;
  uint16_t kind;     // 3 plain, 5 scaled
  uint16_t code;     // the request's function code (1: bits)
  // For registers, the low part of format is the register count and 0x8000 puts the low word
  // first. The mask selects bits without shifting them: 0x1234 under 0x00F0 reads as 0x0030, and a
  // write keeps the bits outside it. In the coil rows item is the bit number, and their mask of 0
  // does not suppress the result.
  uint16_t item, format, mask;
  uint8_t type;      // variable type
  uint16_t binding;  // 0 read, 1 write
  uint16_t regs[2];  // the data before the exchange
  uint64_t var_bits; // the variable before
  // A read computes (raw - offset) / gain, a write value * gain + offset. So 1010 with gain 10 and
  // offset 10 reads as 100, and 5 with gain 2 and offset 1 is written as 11. Rows of kind 3 leave
  // both at 0.
  float gain, offset;
  // Raw bits, zero-extended to 64: an INT of -2 is expected as 0xFFFE, not as a sign-extended
  // value.
  uint64_t expect_var;   // after a read
  uint16_t expect_regs[2];  // after a write
};

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
uint64_t DBits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

TEST(Exchange, ConversionsBetweenRegistersAndVariables) {
  const uint32_t nan = 0x7FC00000u;  // REAL NaN
  // Some results come from two steps. 70000.7 is truncated to 70000, and its low 16 bits are 70000
  // - 65536 = 4464. A REAL too large for any integer is first held to the limit of a wide signed
  // integer, then cut: the largest ends in 0xFFFF, the smallest in 0x0000. For scaled reads,
  // 0xFFFFFFFF counts as 4294967295, which is past the DINT maximum, and gain -1 takes it below
  // the minimum.
  const Row rows[] = {
      {"INT from a register", 3, 3, 0, 1, 0xFFFF, Q7BT_INT, 0, {0xFFFE, 0}, 0, 0, 0, 0xFFFE, {}},
      {"USINT takes the low byte", 3, 3, 0, 1, 0xFFFF, Q7BT_USINT, 0, {0x1234, 0}, 0, 0, 0, 0x34, {}},
      {"DINT from one register, zero-extended", 3, 3, 0, 1, 0xFFFF, Q7BT_DINT, 0, {0xFFFF, 0}, 0, 0, 0, 0xFFFF, {}},
      {"DINT high word first", 3, 3, 0, 2, 0xFFFF, Q7BT_DINT, 0, {1, 2}, 0, 0, 0, 0x00010002, {}},
      {"DINT low word first", 3, 3, 0, 0x8002, 0xFFFF, Q7BT_DINT, 0, {1, 2}, 0, 0, 0, 0x00020001, {}},
      {"masked register", 3, 3, 0, 1, 0x00F0, Q7BT_UINT, 0, {0x1234, 0}, 0, 0, 0, 0x0030, {}},
      {"REAL from one register", 3, 3, 0, 1, 0xFFFF, Q7BT_REAL, 0, {0x8000, 0}, 0, 0, 0, Bits(32768.0f), {}},
      {"REAL from two registers, low first", 3, 3, 0, 0x8002, 0xFFFF, Q7BT_REAL, 0, {0x0000, 0x3FC0}, 0, 0, 0, Bits(1.5f), {}},
      {"LREAL from two registers", 3, 3, 0, 2, 0xFFFF, Q7BT_LREAL, 0, {0x3FC0, 0}, 0, 0, 0, DBits(1.5), {}},
      {"BOOL from a coil", 3, 1, 2, 1, 0, Q7BT_BOOL, 0, {0x0004, 0}, 0, 0, 0, 1, {}},
      {"integer from a coil: its weight", 3, 1, 2, 1, 0, Q7BT_INT, 0, {0x0004, 0}, 0, 0, 0, 4, {}},
      {"SINT is not converted", 3, 3, 0, 1, 0xFFFF, Q7BT_SINT, 0, {0x0012, 0}, 0x55, 0, 0, 0x55, {}},
      {"scaled to REAL", 5, 3, 0, 1, 0xFFFF, Q7BT_REAL, 0, {1000, 0}, 0, 10, 0, Bits(100.0f), {}},
      {"scaled with offset to INT", 5, 3, 0, 1, 0xFFFF, Q7BT_INT, 0, {1010, 0}, 0, 10, 10, 100, {}},
      {"scaled past DINT saturates", 5, 3, 0, 2, 0xFFFF, Q7BT_DINT, 0, {0xFFFF, 0xFFFF}, 0, 1, 0, 0x7FFFFFFF, {}},
      {"scaled below DINT saturates", 5, 3, 0, 2, 0xFFFF, Q7BT_DINT, 0, {0xFFFF, 0xFFFF}, 0, -1, 0, 0x80000000u, {}},
      // writes
      {"INT into a register", 3, 16, 0, 1, 0xFFFF, Q7BT_INT, 1, {0, 0}, 0xFFFE, 0, 0, 0, {0xFFFE, 0}},
      {"DINT low 16 bits", 3, 16, 0, 1, 0xFFFF, Q7BT_DINT, 1, {0, 0}, 0x12345678, 0, 0, 0, {0x5678, 0}},
      {"REAL truncated, low 16 bits", 3, 16, 0, 1, 0xFFFF, Q7BT_REAL, 1, {0, 0}, Bits(70000.7f), 0, 0, 0, {4464, 0}},
      {"REAL NaN writes 0", 3, 16, 0, 1, 0xFFFF, Q7BT_REAL, 1, {7, 0}, nan, 0, 0, 0, {0, 0}},
      {"REAL beyond every integer saturates", 3, 16, 0, 1, 0xFFFF, Q7BT_REAL, 1, {7, 0}, Bits(1e30f), 0, 0, 0, {0xFFFF, 0}},
      {"REAL below every integer saturates", 3, 16, 0, 1, 0xFFFF, Q7BT_REAL, 1, {7, 0}, Bits(-1e30f), 0, 0, 0, {0, 0}},
      {"scaled beyond every integer saturates", 5, 16, 0, 2, 0xFFFF, Q7BT_INT, 1, {7, 0}, 30000, 1e30f, 0, 0, {0xFFFF, 0xFFFF}},
      {"TRUE BOOL fills the mask", 3, 16, 0, 1, 0x00F0, Q7BT_BOOL, 1, {0x1200, 0}, 1, 0, 0, 0, {0x12F0, 0}},
      {"masked value", 3, 16, 0, 1, 0x00FF, Q7BT_INT, 1, {0x1234, 0}, 0xABCD, 0, 0, 0, {0x12CD, 0}},
      {"DINT high word first", 3, 16, 0, 2, 0xFFFF, Q7BT_DINT, 1, {0, 0}, 0x00010002, 0, 0, 0, {1, 2}},
      {"REAL bits low word first", 3, 16, 0, 0x8002, 0xFFFF, Q7BT_REAL, 1, {0, 0}, Bits(1.5f), 0, 0, 0, {0, 0x3FC0}},
      {"LREAL narrowed to single", 3, 16, 0, 2, 0xFFFF, Q7BT_LREAL, 1, {0, 0}, DBits(1.5), 0, 0, 0, {0x3FC0, 0}},
      {"scaled INT", 5, 16, 0, 1, 0xFFFF, Q7BT_INT, 1, {0, 0}, 5, 2, 1, 0, {11, 0}},
      {"scaled REAL into two registers", 5, 16, 0, 2, 0xFFFF, Q7BT_REAL, 1, {0, 0}, Bits(1.0f), 0.5f, 1, 0, {0x3FC0, 0}},
      {"ULINT writes 0", 3, 16, 0, 1, 0xFFFF, Q7BT_ULINT, 1, {9, 0}, 77, 0, 0, 0, {0, 0}},
  };
  for (const Row& r : rows) {
    Q7ImageBuilder b;
    b.app("MBX");
    Q7Var v = b.var("V", r.type);
    MbSection s;
    s.node(1, 1, 0, "127.0.0.1");  // never opened here
    // Both quantities fit the 4-byte data area: 16 coils take 2 bytes and 2 registers take 4. A
    // written request whose area is too small for its quantity would be dropped when the
    // configuration is built.
    uint16_t q = r.code == 1 ? 16 : 2;
    s.request({.id = 1, .node = 1, .mode = 2, .code = r.code, .quantity = q, .size = 4});
    s.binding({.kind = r.kind, .request = 1, .item = r.item, .format = r.format, .mask = r.mask,
               .var_type = r.type, .var_index = v, .type = r.binding, .gain = r.gain,
               .offset = r.offset});
    MbApp app(b, s, false);
    ASSERT_EQ(app.rc(), 0) << r.what;
    Q7MbConfig* c = app.config();
    // The argument is a position counted from 0, not the record's id, which is 1 here.
    Q7MbRequest* rq = q7mb_request(c, 0);
    ASSERT_NE(rq, nullptr) << r.what;
    // Without this check a binding dropped at build would go unnoticed in rows that expect no
    // change, such as the SINT one.
    ASSERT_EQ(c->binding_count, 1) << r.what;
    rq->state = Q7MB_RQ_DONE;
    // While fresh is set, read bindings leave their variables alone, so it is cleared to stand for
    // a completed first exchange.
    rq->fresh = 0;
    uint8_t* data = q7mb_data(c, rq);
    q7mb_set_reg(data, r.regs[0]);
    // The second register starts two bytes further on; it is set in one-register rows too, so that
    // a binding reaching too far shows up in the result.
    q7mb_set_reg(data + 2, r.regs[1]);
    void* p = Q7DB_GetVarPtr(app.db(), v.type, v.index);
    uint32_t size = Q7DB_TypeSize(v.type);
    // Only the variable's own size is copied, from the low end of the 64-bit value on a
    // little-endian host. A 2-byte INT takes 0xFFFE, and a REAL its 4 pattern bytes.
    std::memcpy(p, &r.var_bits, size);
    Q7Mb_ExchangeVars(c, app.db());
    if (r.binding == 0) {
      // Must start at 0, since the copy fills only the variable's size and the comparison covers
      // all 64 bits.
      uint64_t got = 0;
      std::memcpy(&got, p, size);
      EXPECT_EQ(got, r.expect_var) << r.what;
    } else {
      EXPECT_EQ(q7mb_reg(data), r.expect_regs[0]) << r.what;
      EXPECT_EQ(q7mb_reg(data + 2), r.expect_regs[1]) << r.what;
    }
  }
}

// Runs the exchange twice on one request: first with fresh still set, then with it cleared and the
// INT locked. The one-shot command acts in the first run already, since it is what starts the
// first exchange.
TEST(Exchange, ReadsSkipLockedVariablesAndWaitForTheFirstExchange) {
  Q7ImageBuilder b;
  b.app("MBX");
  Q7Var v = b.var_int("V", 5), st = b.var_dint("ST", -1), shot = b.var_bool("SHOT", true);
  MbSection s;
  s.node(1, 1, 0, "127.0.0.1");
  s.request({.id = 1, .node = 1, .mode = 2, .code = 3, .quantity = 1, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_INT, .var_index = v, .type = 0});
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = st, .type = 6});
  s.binding({.request = 1, .var_type = Q7BT_BOOL, .var_index = shot, .type = 5});
  MbApp app(b, s, false);
  ASSERT_EQ(app.rc(), 0);
  Q7MbConfig* c = app.config();
  Q7MbRequest* rq = q7mb_request(c, 0);
  q7mb_set_reg(q7mb_data(c, rq), 42);
  rq->state = Q7MB_RQ_DONE;
  Q7Mb_ExchangeVars(c, app.db());  // not yet exchanged: nothing read
  EXPECT_EQ(app.get<int16_t>(v), 5);
  // The success count is held back like the data until fresh is cleared, so the -1 survives.
  EXPECT_EQ(app.get<int32_t>(st), -1);
  EXPECT_EQ(rq->one_shot, 1);  // the one-shot fired
  EXPECT_EQ(rq->trigger, 1);
  // Sets by hand what the end of an exchange leaves behind; the value 255 in one_shot is what
  // makes the next call reset the BOOL.
  rq->fresh = 0;
  rq->one_shot = 255;  // the exchange finished
  app.lock(v);
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(app.get<int16_t>(v), 5);  // locked
  // No real exchange was counted, so the count is 0; the change from -1 shows that the binding now
  // runs.
  EXPECT_EQ(app.get<int32_t>(st), 0);
  EXPECT_EQ(app.get<uint8_t>(shot), 0);  // reset by the master
}


// STRING bindings: two characters per register, high byte first; reads stop at the first NUL
// and are cut to the STRING's capacity; writes fill the registers behind the text with NUL
// and trigger a mode-3 request only when the registers change.
TEST(Exchange, StringBindingsAsATable) {
  struct Row {
    const char* what;
    uint16_t binding;  // 19 read, 20 write
    uint16_t format;   // registers
    uint8_t capacity;
    std::string before;          // the variable before
    std::vector<uint16_t> regs;  // the data before (8 registers)
    std::string expect_var;      // after a read
    std::vector<uint16_t> expect_regs;  // after a write
    bool expect_trigger;         // the mode-3 request after a write
  };
  // 0x4142 is "AB". "HELLO" in four registers becomes 0x4845, 0x4C4C, 0x4F00, 0x0000: the odd last
  // character shares its register with a NUL, and the fourth is cleared. Rows that list one
  // register more than the format check that the write stops there, as with 0x7777.
  const Row rows[] = {
      {"read stops at the NUL", 19, 4, 20, "x", {0x4142, 0x4344, 0x4500, 0x4647}, "ABCDE", {}, false},
      {"read takes only the format's registers", 19, 2, 20, "x", {0x4142, 0x4344, 0x4546}, "ABCD", {}, false},
      {"read is cut to the capacity", 19, 4, 3, "", {0x4142, 0x4344, 0x4546, 0x4748}, "ABC", {}, false},
      {"write, NUL behind the text", 20, 4, 20, "HELLO", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x7777},
       "", {0x4845, 0x4C4C, 0x4F00, 0x0000, 0x7777}, true},
      {"write of an empty string", 20, 2, 20, "", {0x4142, 0x4344}, "", {0, 0}, true},
      {"write cut to the format", 20, 2, 20, "ABCDEF", {0, 0, 0x1111}, "", {0x4142, 0x4344, 0x1111}, true},
      {"unchanged registers do not trigger", 20, 2, 20, "ABC", {0x4142, 0x4300}, "", {0x4142, 0x4300}, false},
  };
  for (const Row& r : rows) {
    Q7ImageBuilder b;
    b.app("MBSTR");
    Q7Var v = b.var_string("S", r.capacity, r.before);
    MbSection s;
    s.node(1, 1, 0, "127.0.0.1");
    s.request({.id = 1, .node = 1, .mode = 3, .code = 16, .quantity = 8, .size = 16});
    s.binding({.request = 1, .item = 0, .format = r.format, .var_type = Q7BT_STRING,
               .var_index = v, .type = r.binding});
    MbApp app(b, s, false);
    ASSERT_EQ(app.rc(), 0) << r.what;
    Q7MbConfig* c = app.config();
    ASSERT_EQ(c->binding_count, 1) << r.what;
    Q7MbRequest* rq = q7mb_request(c, 0);
    rq->state = Q7MB_RQ_DONE;
    rq->fresh = 0;
    // Cleared so that a trigger seen afterwards can only come from this exchange's write.
    rq->trigger = 0;
    uint8_t* data = q7mb_data(c, rq);
    for (size_t i = 0; i < r.regs.size(); ++i) q7mb_set_reg(data + 2 * i, r.regs[i]);
    Q7Mb_ExchangeVars(c, app.db());
    if (r.binding == 19) {
      Q7String* str = Q7Str_GetRecord(app.db(), v.index);
      // Built from the stored length rather than up to a NUL, so a wrong length fails even when
      // the text in front is right.
      EXPECT_EQ(std::string(Q7Str_Text(str), str->length), r.expect_var) << r.what;
    } else {
      for (size_t i = 0; i < r.expect_regs.size(); ++i)
        EXPECT_EQ(q7mb_reg(data + 2 * i), r.expect_regs[i]) << r.what << " register " << i;
      EXPECT_EQ(rq->trigger != 0, r.expect_trigger) << r.what;
    }
  }
}

// The limit comes from the binding, not from the variable or the text: the capacity of 255 is
// larger than 127 * 2 = 254 characters, and the area is larger than the 250 bytes that 125
// registers need.
TEST(Exchange, AStringOfMoreThan127RegistersReadsOnly127) {
  Q7ImageBuilder b;
  b.app("MBSTR");
  Q7Var v = b.var_string("S", 255);
  MbSection s;
  s.node(1, 1, 0, "127.0.0.1");
  // 127 registers fit the 254-byte area; a format of 200 is held to them, not refused.
  s.request({.id = 1, .node = 1, .mode = 2, .code = 3, .quantity = 125, .size = 254});
  s.binding({.request = 1, .format = 200, .var_type = Q7BT_STRING, .var_index = v, .type = 19});
  MbApp app(b, s, false);
  ASSERT_EQ(app.rc(), 0);
  Q7MbConfig* c = app.config();
  ASSERT_EQ(c->binding_count, 1);
  Q7MbRequest* rq = q7mb_request(c, 0);
  rq->state = Q7MB_RQ_DONE;
  rq->fresh = 0;
  // No byte is NUL, so nothing ends the text before the register limit does.
  std::memset(q7mb_data(c, rq), 'z', 254);
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(Q7Str_GetRecord(app.db(), v.index)->length, 254);
}

// Status and device bindings read the request's and the device's counters every cycle; the
// commands reset them and set their variable FALSE, locked or not.
TEST(Exchange, StatusAndDeviceBindingsAsATable) {
  struct Row {
    const char* what;
    uint16_t type;
    uint8_t var_type;
    int64_t before;
    int64_t expect;
  };
  // The order matters: the idle check at the end picks its variables by position. Counts of 40000
  // and 65535 must arrive as positive numbers, though they exceed a signed 16-bit value. The
  // device's 65538 errors leave 65538 - 65536 = 2 in an INT.
  const Row rows[] = {
      {"error code", 2, Q7BT_DINT, -1, 131},
      {"retry count", 4, Q7BT_DINT, -1, 2},
      {"success count", 6, Q7BT_DINT, -1, 40000},
      {"error count", 7, Q7BT_DINT, -1, 65535},
      {"busy while waiting", 9, Q7BT_BOOL, 0, 1},
      {"error if any", 10, Q7BT_INT, -1, 131},
      {"device last error", 11, Q7BT_DINT, -1, 4},
      {"device error date", 12, Q7BT_UDINT, 0, 20260316},
      {"device error time", 13, Q7BT_TIME, 0, 3600000},
      {"device reset date", 14, Q7BT_UDINT, 0, 20250101},
      {"device reset time", 15, Q7BT_TIME, 0, 1000},
      {"device exchanges, 32 bits", 16, Q7BT_UDINT, 0, 70000},
      {"device errors into an INT: low 16 bits", 17, Q7BT_INT, 0, 2},
      {"device exchanges into a REAL", 16, Q7BT_REAL, 0, 70000},
  };
  Q7ImageBuilder b;
  b.app("MBST");
  std::vector<Q7Var> vars;
  MbSection s;
  s.node(1, 1, 0, "127.0.0.1");
  s.device(1, 7);
  s.request({.id = 1, .node = 1, .unit = 7, .mode = 2, .code = 3, .quantity = 1, .size = 2});
  for (const Row& r : rows) {
    vars.push_back(b.var("V" + std::to_string(vars.size()), r.var_type));
    s.binding({.request = 1, .var_type = r.var_type, .var_index = vars.back(), .type = r.type});
  }
  MbApp app(b, s, false);
  ASSERT_EQ(app.rc(), 0);
  Q7MbConfig* c = app.config();
  // Variables and rows are matched by index below, and a binding dropped at build would leave its
  // variable at the old value.
  ASSERT_EQ(c->binding_count, std::size(rows));
  Q7MbRequest* rq = q7mb_request(c, 0);
  Q7MbDevice* dev = q7mb_device(c, 0);
  ASSERT_NE(dev, nullptr);
  // The request is tied to its device record by node and unit 7; the field holds the record's
  // position, so 0 means the first device, not none.
  ASSERT_EQ(rq->device, 0);
  rq->fresh = 0;
  rq->state = Q7MB_RQ_WAITING;
  rq->error = 131;
  rq->retry = 2;
  rq->success = 40000;
  rq->errors = 65535;
  *dev = {7, 4, 0, 20260316, 3600000, 20250101, 1000, 70000, 65538};
  for (size_t i = 0; i < std::size(rows); ++i) {
    int64_t before = rows[i].before;
    std::memcpy(Q7DB_GetVarPtr(app.db(), vars[i].type, vars[i].index), &before,
                Q7DB_TypeSize(vars[i].type));
  }
  Q7Mb_ExchangeVars(c, app.db());
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    void* p = Q7DB_GetVarPtr(app.db(), vars[i].type, vars[i].index);
    // A REAL holds 70000 as a floating-point pattern, so its raw bytes cannot be compared with the
    // integer.
    if (r.var_type == Q7BT_REAL) {
      EXPECT_EQ(app.get<float>(vars[i]), float(r.expect)) << r.what;
      continue;
    }
    int64_t got = 0;
    std::memcpy(&got, p, Q7DB_TypeSize(vars[i].type));
    // The copy zero-extends, so a leftover -1 would show as 65535; the cast restores the sign.
    if (r.var_type == Q7BT_INT) got = int16_t(got);
    EXPECT_EQ(got, r.expect) << r.what;
  }
  // Idle: busy goes FALSE; an error code of 0 is not written by type 10.
  rq->state = Q7MB_RQ_DONE;
  rq->error = 0;
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(app.get<uint8_t>(vars[4]), 0);
  EXPECT_EQ(app.get<int16_t>(vars[5]), 131);
  EXPECT_EQ(app.get<int32_t>(vars[0]), 0);
}

// Covers both reset commands on locked variables: type 8 for the request's counters and type 18
// for the device's. They differ in timing, as only the first waits for the request to be idle.
TEST(Exchange, CommandsResetCountersAndClearTheirVariableEvenWhenLocked) {
  Q7ImageBuilder b;
  b.app("MBCMD");
  Q7Var counts = b.var_bool("RC", true), device = b.var_bool("RD", true);
  Q7Var errs = b.var_dint("E", -1);
  MbSection s;
  s.node(1, 1, 0, "127.0.0.1");
  s.device(1, 7);
  s.request({.id = 1, .node = 1, .unit = 7, .mode = 2, .code = 3, .quantity = 1, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_BOOL, .var_index = counts, .type = 8});
  s.binding({.request = 1, .var_type = Q7BT_BOOL, .var_index = device, .type = 18});
  // Placed after the device command on purpose: bindings run in order, so this one reads 0 and not
  // the 9 set below.
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = errs, .type = 17});
  MbApp app(b, s, false);
  ASSERT_EQ(app.rc(), 0);
  Q7MbConfig* c = app.config();
  Q7MbRequest* rq = q7mb_request(c, 0);
  Q7MbDevice* dev = q7mb_device(c, 0);
  rq->fresh = 0;
  rq->success = 5;
  rq->errors = 6;
  *dev = {7, 4, 0, 20260316, 3600000, 0xDEAD, 0xDEAD, 70000, 9};
  app.lock(counts);
  app.lock(device);
  rq->state = Q7MB_RQ_WAITING;  // the request-count command waits until the request is idle
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(rq->success, 5);
  EXPECT_EQ(app.get<uint8_t>(counts), 1);
  // The device command does not wait, and its reset is seen by a later binding at once.
  EXPECT_EQ(app.get<uint8_t>(device), 0);
  EXPECT_EQ(dev->exchanges, 0u);
  EXPECT_EQ(dev->error_count, 0u);
  EXPECT_EQ(dev->last_error, 0);
  EXPECT_EQ(dev->error_date, 0u);
  EXPECT_EQ(dev->reset_date, Q7Os_GetDate());  // stamped now
  // The exact time cannot be known in advance, so the check is only that the marker value was
  // replaced.
  EXPECT_NE(dev->reset_time, 0xDEADu);
  EXPECT_EQ(app.get<int32_t>(errs), 0);
  // A failed request counts as idle too, so the waiting command now runs and clears both counters
  // and its variable.
  rq->state = Q7MB_RQ_FAILED;
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(rq->success, 0);
  EXPECT_EQ(rq->errors, 0);
  EXPECT_EQ(app.get<uint8_t>(counts), 0);
}

// The node is a slave map, yet a device record with the same unit exists and holds a count. The
// variable must keep its -1: neither the 12 nor a 0 may be written.
TEST(Exchange, DeviceBindingsOfASlaveMapReadNothing) {
  Q7ImageBuilder b;
  b.app("MBSD");
  Q7Var v = b.var_dint("V", -1);
  MbSection s;
  s.node(1, 7, kSlaveMap, "M");
  s.device(1, 7);
  s.request({.id = 1, .node = 1, .unit = 7, .code = 3, .quantity = 1, .size = 2});
  s.binding({.request = 1, .var_type = Q7BT_DINT, .var_index = v, .type = 16});
  MbApp app(b, s, false);
  ASSERT_EQ(app.rc(), 0);
  Q7MbConfig* c = app.config();
  // Shows that the device record was built, so the unchanged variable cannot be explained by a
  // lack of one.
  ASSERT_NE(q7mb_device(c, 0), nullptr);
  q7mb_device(c, 0)->exchanges = 12;
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(app.get<int32_t>(v), -1);
}

}  // namespace

// The variable exchange's conversions between request data and variables, as a table: each
// row one binding on a request whose last exchange succeeded (reads) or is idle (writes).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "comm/modbus/q7_mb_records.h"
#include "tests/modbus/mb_support.h"

namespace {

struct Row {
  const char* what;
  uint16_t kind;     // 3 plain, 5 scaled
  uint16_t code;     // the request's function code (1: bits)
  uint16_t item, format, mask;
  uint8_t type;      // variable type
  uint16_t binding;  // 0 read, 1 write
  uint16_t regs[2];  // the data before the exchange
  uint64_t var_bits; // the variable before
  float gain, offset;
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
    uint16_t q = r.code == 1 ? 16 : 2;
    s.request({.id = 1, .node = 1, .mode = 2, .code = r.code, .quantity = q, .size = 4});
    s.binding({.kind = r.kind, .request = 1, .item = r.item, .format = r.format, .mask = r.mask,
               .var_type = r.type, .var_index = v, .type = r.binding, .gain = r.gain,
               .offset = r.offset});
    MbApp app(b, s, false);
    ASSERT_EQ(app.rc(), 0) << r.what;
    Q7MbConfig* c = app.config();
    Q7MbRequest* rq = q7mb_request(c, 0);
    ASSERT_NE(rq, nullptr) << r.what;
    ASSERT_EQ(c->binding_count, 1) << r.what;
    rq->state = Q7MB_RQ_DONE;
    rq->fresh = 0;
    uint8_t* data = q7mb_data(c, rq);
    q7mb_set_reg(data, r.regs[0]);
    q7mb_set_reg(data + 2, r.regs[1]);
    void* p = Q7DB_GetVarPtr(app.db(), v.type, v.index);
    uint32_t size = Q7DB_TypeSize(v.type);
    std::memcpy(p, &r.var_bits, size);
    Q7Mb_ExchangeVars(c, app.db());
    if (r.binding == 0) {
      uint64_t got = 0;
      std::memcpy(&got, p, size);
      EXPECT_EQ(got, r.expect_var) << r.what;
    } else {
      EXPECT_EQ(q7mb_reg(data), r.expect_regs[0]) << r.what;
      EXPECT_EQ(q7mb_reg(data + 2), r.expect_regs[1]) << r.what;
    }
  }
}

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
  EXPECT_EQ(app.get<int32_t>(st), -1);
  EXPECT_EQ(rq->one_shot, 1);  // the one-shot fired
  EXPECT_EQ(rq->trigger, 1);
  rq->fresh = 0;
  rq->one_shot = 255;  // the exchange finished
  app.lock(v);
  Q7Mb_ExchangeVars(c, app.db());
  EXPECT_EQ(app.get<int16_t>(v), 5);  // locked
  EXPECT_EQ(app.get<int32_t>(st), 0);
  EXPECT_EQ(app.get<uint8_t>(shot), 0);  // reset by the master
}

}  // namespace

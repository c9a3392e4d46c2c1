// The workstation request handler against a small hand-built database.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/q7_cs.h"
#include "comm/q7_req.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_interp.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Db {
 public:
  Db() {
    Q7DbTable d[Q7TB_COUNT] = {};
    auto set = [&](int id, uint16_t element, uint16_t capacity) {
      d[id].element_size = element;
      d[id].capacity = capacity;
      d[id].byte_size = uint32_t(element) * capacity;
    };
    set(Q7TB_STATUS, 248, 1);
    set(Q7TB_ERRORS, 8, 16);
    set(Q7TB_IMMEDIATE, 1, 1024);
    set(Q7TB_KERNEL, 112, 1);
    set(Q7TB_PROGRAMS, 24, 4);
    set(Q7TB_LOCKS, 1, 32);
    set(Q7TB_VAR8, 1, 32);
    set(Q7TB_VAR16, 2, 32);
    set(Q7TB_VAR32, 4, 32);
    set(Q7TB_VAR64, 8, 32);
    set(Q7TB_TIME, 4, 32);
    set(Q7TB_STRINGS, 4, 4);
    set(Q7TB_STRBUF, 1, 64);
    set(Q7TB_STEPS, 12, 4);
    set(Q7TB_TRANS, 4, 4);
    set(Q7TB_MISSING, 16, 16);
    set(Q7TB_CALLSTACK, 4, 16);
    uint32_t size = Q7DB_ComputeSize(d);
    mem.assign(size / 8 + 1, 0);
    db = reinterpret_cast<Q7Database*>(mem.data());
    std::memcpy(db->tables, d, sizeof d);
    Q7DB_LinkTables(db);
    st = Q7DB_GetStatus(db);
    std::strcpy(st->name, "pump_ctrl");
    st->flags = Q7ST_RUNNING;
    st->code_id = 0xC0DE1D00u;
    st->version = 7;
    // STRING 1: capacity 20, "abcdefghij"
    uint32_t rec = db->tables[Q7TB_STRBUF].buffer;
    std::memcpy(Q7DB_GetElement(db, Q7TB_STRINGS, 1), &rec, 4);
    uint8_t* r = Q7DB_TableData(db, Q7TB_STRBUF);
    r[0] = 20;
    r[1] = 10;
    std::memcpy(r + 2, "abcdefghij", 10);
  }
  std::vector<uint64_t> mem;
  Q7Database* db;
  Q7AppStatus* st;
};

// Request body: tag, type, data length, data.
Bytes request(uint8_t type, const Bytes& data, uint8_t tag = 0x5A) {
  Bytes r = {tag, type, uint8_t(data.size() >> 8), uint8_t(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

struct Answer {
  uint8_t tag, status;
  Bytes data;
};

Answer serve(Q7Database* db, const Bytes& req, uint16_t len = 0xFFFF) {
  static uint8_t answer[1031];
  std::memset(answer, 0xEE, sizeof answer);
  uint16_t n = Q7Cs_ServeRequest(db, req.data(), len == 0xFFFF ? uint16_t(req.size()) : len, answer);
  Answer a{answer[0], answer[1], {}};
  EXPECT_GE(n, 4);
  uint16_t m = uint16_t(answer[2] << 8 | answer[3]);
  EXPECT_EQ(n, m + 4);
  a.data.assign(answer + 4, answer + 4 + m);
  return a;
}

Bytes items(std::initializer_list<Bytes> list) {
  Bytes d = {uint8_t(list.size())};
  for (const Bytes& b : list) d.insert(d.end(), b.begin(), b.end());
  return d;
}
Bytes item(uint8_t kind, uint16_t index = 0) { return {kind, uint8_t(index >> 8), uint8_t(index)}; }

TEST(Request, Ping) {
  Db d;
  Q7DB_GetKernel(d.db)->check_value = 0x01020304;
  const Bytes six = {0x23, 0x28, 0, 0, 0, 0};
  Answer a = serve(d.db, request(1, {}));
  EXPECT_EQ(a.tag, 0x5A);
  EXPECT_EQ(a.status, 255);  // no value given: taken as 0
  EXPECT_EQ(a.data, six);
  EXPECT_EQ(serve(d.db, request(1, {1, 2, 3, 4})).status, 0);
  EXPECT_EQ(serve(d.db, request(1, {1, 2, 3, 5})).status, 255);
  EXPECT_EQ(serve(nullptr, request(1, {})).status, 0);
  Q7DB_GetKernel(d.db)->check_value = 0;
  EXPECT_EQ(serve(d.db, request(1, {9, 9, 9, 9})).status, 0);
}

TEST(Request, MalformedRequests) {
  Db d;
  EXPECT_EQ(serve(d.db, request(9, {})).status, 255);  // unknown type
  // A data length beyond what was received.
  Bytes r = request(2, items({item(3)}));
  EXPECT_EQ(serve(d.db, r, uint16_t(r.size() - 1)).status, 255);
  Bytes cut = {0x11, 2};
  EXPECT_EQ(serve(d.db, cut).status, 255);
  EXPECT_EQ(serve(d.db, cut).tag, 0x11);
  // An item count beyond the data.
  Bytes lying = {3, 3, 0, 0};
  EXPECT_EQ(serve(d.db, request(2, lying)).status, 255);
}

TEST(Request, StatusItems) {
  Db d;
  Answer a = serve(d.db, request(2, items({item(1), item(2), item(3), item(4), item(6, 0)})));
  ASSERT_EQ(a.status, 0);
  Bytes expect = {5};
  auto add = [&](Bytes b) { expect.insert(expect.end(), b.begin(), b.end()); };
  add(item(1)); add({9, 'p', 'u', 'm', 'p', '_', 'c', 't', 'r', 'l', 0});
  add(item(2)); add({0, 1});
  add(item(3)); add({'.', 'X', 'T', 'I'});
  add(item(4)); add({0, 0, 0, 7});
  add(item(6, 0)); add({0xC0, 0xDE, 0x1D, 0x00});
  EXPECT_EQ(a.data, expect);

  EXPECT_EQ(serve(d.db, request(2, items({}))).data, Bytes{0});

  // Step mode adds the program where execution stands and the debugger position.
  d.st->flags = Q7ST_STEP;
  d.st->paused_program = 3;
  d.st->debug_pos1 = 0x0102;
  a = serve(d.db, request(2, items({item(2)})));
  EXPECT_EQ(a.data, (Bytes{1, 2, 0, 0, 0, 8, 0, 3, 1, 2}));
}

TEST(Request, WithoutApplication) {
  Answer a = serve(nullptr, request(2, items({item(1), item(2), item(16), item(0, 2)})));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{4, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 2, 4, 0xDE, 0x7F, 0xFF, 0xFF}));
  for (uint8_t kind : {4, 9, 15, 17, 30})
    EXPECT_EQ(serve(nullptr, request(2, items({item(kind, 1)}))).status, 255) << int(kind);
  Bytes mem = {8, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  EXPECT_EQ(serve(nullptr, request(8, mem)).data, Bytes{69});
  EXPECT_EQ(serve(nullptr, request(3, {0, 1})).status, 0);
}

TEST(Request, Variables) {
  Db d;
  uint8_t v8 = 0xAB;
  uint16_t v16 = 0x1234;
  uint32_t v32 = 0xDEADBEEF;
  uint64_t v64 = 0x0102030405060708ull;
  std::memcpy(Q7DB_GetVarPtr(d.db, Q7T_USINT, 2), &v8, 1);
  std::memcpy(Q7DB_GetVarPtr(d.db, Q7T_UINT, 2), &v16, 2);
  std::memcpy(Q7DB_GetVarPtr(d.db, Q7T_UDINT, 2), &v32, 4);
  std::memcpy(Q7DB_GetVarPtr(d.db, Q7T_ULINT, 2), &v64, 8);
  std::memcpy(Q7DB_GetVarPtr(d.db, Q7T_TIME, 2), &v32, 4);
  *Q7DB_GetElement(d.db, Q7TB_LOCKS, 2) = 0x04 | 0x10;  // the 32-bit and TIME variables locked
  Answer a = serve(d.db, request(2, items({item(9, 2), item(10, 2), item(11, 2), item(12, 2),
                                           item(13, 2), item(14, 1)})));
  ASSERT_EQ(a.status, 0);
  Bytes expect = {6};
  auto add = [&](Bytes b) { expect.insert(expect.end(), b.begin(), b.end()); };
  add(item(9, 2)); add({0, 0xAB});
  add(item(10, 2)); add({0, 0x12, 0x34});
  add(item(11, 2)); add({1, 0xDE, 0xAD, 0xBE, 0xEF});
  add(item(12, 2)); add({0, 1, 2, 3, 4, 5, 6, 7, 8});
  add(item(13, 2)); add({1, 0xDE, 0xAD, 0xBE, 0xEF});
  add(item(14, 1)); add({0, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0});
  EXPECT_EQ(a.data, expect);
  // An index outside its table fails the whole read.
  for (Bytes bad : {item(9, 32), item(11, 0xFFFF), item(14, 2), item(15, 9), item(18, 4)})
    EXPECT_EQ(serve(d.db, request(2, items({item(3), bad}))).status, 255);
  // Raw items need a raw segment.
  EXPECT_EQ(serve(d.db, request(2, items({{31, 11, 0, 0, 0, 0}}))).status, 255);
}

TEST(Request, ReadIsWholeOrNothing) {
  Db d;
  // Three 256-byte items fit in the budget of 1022, a fourth does not.
  Answer a = serve(d.db, request(2, items({item(30), item(30), item(30)})));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data.size(), 1u + 3 * 259);
  a = serve(d.db, request(2, items({item(30), item(30), item(30), item(30)})));
  EXPECT_EQ(a.status, 255);
  EXPECT_TRUE(a.data.empty());
  // An identification item needs 280 bytes of budget even for 4 bytes of value.
  EXPECT_EQ(serve(d.db, request(2, items({item(30), item(30), item(30), item(0, 2)}))).status, 255);
  EXPECT_EQ(serve(d.db, request(2, items({item(30), item(30), item(0, 2)}))).status, 0);
}

TEST(Request, ErrorItemsTakeEntriesOnlyFromReadsThatSucceed) {
  Db d;
  Q7DB_PushError(d.db, 30, 2, 0x11223344);
  Q7DB_PushError(d.db, 8, 5, 6);
  Answer a = serve(d.db, request(2, items({item(16), item(30), item(30), item(30), item(30)})));
  EXPECT_EQ(a.status, 255);
  EXPECT_EQ(d.st->error_count, 2);
  a = serve(d.db, request(2, items({item(16), item(16), item(16)})));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{3, 16, 0, 0, 0, 30, 0, 2, 0x11, 0x22, 0x33, 0x44,
                           16, 0, 0, 0, 8, 0, 5, 0, 0, 0, 6,
                           16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.st->error_count, 0);
}

// Items are read in order: an item behind an error item sees the queue without that entry.
// A read that fails as a whole puts every entry it took back in front, in order.
TEST(Request, ErrorItemsTakeTheirEntryWhenReachedAndAFailedReadPutsThemBack) {
  Db d;
  Q7DB_PushError(d.db, 30, 2, 0x11223344);
  Q7DB_PushError(d.db, 8, 5, 6);
  Q7DB_PushError(d.db, 9, 1, 2);
  // Two entries taken, then the budget runs out: all three stay, in their order.
  Answer a = serve(d.db, request(2, items({item(16), item(16), item(30), item(30), item(30),
                                           item(30)})));
  EXPECT_EQ(a.status, 255);
  EXPECT_EQ(d.st->error_count, 3);
  EXPECT_NE(d.st->flags & Q7ST_ERROR, 0);
  // The status flags behind the errors: 0x0010 while one is left, clear once the last went.
  a = serve(d.db, request(2, items({item(16), item(16), item(2)})));
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.data.size(), 1u + 2 * 11 + 5);
  EXPECT_EQ(Bytes(a.data.begin() + 1, a.data.begin() + 12),
            (Bytes{16, 0, 0, 0, 30, 0, 2, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(Bytes(a.data.begin() + 12, a.data.begin() + 23), (Bytes{16, 0, 0, 0, 8, 0, 5, 0, 0, 0, 6}));
  EXPECT_NE(a.data[27] & Q7ST_ERROR, 0);  // low byte of the flags
  a = serve(d.db, request(2, items({item(16), item(2)})));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(Bytes(a.data.begin() + 1, a.data.begin() + 12), (Bytes{16, 0, 0, 0, 9, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(a.data[16] & Q7ST_ERROR, 0);
  EXPECT_EQ(d.st->error_count, 0);
}

TEST(Request, IdentificationItems) {
  Db d;
  Answer a = serve(d.db, request(2, items({item(0, 7)})));
  ASSERT_EQ(a.status, 0);
  std::string product = "Trelvane Runtime for RX-5xx3 - Multithreaded - Single application storing";
  ASSERT_EQ(a.data.size(), 1u + 3 + 1 + product.size() + 1);
  EXPECT_EQ(a.data[4], product.size() + 1);
  EXPECT_EQ(std::string(a.data.begin() + 5, a.data.end() - 1), product);
  EXPECT_EQ(serve(d.db, request(2, items({item(0, 8)}))).data,
            (Bytes{1, 0, 0, 8, 9, 'Q', 'u', 'e', 'n', 'd', 'r', 'a', 'k', 0}));
  // Lock list: count, then index and lock byte of each locked variable, then FF FF.
  d.st->lock_count = 2;
  *Q7DB_GetElement(d.db, Q7TB_LOCKS, 3) = 0x01;
  *Q7DB_GetElement(d.db, Q7TB_LOCKS, 17) = 0x24;
  EXPECT_EQ(serve(d.db, request(2, items({item(0, 10)}))).data,
            (Bytes{1, 0, 0, 10, 12, 0, 0, 0, 2, 0, 3, 1, 0, 17, 0x24, 0xFF, 0xFF}));
  // Unknown items answer no bytes; no block names are listed yet.
  EXPECT_EQ(serve(d.db, request(2, items({item(0, 99), item(0, 5)}))).data,
            (Bytes{2, 0, 0, 99, 0, 0, 0, 5, 0}));
}

TEST(Request, MissingNamesAndDebugger) {
  Db d;
  Q7DB_AddMissingName(d.db, "PID_X");
  Q7DB_AddMissingName(d.db, "MB_READ");
  Answer a = serve(d.db, request(2, items({item(17)})));
  ASSERT_EQ(a.status, 0);
  std::string text = " PID_X,MB_READ";
  Bytes expect = {1, 17, 0, 0, uint8_t(text.size())};
  expect.insert(expect.end(), text.begin(), text.end());
  expect.push_back(0);
  EXPECT_EQ(a.data, expect);

  // Breakpoint slot 1 (index 129) holds a trace point; the call stack has one level.
  uint16_t slot[4] = {4, 0x20, 3, 0};
  std::memcpy(d.st->breakpoints + 8, slot, 8);
  Q7CallFrame f{2, 0x40};
  std::memcpy(Q7DB_GetElement(d.db, Q7TB_CALLSTACK, 0), &f, 4);
  d.db->tables[Q7TB_CALLSTACK].used = 1;
  a = serve(d.db, request(2, items({item(29, 129), item(29, 1), item(29, 2)})));
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{3, 29, 0, 129, 0x80, 4, 0, 0x20, 29, 0, 1, 0, 2, 0, 0x3E,
                           29, 0, 2, 0, 0, 0, 0}));
}

TEST(Request, RecorderItemsTakeTheRecordersSizes) {
  Db d;  // no recorder table: the answers keep their sizes with zero contents
  EXPECT_EQ(serve(d.db, request(2, items({item(26)}))).data.size(), 1u + 3 + 32);
  EXPECT_EQ(serve(d.db, request(2, items({item(27)}))).data.size(), 1u + 3 + 922);
  EXPECT_EQ(serve(d.db, request(2, items({item(30), item(27)}))).status, 255);
  EXPECT_EQ(serve(nullptr, request(2, items({item(26)}))).status, 255);
}

TEST(Request, ImmediateCode) {
  Db d;
  EXPECT_EQ(serve(d.db, request(3, {0x00, 0x05, 0x12, 0x34})).status, 0);
  EXPECT_EQ(serve(d.db, request(3, {0xAB, 0xCD})).status, 0);  // runs as one sequence
  EXPECT_EQ(d.st->immediate_length, 6);
  uint16_t words[4];
  std::memcpy(words, Q7DB_TableData(d.db, Q7TB_IMMEDIATE), 8);
  EXPECT_EQ(words[0], 0x0005);
  EXPECT_EQ(words[1], 0x1234);
  EXPECT_EQ(words[2], 0xABCD);
  EXPECT_EQ(words[3], 68);  // the end word after the last append
  EXPECT_EQ(serve(d.db, request(3, {1, 2, 3})).status, 255);  // not whole words
  // No room: 6 queued + 1018 + 2 > 1024.
  EXPECT_EQ(serve(d.db, request(3, Bytes(1018, 0))).status, 255);
  EXPECT_EQ(d.st->immediate_length, 6);
  EXPECT_EQ(serve(d.db, request(3, Bytes(1016, 0))).status, 0);
}

TEST(Request, MemoryRead) {
  Db d;
  uint32_t v = 0x01020304;
  std::memcpy(Q7DB_GetVarPtr(d.db, Q7T_UDINT, 1), &v, 4);
  auto mem = [&](uint8_t table, uint32_t off, uint16_t len, uint32_t id) {
    return Bytes{table, uint8_t(off >> 24), uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off),
                 uint8_t(len >> 8), uint8_t(len), uint8_t(id >> 24), uint8_t(id >> 16),
                 uint8_t(id >> 8), uint8_t(id)};
  };
  uint32_t id = d.st->code_id;
  Answer a = serve(d.db, request(8, mem(8, 4, 4, id)));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{0, 8, 0, 0, 0, 4, 0, 4, 4, 3, 2, 1}));
  struct Case {
    Bytes req;
    uint8_t code;
  } cases[] = {
      {mem(40, 0, 4, id), 6},
      {mem(253, 0, 4, id), 6},
      {mem(8, 0, 1001, id), 6},
      {mem(8, 0, 4, id + 1), 70},
      {mem(8, 125, 4, id), 6},          // leaves the table
      {mem(8, 0xFFFFFFFF, 2, id), 6},   // offset that would wrap
      {{8, 0, 0}, 6},                   // request cut short
      {mem(254, 0, 4, id), 6},          // no image attached
  };
  for (const Case& c : cases) {
    a = serve(d.db, request(8, c.req));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.data, Bytes{c.code});
  }
  a = serve(d.db, request(8, mem(255, 0, 16, id)));  // the descriptors themselves
  ASSERT_EQ(a.data.size(), 8u + 16);
  EXPECT_EQ(std::memcmp(a.data.data() + 8, d.db, 16), 0);
}

TEST(Request, Subscriptions) {
  Db d;
  Bytes sub = {2, 1, 0, 5, 0, 3, 1, 0, 0,  // BOOL 5, client 3, one ignored word
               2, 0, 6, 0, 0, 0};          // DINT 6, client 0 (not a client)
  Answer a = serve(d.db, request(4, sub));
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{2, 1, 0, 5, 0, 2, 0, 6, 0}));
  EXPECT_EQ(serve(nullptr, request(4, sub)).status, 255);
  EXPECT_EQ(serve(nullptr, request(5, {1, 1, 0, 5, 0, 3})).status, 0);
  EXPECT_EQ(serve(d.db, request(4, {2, 1, 0, 5, 0, 3, 9})).status, 255);  // items cut short
}

// Random bodies (under the sanitizers this shows any read or write out of bounds): the
// answer always states a length that fits the slot's answer buffer.
TEST(Request, RandomRequestsStayInBounds) {
  Db d;
  uint32_t x = 2463534242u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    size_t len = next() % 1024;
    Bytes body(len);
    for (uint8_t& b : body) b = uint8_t(next());
    if (len >= 2) body[1] = uint8_t(1 + next() % 9);  // mostly known types
    if (len >= 4 && next() % 2) {  // mostly a consistent data length
      body[2] = uint8_t((len - 4) >> 8);
      body[3] = uint8_t(len - 4);
    }
    if (len >= 5 && body[1] == 2) body[4] = uint8_t(next() % 8);  // a few items
    static uint8_t answer[1031];
    uint16_t n = Q7Cs_ServeRequest(i % 3 ? d.db : nullptr, body.data(), uint16_t(len), answer);
    ASSERT_GE(n, 4);
    ASSERT_LE(n, sizeof answer);
    d.st->immediate_length = 0;
  }
}

}  // namespace

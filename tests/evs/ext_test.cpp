// External variables in a running kernel against a raw producer that speaks the event
// frames from their layout: connect and retry, the request, first value and conversions, a
// forced variable, status and failure-mask variables, pairs and their time stamps, and
// malformed frames and events.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "comm/q7_ext.h"
#include "core/vm/q7_database.h"
#include "tests/evs/ext_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace exttest;

constexpr uint16_t kAddr = 100;

struct Vars {
  uint16_t st, b, bits, x, y, s, mask, t, d, x2, canary;
};

class ExtTest : public testing::Test {
 protected:
  // One link (or a pair when `pair` is set) to the given ports.
  void Make(uint16_t port, uint16_t flags = 0, uint16_t partner_port = 0, uint16_t partner_flags = 0) {
    ASSERT_NE(port, 0) << "the producer got no port";
    Q7ImageBuilder b;
    b.app("EXT", 1);
    v_.st = b.var_dint("ST", -1).index;
    v_.b = b.var_bool("B", false).index;
    v_.bits = b.var_dint("BITS", 0x40).index;
    v_.x = b.var_dint("X", 0).index;
    v_.y = b.var_real("Y", 0.0f).index;
    v_.s = b.var_string("S", 20, "keep").index;
    v_.mask = b.var_dint("MASK", -1).index;
    v_.t = b.var_udint("T", 0).index;
    v_.d = b.var_udint("D", 0).index;
    v_.x2 = b.var_dint("X2", 0).index;
    v_.canary = b.var_dint("CANARY", 0x5A5A).index;
    Bytes vars;
    int lists = partner_port ? 2 : 1;
    for (int l = 0; l < lists; ++l) {
      VarEntry(vars, Q7T_DINT, 2, v_.st, 0);
      VarEntry(vars, Q7T_BOOL, 2, v_.b, 0);
      VarEntry(vars, Q7T_DINT, 22, v_.bits, 0);
      VarEntry(vars, Q7T_DINT, 1, v_.x, kAddr);
      VarEntry(vars, Q7T_REAL, 1, v_.y, kAddr);
      VarEntry(vars, Q7T_STRING, 1, v_.s, kAddr);
      VarEntry(vars, Q7T_DINT, 3, v_.mask, kAddr);
      VarEntry(vars, Q7T_UDINT, 4, v_.t, kAddr);
      VarEntry(vars, Q7T_UDINT, 5, v_.d, kAddr);
      VarEntry(vars, Q7T_DINT, 1, v_.x2, 200);
    }
    vars.push_back(0);
    Bytes links;
    LinkRecord(links, port, flags, 0, 10);
    if (partner_port) LinkRecord(links, partner_port, partner_flags, 10, 10);
    links.push_back(0);
    links.push_back(0);
    b.ext_links(links, vars);
    c_ = std::make_unique<Consumer>(b);
    ASSERT_EQ(c_->rc(), 0);
  }

  // Cycles until the producer has the link's connection and the link is connected.
  bool Connect(RawProducer& p, uint32_t link = 0) {
    return testwait::until([&] { return p.Accept() && c_->Link(link)->state == Q7EXT_READING; },
                           20s, 1ms, [&] { c_->Cycle(); });
  }
  // Sends a frame and cycles until the link has sent its request after it.
  bool Deliver(RawProducer& p, const Bytes& frame, uint32_t link = 0) {
    size_t before = p.Received().size();
    if (!p.Send(frame)) return false;
    return testwait::until([&] { return p.Received().size() >= before + 14; }, 20s, 1ms,
                           [&] { c_->Cycle(); });
  }
  // The producer drops the connection; once the link has seen it, its retry is made due.
  bool Reconnect(RawProducer& p) {
    p.CloseClient();
    if (!testwait::until([&] { return c_->Link(0)->state == Q7EXT_CLOSED; }, 20s, 1ms,
                         [&] { c_->Cycle(); }))
      return false;
    c_->Cycle();
    c_->Cycle(5001);
    return Connect(p);
  }
  Bytes Greeting() { return EventFrame({EventRecord(8, 0, {8, 6, 6})}); }
  Bytes Value(int32_t v, uint32_t date = 0x07EA030E, uint32_t time = 1000, uint16_t address = kAddr) {
    return EventFrame({EventRecord(4, 255, ValueData(address, Q7T_DINT, Be32(uint32_t(v))), date, time)});
  }

  Vars v_{};
  std::unique_ptr<Consumer> c_;
};

TEST_F(ExtTest, ARefusedProducerShowsStatusTwoAndIsTriedAgainEveryFiveSeconds) {
  RawProducer p(false);  // its port refuses connections until it listens
  ASSERT_NE(p.port(), 0);
  Make(p.port());
  // Whether the refusal comes at once or through the pending connection, the link ends
  // closed with status 2.
  ASSERT_TRUE(testwait::until([&] { return c_->Link(0)->state == Q7EXT_CLOSED; }, 20s, 1ms,
                              [&] { c_->Cycle(); }));
  c_->Cycle();
  EXPECT_EQ(c_->Dint(v_.st), 2);
  EXPECT_EQ(c_->Byte(v_.b), 1);
  EXPECT_EQ(c_->Dint(v_.bits), 0x41);
  EXPECT_EQ(c_->Dint(v_.mask), 1) << "written at every connect and close";
  ASSERT_TRUE(p.Listen());
  uint32_t start = c_->tick();
  while (c_->tick() - start < 4900) {
    c_->Cycle(100);
    ASSERT_FALSE(p.Accept()) << "tried again after " << c_->tick() - start << " ms";
  }
  ASSERT_TRUE(Connect(p));
}

TEST_F(ExtTest, TheGreetingLeadsToTheRequestAndTheFirstValueIsConvertedIntoEveryEntry) {
  RawProducer p;
  Make(p.port());
  ASSERT_TRUE(Connect(p));
  EXPECT_EQ(c_->Dint(v_.st), 4) << "connected, no value yet";
  ASSERT_TRUE(Deliver(p, Greeting()));
  const Bytes request = {'Q', '7', 0, 10, 0x12, 0x45, 0, 0, 0, 0, 0, 0, 4, 0};
  EXPECT_EQ(p.Received(), request);
  EXPECT_EQ(c_->Dint(v_.st), 4) << "the greeting changes nothing";
  EXPECT_EQ(c_->Dint(v_.x), 0);
  ASSERT_TRUE(Deliver(p, Value(1234, 0x07EA030E, 45678)));
  EXPECT_EQ(c_->Dint(v_.x), 1234);
  EXPECT_EQ(c_->Real(v_.y), 1234.0f);
  EXPECT_EQ(c_->Dint(v_.mask), 0);
  EXPECT_EQ(uint32_t(c_->Dint(v_.t)), 45678u);
  EXPECT_EQ(uint32_t(c_->Dint(v_.d)), 0x07EA030Eu);
  EXPECT_EQ(c_->Dint(v_.st), 0);
  EXPECT_EQ(c_->Byte(v_.b), 0);
  EXPECT_EQ(c_->Dint(v_.bits), 0x40);
  EXPECT_EQ(c_->Dint(v_.x2), 0) << "another address";
  // A REAL producer value into the DINT and REAL entries.
  float f = -2.75f;
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  ASSERT_TRUE(Deliver(p, EventFrame({EventRecord(4, 255, ValueData(kAddr, Q7T_REAL, Be32(bits)))})));
  EXPECT_EQ(c_->Dint(v_.x), -2);
  EXPECT_EQ(c_->Real(v_.y), -2.75f);
  // The producer's public variables stop: status 4 until values come again.
  ASSERT_TRUE(Deliver(p, EventFrame({EventRecord(1, 9, {})})));
  EXPECT_EQ(c_->Dint(v_.st), 4);
  EXPECT_EQ(c_->Dint(v_.mask), 1) << "the mask follows the status";
  ASSERT_TRUE(Deliver(p, Value(5)));
  EXPECT_EQ(c_->Dint(v_.st), 0);
  EXPECT_EQ(c_->Dint(v_.mask), 0);
  // A STRING local variable is never converted into.
  uint8_t* s = static_cast<uint8_t*>(Q7DB_GetVarPtr(c_->db(), Q7T_STRING, v_.s));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 2), s[1]), "keep");
}

TEST_F(ExtTest, AForcedVariableKeepsItsValue) {
  RawProducer p;
  Make(p.port());
  ASSERT_TRUE(Connect(p));
  *Q7DB_GetElement(c_->db(), Q7TB_LOCKS, v_.x) |= Q7DB_TypeLockBit(Q7T_DINT);
  ASSERT_TRUE(Deliver(p, Value(77)));
  EXPECT_EQ(c_->Dint(v_.x), 0);
  EXPECT_EQ(c_->Real(v_.y), 77.0f);
}

TEST_F(ExtTest, ShortUnknownAndOversizedEventsWriteNothing) {
  RawProducer p;
  Make(p.port());
  ASSERT_TRUE(Connect(p));
  const std::vector<Bytes> frames = {
      EventFrame({EventRecord(4, 255, {0, kAddr, Q7T_DINT})}),                      // no index
      EventFrame({EventRecord(4, 255, ValueData(kAddr, Q7T_DINT, {1, 2}))}),         // short value
      EventFrame({EventRecord(4, 255, ValueData(kAddr, 99, {1, 2, 3, 4, 5, 6, 7, 8}))}),  // type
      EventFrame({EventRecord(4, 255, ValueData(kAddr, Q7T_DINT, Be32(9)))}, 5),     // count
      Bytes{'Q', '7', 0, 2, 0x12, 1},                                                // no event
      Bytes{'Q', '7', 0, 2, 0x13, 0},                                                // kind
  };
  for (const Bytes& f : frames) ASSERT_TRUE(Deliver(p, f));
  // An event whose length runs past the frame.
  Bytes cut = Value(9);
  cut[6 + 2] = 200;
  ASSERT_TRUE(Deliver(p, cut));
  EXPECT_EQ(c_->Dint(v_.x), 9) << "only the frame whose count was too large had a whole event";
  EXPECT_EQ(c_->Dint(v_.canary), 0x5A5A);
  // A head longer than the buffer, and bytes without the mark, close the link.
  for (const Bytes& bad : {Bytes{'Q', '7', 0x07, 0xD0, 0x12}, Bytes{'X', '7', 0, 4, 1, 2, 3, 4}}) {
    ASSERT_TRUE(p.Send(bad));
    ASSERT_TRUE(testwait::until([&] { return c_->Link(0)->state != Q7EXT_READING; }, 20s, 1ms,
                                [&] { c_->Cycle(); }));
    EXPECT_EQ(c_->Dint(v_.st), 2);
    ASSERT_TRUE(Reconnect(p));
  }
}

TEST_F(ExtTest, RandomBytesFromAProducerNeverWriteOutsideAVariable) {
  RawProducer p;
  Make(p.port());
  std::mt19937 random(99);
  ASSERT_TRUE(Connect(p));
  for (int round = 0; round < 30; ++round) {
    std::vector<Bytes> events;
    for (int e = 0; e < 5; ++e) {
      Bytes data(random() % 12);
      for (auto& x : data) x = uint8_t(random());
      events.push_back(EventRecord(uint8_t(random() % 2 ? 4 : random()), uint8_t(random() % 2 ? 255 : random()), data));
    }
    Bytes frame = EventFrame(events, int(random() % 8));
    if (round % 3 == 0)
      for (size_t i = 4; i < frame.size(); ++i)
        if (random() % 4 == 0) frame[i] = uint8_t(random());
    p.Send(frame);
    for (int i = 0; i < 5; ++i) c_->Cycle();
    ASSERT_TRUE(Reconnect(p));
  }
  EXPECT_EQ(c_->Dint(v_.canary), 0x5A5A);
}

TEST_F(ExtTest, ASilentProducerShowsStatusThreeThenTheLinkConnectsAgain) {
  RawProducer p;
  Make(p.port());
  ASSERT_TRUE(Connect(p));
  ASSERT_TRUE(Deliver(p, Value(3)));
  EXPECT_EQ(c_->Dint(v_.st), 0);
  EXPECT_EQ(c_->Dint(v_.mask), 0);
  c_->Cycle();
  c_->Cycle(5001);
  EXPECT_EQ(c_->Dint(v_.st), 3);
  p.CloseClient();
  ASSERT_TRUE(Connect(p));
  // A producer that vanishes: the link is closed, status 2.
  ASSERT_TRUE(Deliver(p, Value(4)));
  p.CloseClient();
  ASSERT_TRUE(testwait::until([&] { return c_->Dint(v_.st) == 2; }, 20s, 1ms, [&] { c_->Cycle(); }));
}

TEST_F(ExtTest, OfAPairTheNewerValueWinsAndTheStatusShowsBothLinks) {
  RawProducer a, b;
  Make(a.port(), 0x10, b.port(), 0x20);
  ASSERT_TRUE(Connect(a, 0));
  ASSERT_TRUE(Connect(b, 1));
  ASSERT_TRUE(Deliver(a, Value(1, 0x07EA030E, 1000), 0));
  EXPECT_EQ(c_->Dint(v_.x), 1);
  EXPECT_EQ(c_->Dint(v_.st), 0x40) << "first link 0, second connected without values";
  ASSERT_TRUE(Deliver(b, Value(2, 0x07EA030E, 900), 1));
  EXPECT_EQ(c_->Dint(v_.x), 1) << "older than the partner's";
  EXPECT_EQ(c_->Dint(v_.st), 0);
  ASSERT_TRUE(Deliver(b, Value(3, 0x07EA030E, 1100), 1));
  EXPECT_EQ(c_->Dint(v_.x), 3);
  ASSERT_TRUE(Deliver(a, Value(4, 0x07EA030D, 5000), 0));
  EXPECT_EQ(c_->Dint(v_.x), 3) << "an earlier day";
  a.CloseClient();
  ASSERT_TRUE(testwait::until([&] { return c_->Dint(v_.st) == 0x02; }, 20s, 1ms, [&] { c_->Cycle(); }));
  ASSERT_TRUE(Deliver(b, Value(5, 0x07EA030E, 1200), 1));
  EXPECT_EQ(c_->Dint(v_.mask), 1) << "bit 0: the first link is down";
}

TEST_F(ExtTest, WithoutTheStampCheckEveryValueIsTaken) {
  RawProducer a, b;
  Make(a.port(), 0x10 | 0x40, b.port(), 0x20 | 0x40);
  ASSERT_TRUE(Connect(a, 0));
  ASSERT_TRUE(Connect(b, 1));
  ASSERT_TRUE(Deliver(a, Value(1, 0x07EA030E, 1000), 0));
  ASSERT_TRUE(Deliver(b, Value(2, 0x07EA030E, 900), 1));
  EXPECT_EQ(c_->Dint(v_.x), 2);
}

TEST(ExtBuild, RecordsThatLeaveTheImageOrTheListEndTheChain) {
  Q7ImageBuilder b;
  b.app("EXT", 1);
  uint16_t x = b.var_dint("X", 0).index;
  Bytes vars;
  VarEntry(vars, Q7T_DINT, 1, x, 100);
  vars.push_back(0);
  Bytes links;
  LinkRecord(links, 9000, 0, 0, 1);
  LinkRecord(links, 9000, 0, 0, 5);  // entries beyond the list: built without any
  Bytes unterminated;
  LinkRecord(unterminated, 9000, 0, 0, 1);
  unterminated.back() = 'X';  // no NUL inside the record: the chain ends here
  links.insert(links.end(), unterminated.begin(), unterminated.end());
  links.push_back(0);
  links.push_back(0);
  b.ext_links(links, vars);
  Consumer c(b);
  ASSERT_EQ(c.rc(), 0);
  EXPECT_EQ(Q7DB_GetTable(c.db(), Q7TB_EXTLINKS)->used, 2);
  EXPECT_EQ(c.Link(0)->var_count, 1);
  EXPECT_EQ(c.Link(1)->var_count, 0);
}

}  // namespace

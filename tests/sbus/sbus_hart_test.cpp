// The HART pass-through of the HART input module and the HART blocks, against the simulated
// module with scripted field devices on its channels (and a scripted module for answers no
// device gives): an exchange from request to answer, a long address and a long answer in two
// pieces, the states of exchanges that end without an answer, the refusals, a module lost
// during an exchange, answers that cannot be used, and the blocks' array arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fblib/fb_args.h"
#include "fblib/fb_hart.h"
#include "host/pac_sdk.h"
#include "platform/io/sbus/sbus_engine.h"
#include "platform/io/sbus/sbus_hart.h"
#include "sim/sbus_module.h"
#include "tests/sbus/sbus_rig.h"
#include "tests/sbus/sbus_scripted.h"

namespace {

constexpr int kSlot = 3;

// The rig with the HART module in slot 3 (and what else `controller` puts in), and the
// variables of the three blocks.
class Hart {
 public:
  explicit Hart(const std::string& controller = "slot3 = 94Q62\n") : rig(controller) {
    Q7ImageBuilder& b = rig.builder();
    slot_ = b.var_dint("SLOT", kSlot).index;
    channel_ = b.var_dint("CHANNEL").index;
    pre_ = b.var_usint("PRE").index;
    delim_ = b.var_usint("DELIM").index;
    for (int i = 0; i < 5; ++i) addr_[i] = b.var_usint("ADDR" + std::to_string(i)).index;
    cmd_ = b.var_usint("CMD").index;
    for (int i = 0; i < 8; ++i) data_[i] = b.var_usint("DATA" + std::to_string(i)).index;
    count_ = b.var_usint("COUNT").index;
    result_ = b.var_dint("RESULT").index;
  }

  // Starts the application with the module's record (and `more`) and runs until the module
  // is found and read.
  void Start(std::vector<Q7IoRecord> more = {}, bool found = true) {
    more.insert(more.begin(), Q7IoRecord{0x94C62, kSlot, rig.r_index(0), 8});
    rig.start(more);
    rig.cycle(true);
    if (found) rig.run(200);
  }

  Q7Database* db() { return rig.app().db(); }
  uint8_t U8(uint16_t i) { return *fb::p8(db(), i); }
  void SetU8(uint16_t i, uint8_t v) { *fb::p8(db(), i) = v; }

  int Send(int channel, uint8_t preambles, uint8_t delimiter, const std::vector<uint8_t>& address,
           uint8_t command, const std::vector<uint8_t>& data, uint8_t count, uint16_t address_size = 5,
           uint16_t data_size = 8, int slot = kSlot) {
    fb::set_dint(db(), slot_, slot);
    fb::set_dint(db(), channel_, channel);
    SetU8(pre_, preambles);
    SetU8(delim_, delimiter);
    for (int i = 0; i < 5; ++i) SetU8(addr_[i], i < int(address.size()) ? address[size_t(i)] : 0);
    SetU8(cmd_, command);
    for (int i = 0; i < 8; ++i) SetU8(data_[i], i < int(data.size()) ? data[size_t(i)] : 0);
    SetU8(count_, count);
    std::vector<uint16_t> args = {slot_, channel_, pre_, delim_, addr_[0], address_size, cmd_,
                                  data_[0], data_size, count_, result_};
    fb::set_dint(db(), result_, 99);
    fbh::hart_send(Q7FB_RUN, db(), nullptr, nullptr, args.data(), nullptr);
    return fb::get_dint(db(), result_);
  }

  // HART_READ into the same variables; they are set to 0xEE first, so that what it leaves
  // alone shows.
  int Read(uint16_t address_size = 5, uint16_t data_size = 8, int slot = kSlot) {
    for (uint16_t v : {pre_, delim_, cmd_, count_}) SetU8(v, 0xEE);
    for (uint16_t v : addr_) SetU8(v, 0xEE);
    for (uint16_t v : data_) SetU8(v, 0xEE);
    fb::set_dint(db(), slot_, slot);
    std::vector<uint16_t> args = {slot_, pre_, delim_, addr_[0], address_size, cmd_, data_[0],
                                  data_size, count_, result_};
    fbh::hart_read(Q7FB_RUN, db(), nullptr, nullptr, args.data(), nullptr);
    return fb::get_dint(db(), result_);
  }

  int State(int slot = kSlot) {
    fb::set_dint(db(), slot_, slot);
    std::vector<uint16_t> args = {slot_, result_};
    fbh::hart_state(Q7FB_RUN, db(), nullptr, nullptr, args.data(), nullptr);
    return fb::get_dint(db(), result_);
  }

  // The module's own state, which reading it through HART_STATE would change.
  int Held() { return rig.module(kSlot)->data.ai.hart.state; }
  // Cycles until `done` holds, `ms` at most.
  bool Until(const std::function<bool()>& done, uint32_t ms = 2000) {
    for (uint32_t t = 0; t < ms; t += 2) {
      if (done()) return true;
      rig.run(2);
    }
    return done();
  }
  // The exchange has ended, one way or another.
  bool Ended(uint32_t ms = 2000) {
    return Until([&] { return Held() != HART_STATE_QUEUED && Held() != HART_STATE_ACCEPTED &&
                              Held() != HART_STATE_POLLING; }, ms);
  }

  SbusRig rig;
  uint16_t slot_, channel_, pre_, delim_, addr_[5], cmd_, data_[8], count_, result_;
};

std::string Shown(int channel, const std::string& what) {
  return SbusShown(kSlot, "hart" + std::to_string(channel) + "_" + what);
}

// A request with a short address goes out, the states pass 1, 2, 3 to 4 while the analog
// inputs keep being read, and HART_READ hands out the answer once.
TEST(SbusHart, AnExchangeFromRequestToAnswer) {
  Hart h;
  h.Start();
  SbusField(kSlot, "hart2", "answer 0040abcd");
  SbusField(kSlot, "hart2_delay", "30");
  SbusField(kSlot, "ai0", "12");
  ASSERT_EQ(h.Send(2, 5, 0x02, {0x81, 9, 9, 9, 9}, 0x0D, {0xAB, 0xCD}, 2), 1);
  EXPECT_EQ(h.Send(2, 5, 0x02, {0x81}, 0x0D, {}, 0), -5);  // one request at a time
  EXPECT_EQ(h.Read(), -3);
  EXPECT_EQ(h.U8(h.pre_), 0xEE);  // the outputs stay as they were
  EXPECT_EQ(h.U8(h.data_[0]), 0xEE);
  std::set<int> seen;
  ASSERT_TRUE(h.Until([&] {
    seen.insert(h.State());
    return seen.count(HART_STATE_READY) > 0;
  }));
  EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(Shown(2, "preambles"), "5");
  EXPECT_EQ(Shown(2, "delimiter"), "0x02");
  EXPECT_EQ(Shown(2, "address"), "81");  // one address byte for a short address
  EXPECT_EQ(Shown(2, "command"), "0x0D");
  EXPECT_EQ(Shown(2, "data"), "ABCD");
  EXPECT_NEAR(h.rig.r(0), 12.0f, 0.01);

  EXPECT_EQ(h.Read(), 1);
  EXPECT_EQ(h.U8(h.pre_), 5);
  EXPECT_EQ(h.U8(h.delim_), 0x06);
  EXPECT_EQ(h.U8(h.addr_[0]), 0x81);
  EXPECT_EQ(h.U8(h.addr_[1]), 0xEE);  // only the short address is written
  EXPECT_EQ(h.U8(h.cmd_), 0x0D);
  EXPECT_EQ(h.U8(h.count_), 4);
  const uint8_t answer[4] = {0x00, 0x40, 0xAB, 0xCD};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(h.U8(h.data_[i]), answer[i]) << i;
  EXPECT_EQ(h.U8(h.data_[4]), 0xEE);
  EXPECT_EQ(h.State(), 0);
  EXPECT_EQ(h.Read(), -4);  // handed out once
  EXPECT_EQ(h.Send(2, 5, 0x02, {0x81}, 0x00, {}, 0), 1);
}

// A long address travels whole; the request's byte count is the smaller of COUNT and the
// DATA array; an answer of 200 data bytes that arrives in two pieces 60 ms apart is taken
// within one poll, the bus staying on the module meanwhile (another module waits its turn).
TEST(SbusHart, ALongAddressAndALongAnswerInTwoPieces) {
  Hart h("slot3 = 94Q62\nslot1 = 94216\n");
  h.Start({{0x94216, 1, h.rig.b_index(0), 16}});
  SbusField(1, "in", "0x8001");
  std::string data;
  for (int i = 0; i < 200; ++i) data += sim_sbus_hex_text(uint32_t(i), 2);
  SbusField(kSlot, "hart0", "answer " + data);
  SbusField(kSlot, "hart0_delay", "0");
  SbusField(kSlot, "hart0_pieces", "60");
  SbusField(kSlot, "hart0_preambles", "7");
  ASSERT_EQ(h.Send(0, 20, 0x82, {1, 2, 3, 4, 5}, 0x03, {9, 8, 7, 6, 5}, 10, 5, 4), 1);
  ASSERT_TRUE(h.Until([&] { return h.Held() == HART_STATE_READY; }));
  EXPECT_EQ(Shown(0, "address"), "0102030405");
  EXPECT_EQ(Shown(0, "data"), "09080706");  // COUNT 10 of a 4-byte array
  EXPECT_EQ(Shown(0, "preambles"), "20");
  EXPECT_EQ(Shown(0, "polls"), "1");
  ASSERT_EQ(h.Read(5, 8), 1);
  EXPECT_EQ(h.U8(h.pre_), 7);
  EXPECT_EQ(h.U8(h.delim_), 0x86);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.U8(h.addr_[i]), i + 1);
  EXPECT_EQ(h.U8(h.count_), 200);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(h.U8(h.data_[i]), i);
  EXPECT_EQ(h.rig.bits(0, 16), 0x8001u);
  EXPECT_EQ(h.rig.module(1)->status, SBUS_FOUND | SBUS_DATA_VALID);
  // A long address in a one-byte ADDRESS array: its first byte.
  ASSERT_EQ(h.Send(0, 5, 0x82, {7}, 0x03, {}, 0, 1), 1);
  ASSERT_TRUE(h.Until([&] { return h.Held() == HART_STATE_READY; }));
  EXPECT_EQ(Shown(0, "address"), "0700000000");
  EXPECT_EQ(h.Read(1, 8), 1);
  EXPECT_EQ(h.U8(h.addr_[0]), 7);
  EXPECT_EQ(h.U8(h.addr_[1]), 0xEE);
}

// Exchanges that end without an answer: the state says how, once, then reads 0; the
// module's error numbers are kept apart from the states, so an error number that equals one
// neither hands out an answer nor blocks the next request.
TEST(SbusHart, ExchangesThatEndWithoutAnAnswer) {
  struct Case {
    const char* script;
    int state;
  } cases[] = {
      {"refuse", -100}, {"error 12", 12}, {"error 123", 123}, {"error 4", 4},
      {"error 1", 1},   {"error 0", 0},   {"empty", 0},
  };
  Hart h;
  h.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    SbusField(kSlot, "hart1", c.script);
    ASSERT_EQ(h.Send(1, 5, 0x02, {0}, 0x00, {}, 0), 1);
    ASSERT_TRUE(h.Ended());
    EXPECT_EQ(h.Read(), -4);
    EXPECT_EQ(h.State(), c.state);
    EXPECT_EQ(h.State(), 0);
  }
  // No answer at all: polled "not yet" for 5 s, then -1 once.
  SbusField(kSlot, "hart1", "never");
  ASSERT_EQ(h.Send(1, 5, 0x02, {0}, 0x00, {}, 0), 1);
  h.rig.run(4900);
  EXPECT_EQ(h.State(), HART_STATE_POLLING);
  EXPECT_GT(std::stoi(Shown(1, "polls")), 100);
  ASSERT_TRUE(h.Ended(400));
  EXPECT_EQ(h.State(), -1);
  EXPECT_EQ(h.State(), 0);
}

// The answer time-out ends an exchange only when more than 5000 ms have passed since the
// request was sent: a "not yet" exactly 5000 ms after it leaves the exchange open, so the
// answer the next poll brings is taken; one 1 ms later ends it with -1, and the answer is not
// asked for. The tick is held, so each reply is read at the tick the test gives.
TEST(SbusHart, TheAnswerTimeOutEndsAnExchangeOnlyPastIt) {
  struct Case {
    uint32_t not_yet_at;  // ms after the request
    int state;
  } cases[] = {{HART_ANSWER_TIMEOUT_MS, HART_STATE_READY}, {HART_ANSWER_TIMEOUT_MS + 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.not_yet_at);
    Hart h;
    SbusScripted* m = SbusAttachScripted(kSlot, "94Q62", "070A02");
    m->set("#00", ">" + std::string(32, '0'));
    m->set("#00HTA0005020000", ">0000");
    m->set("#00HTR0", ">000");  // no answer yet
    h.Start();
    auto heard = [&](const std::string& line) {
      std::vector<std::string> all = m->heard();
      return std::count(all.begin(), all.end(), line);
    };
    ASSERT_EQ(h.Send(0, 5, 0x02, {0}, 0x00, {}, 0), 1);
    // The request goes out in the cycle that builds it.
    ASSERT_TRUE(h.Until([&] { return heard("#00HTA0005020000") == 1; }));
    const uint32_t sent = h.rig.now();
    // A poll is on the line; its "not yet" is read at the tick the case gives.
    ASSERT_TRUE(h.Until([&] { return heard("#00HTR0") == 1; }));
    ASSERT_LT(h.rig.now(), sent + c.not_yet_at);
    h.rig.advance(sent + c.not_yet_at - h.rig.now());
    h.rig.cycle();
    EXPECT_EQ(h.Held(), c.state == -1 ? -1 : HART_STATE_POLLING);
    m->set("#00HTR0", ">0018FFFFFFFFFF06810D020000");
    h.rig.run(100);
    EXPECT_EQ(h.Held(), c.state);
    EXPECT_EQ(heard("#00HTR0"), c.state == -1 ? 1 : 2);
  }
}

// What HART_SEND, HART_READ and HART_STATE refuse, in the order of their tests.
TEST(SbusHart, RequestsRefusedAndSlotsWithoutTheModule) {
  Hart h("slot3 = 94Q62\nslot1 = 94216\n");
  h.Start({{0x94216, 1, h.rig.b_index(0), 16}}, false);
  EXPECT_EQ(h.Send(0, 5, 0x02, {0}, 0, {}, 0), -6);  // not read yet: its data is not valid
  h.rig.run(200);
  struct Case {
    int slot, channel, preambles, result;
  } cases[] = {
      {kSlot, 0, 4, -3}, {kSlot, 0, 21, -3}, {kSlot, 8, 4, -2}, {kSlot, -1, 5, -2},
      {1, 0, 5, -1},     {5, 0, 5, -1},      {8, 0, 5, -1},     {-1, 9, 0, -1},
      {kSlot, 7, 5, 1},  {kSlot, 0, 5, -5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(h.Send(c.channel, uint8_t(c.preambles), 0x02, {0}, 0, {}, 0, 5, 8, c.slot), c.result)
        << "slot " << c.slot << " channel " << c.channel << " preambles " << c.preambles;
  EXPECT_EQ(h.State(1), HART_STATE_NO_MODULE);  // a digital module
  EXPECT_EQ(h.State(9), HART_STATE_NO_MODULE);
  EXPECT_EQ(h.Read(5, 8, 1), -1);
}

// A module that stops answering during an exchange is offline: -102 once, and no request is
// taken while it is lost.
TEST(SbusHart, AModuleLostDuringAnExchangeIsOffline) {
  Hart h;
  h.Start();
  SbusField(kSlot, "hart0", "never");
  ASSERT_EQ(h.Send(0, 5, 0x02, {0}, 0x00, {}, 0), 1);
  h.rig.run(100);
  SbusField(kSlot, "fault", "silent");
  ASSERT_TRUE(h.Ended());
  EXPECT_EQ(h.rig.module(kSlot)->status, 0);
  EXPECT_EQ(h.State(), HART_STATE_OFFLINE);
  EXPECT_EQ(h.State(), 0);
  EXPECT_EQ(h.Send(0, 5, 0x02, {0}, 0x00, {}, 0), -6);
}

// Poll replies a device does not give, from a scripted module: an answer whose length field
// is past the reply buffer or not the reply's, text that is not whole bytes or too short for
// a frame ends the exchange with -1 (and no more polls); an answer that fits is decoded; an
// error reply without a number is a bad reply, and the poll is tried again.
TEST(SbusHart, AnswersThatCannotBeUsed) {
  struct Case {
    const char* reply;
    bool cr;
    int state;
  } cases[] = {
      {">FFFFFFFFFFFFFFFFFFFFFFFF06810D02", false, -1},  // L + 4 past the buffer, still arriving
      {">FFFFFFFFFFFFFFFFFFFFFFFF06810D02", true, -1},   // the same, whole: not its length
      {">0020FFFFFFFFFF06810D020000", true, -1},          // L says more than came
      {">0017FFFFFFFFFF06810D02000", true, -1},           // not whole bytes
      {">0008FF0681", true, -1},                          // no command and byte count
      {">0018FFFFFFFFFF06810D020000", true, HART_STATE_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Hart h;
    SbusScripted* m = SbusAttachScripted(kSlot, "94Q62", "070A02");
    m->set("#00", ">" + std::string(32, '0'));
    m->set("#00HTA0005020000", ">0000");
    m->set("#00HTR0", c.reply, c.cr);
    h.Start();
    ASSERT_EQ(h.Send(0, 5, 0x02, {0}, 0x00, {}, 0), 1);
    ASSERT_TRUE(h.Ended());
    auto polls = [&] {
      std::vector<std::string> heard = m->heard();
      return std::count(heard.begin(), heard.end(), "#00HTR0");
    };
    const auto seen = polls();
    EXPECT_EQ(seen, 1);
    h.rig.run(100);
    EXPECT_EQ(polls(), seen);  // the program went back to its analog reads
    if (c.state == HART_STATE_READY) {
      EXPECT_EQ(h.Read(), 1);
      EXPECT_EQ(h.U8(h.pre_), 5);
      EXPECT_EQ(h.U8(h.addr_[0]), 0x81);
      EXPECT_EQ(h.U8(h.cmd_), 0x0D);
      EXPECT_EQ(h.U8(h.count_), 2);
    } else {
      EXPECT_EQ(h.State(), c.state);
    }
  }
  Hart h;
  SbusScripted* m = SbusAttachScripted(kSlot, "94Q62", "070A02");
  m->set("#00", ">" + std::string(32, '0'));
  m->set("#00HTA0005020000", ">0000");
  m->set("#00HTR0", "?00ERxx");
  h.Start();
  ASSERT_EQ(h.Send(0, 5, 0x02, {0}, 0x00, {}, 0), 1);
  h.rig.run(100);
  EXPECT_EQ(h.Held(), HART_STATE_POLLING);
  std::vector<std::string> heard = m->heard();
  EXPECT_GT(std::count(heard.begin(), heard.end(), "#00HTR0"), 3);
}

// A module takes longer to accept a HART request than to answer its other commands: an
// acceptance 55 ms after the request still counts (it is no time-out, and the request is not
// sent again), and the commands after it have their 40 ms again.
TEST(SbusHart, ARequestIsGivenLongerToBeAccepted) {
  Hart h;
  SbusScripted* m = SbusAttachScripted(kSlot, "94Q62", "070A02");
  m->set("#00", ">" + std::string(32, '0'));
  m->set("#00HTA0005020000", ">0000", true, 55);
  m->set("#00HTR0", "?00");  // nothing to answer
  h.Start();
  ASSERT_EQ(h.Send(0, 5, 0x02, {0}, 0x00, {}, 0), 1);
  ASSERT_TRUE(h.Ended());
  std::vector<std::string> heard = m->heard();
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "#00HTA0005020000"), 1);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "#00HTR0"), 1);
  EXPECT_EQ(h.rig.module(kSlot)->timeouts, 0);
  EXPECT_EQ(h.State(), 0);
  EXPECT_EQ(sbus_reply_timeout(), SBUS_DEFAULT_TIMEOUT_MS);
}

// The blocks' arrays must lie in the application's variables: HART_SEND with one that does
// not sends nothing (-4); HART_READ with one leaves the answer for a call that has them
// (-2). Arrays of size 0 carry no bytes.
TEST(SbusHart, TheBlocksArrayArguments) {
  Hart h;
  h.Start();
  EXPECT_EQ(h.Send(0, 5, 0x02, {1}, 0x00, {}, 0, 0xFFFF), -4);
  EXPECT_EQ(h.Send(0, 5, 0x02, {1}, 0x00, {1, 2}, 2, 5, 0xFFFF), -4);
  EXPECT_EQ(h.Held(), HART_STATE_IDLE);
  ASSERT_EQ(h.Send(0, 5, 0x02, {1}, 0x00, {1, 2}, 2, 0, 0), 1);
  ASSERT_TRUE(h.Until([&] { return h.Held() == HART_STATE_READY; }));
  EXPECT_EQ(Shown(0, "address"), "00");
  EXPECT_EQ(Shown(0, "data"), "");
  EXPECT_EQ(h.Read(5, 0xFFFF), -2);
  EXPECT_EQ(h.U8(h.count_), 0xEE);
  EXPECT_EQ(h.Read(0, 0), 1);
  EXPECT_EQ(h.U8(h.count_), 2);
  EXPECT_EQ(h.U8(h.data_[0]), 0xEE);
}

}  // namespace

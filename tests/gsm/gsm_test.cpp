// The SMS blocks and the modem driver against the simulated modem; its messages are coded
// by python-gammu, independently of the driver's codec.
#include <algorithm>

#include "host/ce_base.h"
#include "platform/com_port.h"
#include "tests/gsm/gsm_rig.h"

namespace {

using namespace std::chrono_literals;
using GsmBlocks = GsmRig;

size_t Count(const std::vector<std::string>& v, const std::string& s) {
  return size_t(std::count(v.begin(), v.end(), s));
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A field "key=value" of an event line.
std::string Field(const std::string& event, const std::string& key) {
  size_t at = event.find(" " + key + "=");
  if (at == std::string::npos) return "?";
  at += key.size() + 2;
  return event.substr(at, event.find(' ', at) - at);
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<std::string> kInit = {
    "AT",        "AT&F",      "ATE0",      "AT+CPIN?",
    "AT+CLIP=1", "AT+CMEE=1", "AT+CMGF=0", "AT+CPMS=\"SM\",\"SM\",\"SM\"",
    "AT+CNMI=2,1"};

TEST_F(GsmBlocks, OpensInitialisesAReadySimAndCloses) {
  // A port that cannot be opened, or is not a port of the blocks.
  for (int32_t port : {6, 0, 38}) {
    SetD(port_, port);
    SetB(en_, true);
    Cycle();
    EXPECT_EQ(Status(), -5) << port;
    EXPECT_FALSE(B(ready_));
  }
  SetD(port_, kPort);
  modem_.say("csq 17");
  ASSERT_TRUE(Open("4711"));  // the SIM is ready: no PIN goes out
  EXPECT_EQ(Status(), 0);
  ASSERT_TRUE(RunUntil([&] { return Signal() == 17; }));
  std::vector<std::string> commands = modem_.commands();
  ASSERT_GE(commands.size(), kInit.size() + 1);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + long(kInit.size())),
            kInit);
  EXPECT_EQ(commands[kInit.size()], "AT+CSQ");  // the first signal reading at once
  EXPECT_EQ(com_port_is_open(kPort), 1);

  ASSERT_TRUE(Close());
  EXPECT_EQ(Status(), 0);
  EXPECT_FALSE(B(ready_));
  EXPECT_EQ(Signal(), 0);
}

TEST_F(GsmBlocks, InitialisationStatusesAndStartingOver) {
  struct Case {
    const char* fault;
    int16_t status;
  };
  const Case cases[] = {
      {"fail AT silent", -1},  {"fail AT+CPIN? error", -2}, {"sim puk", -2},
      {"fail AT+CMGF cme", -4}, {"fail AT+CNMI error", -4},
  };
  for (const Case& c : cases) {
    modem_.say("clear");
    modem_.say("sim ready");
    modem_.say(c.fault);
    size_t before = Count(modem_.commands(), "AT");
    const uint32_t start = GetTickCount();
    SetB(en_, true);
    ASSERT_TRUE(RunUntil([&] { return Status() == c.status; })) << c.fault;
    if (c.status == -1) {
      // Three tries of "AT", 500 ms each.
      EXPECT_GE(GetTickCount() - start, 1500u);
      EXPECT_LT(GetTickCount() - start, 1500u + 5 * kCycleMs);
      EXPECT_GE(Count(modem_.commands(), "AT"), before + 3);
    }
    EXPECT_FALSE(B(ready_));
    // The next call starts again with "AT".
    ASSERT_TRUE(RunUntil([&] { return Count(modem_.commands(), "AT") >= before + 4; }))
        << c.fault;
    ASSERT_TRUE(Close());
  }
  // Without faults the same modem becomes ready.
  modem_.say("clear");
  modem_.say("sim ready");
  ASSERT_TRUE(Open());
  EXPECT_EQ(Status(), 0);
}

TEST_F(GsmBlocks, PinSentOnceAndNeverLogged) {
  modem_.say("sim pin 4711");
  testing::internal::CaptureStderr();
  // Not a PIN: nothing is sent.
  SetStr(pin_, "12x4");
  SetB(en_, true);
  ASSERT_TRUE(RunUntil([&] { return Status() == -3; }));
  EXPECT_EQ(Count(modem_.commands(), "AT+CPIN=<pin>"), 0u);

  // A wrong PIN goes once; later rounds ask the SIM again but do not repeat it, not even
  // after the driver was closed and opened again.
  SetStr(pin_, "1234");
  ASSERT_TRUE(RunUntilEvent("pin wrong"));
  size_t asked = Count(modem_.commands(), "AT+CPIN?");
  ASSERT_TRUE(RunUntil([&] { return Count(modem_.commands(), "AT+CPIN?") >= asked + 2; }));
  EXPECT_EQ(Status(), -3);
  ASSERT_TRUE(Close());
  SetB(en_, true);
  ASSERT_TRUE(RunUntil([&] { return Count(modem_.commands(), "AT+CPIN?") >= asked + 4; }));
  EXPECT_EQ(modem_.events("pin wrong").size(), 1u);
  EXPECT_EQ(Count(modem_.commands(), "AT+CPIN=<pin>"), 1u);

  // A changed PIN is sent, and the initialisation goes on with "AT+CLIP=1".
  SetStr(pin_, "4711");
  ASSERT_TRUE(RunUntil([&] { return B(ready_); }));
  EXPECT_EQ(modem_.events("pin right").size(), 1u);
  std::vector<std::string> commands = modem_.commands();
  auto entered = std::find(commands.rbegin(), commands.rend(), "AT+CPIN=<pin>");
  ASSERT_NE(entered, commands.rend());
  EXPECT_EQ(*(entered - 1), "AT+CLIP=1");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("4711"), std::string::npos) << log;
  EXPECT_EQ(log.find("1234"), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "refused the PIN"), 1u) << log;
}

TEST_F(GsmBlocks, SignalEveryFiveSecondsAndANewInitialisationAfterATimeout) {
  modem_.say("csq 17");
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil([&] { return Signal() == 17; }));
  modem_.say("csq 23");
  size_t readings = Count(modem_.commands(), "AT+CSQ");
  RunUntil([] { return false; }, 300ms);
  EXPECT_EQ(Count(modem_.commands(), "AT+CSQ"), readings);
  AdvanceTick(5001);
  ASSERT_TRUE(RunUntil([&] { return Signal() == 23; }));

  // No answer to the reading: not ready, status -1, and the initialisation starts over.
  modem_.say("fail AT+CSQ silent 1");
  size_t at = Count(modem_.commands(), "AT");
  AdvanceTick(5001);
  ASSERT_TRUE(RunUntil([&] { return !B(ready_) && Status() == -1; }));
  EXPECT_EQ(Signal(), 0);
  // STATUS shows the driver's status before the call's step: 0 from the call after.
  ASSERT_TRUE(RunUntil([&] { return B(ready_) && Status() == 0; }));
  EXPECT_GT(Count(modem_.commands(), "AT"), at);
}

TEST_F(GsmBlocks, SendsWhatTheIndependentCodecReads) {
  struct Case {
    std::string number, text;
    int32_t codepage;
    std::string coding, utf8;
  };
  const std::string a69 = std::string(69, 'a');
  const Case cases[] = {
      // Latin-1 text through the 7-bit alphabet, escaped characters included; what the
      // alphabet lacks goes as '?'.
      {"+4912345", "Gr\xFC\xDF" "e [x] {y} \\ ~ | \xE7" "a", 0, "Default_No_Compression",
       "Grüße [x] {y} \\ ~ | ?a"},
      // A code page: UCS-2.
      {"+4917112345", "Gr\xFC\xDF" "e \x80", 1252, "Unicode_No_Compression", "Grüße €"},
      {"+4917112345", "你好 Grüße", 65001, "Unicode_No_Compression", "你好 Grüße"},
      {"+4917112345", "\xC4\xE3\xBA\xC3", 936, "Unicode_No_Compression", "你好"},
      // The longest texts, and what a longer one keeps.
      {"+4917112345", std::string(170, 'a'), 0, "Default_No_Compression", std::string(160, 'a')},
      {"+4917112345", std::string(100, '['), 0, "Default_No_Compression", std::string(80, '[')},
      {"+4917112345", Repeat("é", 75), 65001, "Unicode_No_Compression", Repeat("é", 70)},
      {"+4917112345", a69 + "\xF0\x9F\x98\x80", 65001, "Unicode_No_Compression", a69},
      // Twenty digits.
      {"+12345678901234567890", "x", 0, "Default_No_Compression", "x"},
  };
  ASSERT_TRUE(Open());
  // The layout of the simplest message, as the modem received it.
  ASSERT_EQ(SendAndWait(0, "4912345", "hello"), 4);
  std::string sent = modem_.events("sent ").back();
  EXPECT_EQ(Field(sent, "pdu"), "0011000791942143F50000B005E8329BFD06");
  EXPECT_EQ(Field(sent, "number"), "+4912345");
  EXPECT_EQ(Field(sent, "validity"), "10D");
  for (const Case& c : cases) {
    size_t before = modem_.events("sent ").size();
    ASSERT_EQ(SendAndWait(0, c.number, c.text, c.codepage), 4) << c.utf8 << modem_.transcript();
    ASSERT_EQ(modem_.events("sent ").size(), before + 1);
    sent = modem_.events("sent ").back();
    EXPECT_EQ(Field(sent, "number"), c.number) << c.utf8;
    EXPECT_EQ(Field(sent, "coding"), c.coding) << c.utf8;
    EXPECT_EQ(Field(sent, "text"), Hex(c.utf8)) << c.utf8;
  }
  EXPECT_TRUE(modem_.events("badpdu").empty());
}

TEST_F(GsmBlocks, SecondSenderWaitsAndALeavingSenderFreesTheModem) {
  ASSERT_TRUE(Open());
  SetStr(number_[0], "+491");
  SetStr(text_[0], "one");
  SetStr(number_[1], "+492");
  SetStr(text_[1], "two");
  Cycle();
  SetB(send_[0], true);
  SetB(send_[1], true);
  bool second_waited = false;
  ASSERT_TRUE(RunUntil([&] {
    if (SendStatus(0) == 3 && SendStatus(1) == 2) second_waited = true;
    return SendStatus(0) == 4;
  }));
  EXPECT_TRUE(second_waited);
  ASSERT_TRUE(RunUntil([&] { return SendStatus(1) == 4; }));
  std::vector<std::string> sent = modem_.events("sent ");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Field(sent[0], "text"), Hex("one"));
  EXPECT_EQ(Field(sent[1], "text"), Hex("two"));

  // A sender that goes in the middle of its send (an on-line change removed it) leaves the
  // modem to the others; a new instance gets a number of its own.
  SetB(send_[0], false);
  SetB(send_[1], false);
  Cycle();
  SetB(send_[0], true);
  ASSERT_TRUE(RunUntilEvent("cmd AT+CMGS=", 3));
  Call("GSM_SEND_SMS", {}, send_data_[0], Q7FB_INSTANCE_EXIT);
  Call("GSM_SEND_SMS", {}, send_data_[0], Q7FB_INSTANCE_INIT);
  SetB(send_[0], false);
  EXPECT_EQ(SendAndWait(1, "+493", "three"), 4);
  EXPECT_EQ(Field(modem_.events("sent ").back(), "text"), Hex("three"));
}

TEST_F(GsmBlocks, RefusedNumbersAndFailedSends) {
  // Refused at the edge, with or without a driver: not a number, and a code page this
  // system cannot convert.
  for (const char* number : {"", "+", "12a45", "++4912", "+49 171", "123456789012345678901"}) {
    Send(0, number, "x");
    Cycle();
    EXPECT_EQ(SendStatus(0), -6) << number;
  }
  Send(0, "+4912345", "x", 12345);
  Cycle();
  EXPECT_EQ(SendStatus(0), -7);
  Send(0, "+4912345", "x");
  Cycle();
  EXPECT_EQ(SendStatus(0), -5);  // no driver

  ASSERT_TRUE(Open());
  // No prompt: three tries, then the send failed; a refused PDU fails it at once.
  modem_.say("fail AT+CMGS silent");
  EXPECT_EQ(SendAndWait(0, "+4912345", "x"), -7);
  EXPECT_EQ(modem_.events("cmd AT+CMGS=").size(), 3u);
  modem_.say("clear");
  modem_.say("fail PDU cms 1");
  EXPECT_EQ(SendAndWait(0, "+4912345", "x"), -7);
  EXPECT_EQ(SendAndWait(0, "+4912345", "again"), 4);
  EXPECT_EQ(Field(modem_.events("sent ").back(), "text"), Hex("again"));

  // A driver that lost its modem: the driver's status.
  modem_.say("fail AT silent");
  AdvanceTick(5001);
  ASSERT_TRUE(RunUntil([&] { return !B(ready_); }));
  EXPECT_EQ(SendAndWait(0, "+4912345", "x"), -1);
}

TEST_F(GsmBlocks, ReadsWhatTheIndependentCodecWrote) {
  struct Case {
    std::string coding, utf8;
    int32_t codepage;
    std::string text;
  };
  const Case cases[] = {
      // 7-bit text as Latin-1 without a code page ('?' for what Latin-1 lacks), in the code
      // page with one.
      {"7bit", "hello [x] {y} äöü €", 0, "hello [x] {y} \xE4\xF6\xFC ?"},
      {"7bit", "Grüße €", 1252, "Gr\xFC\xDF" "e \x80"},
      {"7bit", "Grüße", 65001, "Grüße"},
      // UCS-2 text in the code page (none: the controller's, 1252).
      {"ucs2", "Grüße 你好", 65001, "Grüße 你好"},
      {"ucs2", "你好", 936, "\xC4\xE3\xBA\xC3"},
      {"ucs2", "Grüße", 0, "Gr\xFC\xDF" "e"},
      // 8-bit data has no text.
      {"8bit", "\x01\x02\x03", 0, ""},
      // The longest messages.
      {"7bit", std::string(160, 'z'), 0, std::string(160, 'z')},
      {"ucs2", Repeat("你", 70), 65001, Repeat("你", 70)},
  };
  SetB(read_en_, true);
  ASSERT_TRUE(Open());
  int index = 0;
  for (const Case& c : cases) {
    SetD(read_codepage_, c.codepage);
    modem_.say("deliver " + c.coding + " +4917112345 " + Hex(c.utf8));
    ++index;
    size_t before = received_.size();
    ASSERT_TRUE(RunUntil([&] { return received_.size() == before + 1; })) << c.utf8;
    EXPECT_EQ(received_.back().first, "4917112345");
    EXPECT_EQ(Hex(received_.back().second), Hex(c.text)) << c.utf8;
    Cycle();
    EXPECT_FALSE(B(new_));  // a pulse of one cycle
  }
  // Each was read from where its notice said (the first free place: the one before it was
  // deleted there) and deleted.
  EXPECT_EQ(modem_.events("stored 1").size(), size_t(index));
  std::vector<std::string> commands = modem_.commands();
  EXPECT_EQ(Count(commands, "AT+CMGR=1"), size_t(index));
  EXPECT_EQ(Count(commands, "AT+CMGD=1"), size_t(index));
  EXPECT_EQ(modem_.events("deleted 1").size(), size_t(index));
}

TEST_F(GsmBlocks, NoticesInsideAnswers) {
  modem_.say("csq 17");
  SetB(read_en_, true);
  ASSERT_TRUE(Open());
  ASSERT_TRUE(RunUntil([&] { return Signal() == 17; }));
  // A notice inside the answer of the next signal reading.
  modem_.say("csq 12");
  modem_.say("deliver 7bit +4917112345 " + Hex("first") + " mid");
  ASSERT_TRUE(modem_.wait("stored 1"));
  RunUntil([] { return false; }, 200ms);
  EXPECT_TRUE(received_.empty());
  AdvanceTick(5001);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(Signal(), 12);
  EXPECT_EQ(received_[0].second, "first");
  // A notice between the "+CMGR:" line and the PDU of the answer to the read of another
  // message: that message is read whole at the first try, and the notice is kept.
  SetB(read_en_, false);
  modem_.say("deliver 7bit +4917112345 " + Hex("second"));
  ASSERT_TRUE(modem_.wait("stored 1", 2));
  RunUntil([] { return false; }, 200ms);  // its notice heard
  modem_.say("deliver 7bit +4917112345 " + Hex("third") + " mid");
  ASSERT_TRUE(modem_.wait("stored 2"));
  SetB(read_en_, true);  // the next command reads "second"; its answer brings the notice
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 3; })) << modem_.transcript();
  EXPECT_EQ(received_[1].second, "second");
  EXPECT_EQ(received_[2].second, "third");
  const std::vector<std::string> commands = modem_.commands();
  EXPECT_EQ(Count(commands, "AT+CMGR=1"), 2u);  // "first" and "second", once each
  EXPECT_EQ(Count(commands, "AT+CMGR=2"), 1u);
}

TEST_F(GsmBlocks, RingHoldsEightAndANinthNoticeReplacesTheOldest) {
  ASSERT_TRUE(Open());
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 10; ++i) {
    modem_.say("deliver 7bit +4917112345 " + Hex("m" + std::to_string(i)));
    ASSERT_TRUE(modem_.wait("stored " + std::to_string(i)));
    RunUntil([] { return false; }, 100ms);
  }
  RunUntil([] { return false; }, 1500ms);  // the last notices heard
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(log, "made way"), 1u) << log;

  SetB(read_en_, true);
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 8; }, 90s));
  RunUntil([] { return false; }, 2500ms);
  ASSERT_EQ(received_.size(), 8u);  // never more than 8 waiting
  for (int i = 0; i < 8; ++i) EXPECT_EQ(received_[size_t(i)].second, "m" + std::to_string(i + 3));
  // The two oldest stay on the SIM.
  std::vector<std::string> deleted = modem_.events("deleted ");
  EXPECT_EQ(Count(deleted, "deleted 1") + Count(deleted, "deleted 2"), 0u);
  EXPECT_EQ(deleted.size(), 8u);
}

TEST_F(GsmBlocks, AFailedReadOrDeleteKeepsTheMessage) {
  SetB(read_en_, true);
  ASSERT_TRUE(Open());
  modem_.say("fail AT+CMGR cms 1");
  modem_.say("fail AT+CMGD error 1");
  modem_.say("deliver 7bit +4917112345 " + Hex("kept"));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0].second, "kept");
  std::vector<std::string> commands = modem_.commands();
  EXPECT_EQ(Count(commands, "AT+CMGR=1"), 3u);
  EXPECT_EQ(Count(commands, "AT+CMGD=1"), 2u);
  EXPECT_EQ(modem_.events("deleted ").size(), 1u);
}

TEST_F(GsmBlocks, PdusWhoseLengthsExceedTheirDataAreRefused) {
  SetB(read_en_, true);
  ASSERT_TRUE(Open());
  testing::internal::CaptureStderr();
  const std::string head = "00" "04" "0A91" "9471113254" "0000" "42506070809000";
  modem_.say("store " + head + "14" "E8329BFD06");  // 20 septets in 5 bytes
  modem_.say("store " + head + "05" "E8329BFD06 40");  // the modem says 40 bytes
  modem_.say("deliver 7bit +4917112345 " + Hex("after"));
  ASSERT_TRUE(RunUntil([&] { return received_.size() == 1; }, 90s));
  EXPECT_EQ(received_[0].second, "after");
  std::vector<std::string> commands = modem_.commands();
  EXPECT_EQ(Count(commands, "AT+CMGR=1"), 3u);
  EXPECT_EQ(Count(commands, "AT+CMGR=2"), 3u);
  EXPECT_EQ(Count(commands, "AT+CMGD=1") + Count(commands, "AT+CMGD=2"), 0u);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(log, "could not be read"), 2u) << log;
}

// Replies that trickle in take real time: the host clock runs.
class GsmRealTime : public GsmRig {
 protected:
  GsmRealTime() { real_time_ = true; }
};

TEST_F(GsmRealTime, SlowAndSplitLines) {
  // Bytes 3 ms apart, and every reply in two halves 30 ms apart (a prompt's first half is a
  // bare line end): quieter than each command's silence, so the replies stay whole.
  modem_.say("mode slow 3");
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Close());
  modem_.say("mode split 30");
  ASSERT_TRUE(Open());
  EXPECT_EQ(SendAndWait(0, "+4912345", "split"), 4);
  EXPECT_EQ(Field(modem_.events("sent ").back(), "text"), Hex("split"));
}

}  // namespace

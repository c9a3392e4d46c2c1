// Seeds of the block library's line targets, as scripts (fuzz/q7_fuzz_net.h): the modem's
// answers the SMS blocks get in tests/gsm/ (the simulated modem's replies, in the order the
// driver asks, and the PDUs the codec tests decode), and the file server's side of the
// transfers of tests/sendfile/ (the right answers, and the ways the test server misbehaves).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/q7_fuzz_net.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::ScriptWriter;

bool g_ok = true;

void Save(const std::string& dir, const std::string& name, const ScriptWriter& w) {
  g_ok = q7fuzz::SaveSeed(dir, name, w.bytes()) && g_ok;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// ---- the GSM target (fuzz/q7_gsm_fuzz.cpp) ------------------------------------------------

// Its canned answers, by number.
enum Answer : uint8_t {
  kOk = 0,
  kPinReady = 1,
  kPinAsked = 2,
  kPinPuk = 3,
  kSignal = 4,
  kPrompt = 5,
  kSent = 6,
  kError = 7,
  kCmeError = 8,
  kCmsError = 9,
};

void GsmCycle(ScriptWriter& w) { w.byte(10); }
void GsmTime(ScriptWriter& w, uint16_t ms) { w.byte(4).word(ms); }
// One AT step: the answer waits while the command goes out, a cycle reads it, and a
// silence later the driver judges it.
void GsmAnswer(ScriptWriter& w, uint8_t answer, uint16_t silence = 200) {
  w.byte(0).byte(answer);
  GsmCycle(w);
  GsmTime(w, silence);
}
void GsmRaw(ScriptWriter& w, const std::string& bytes) {
  w.byte(1).piece(Text(bytes));
  GsmCycle(w);
  GsmTime(w, 200);
}
void GsmEnable(ScriptWriter& w, bool on) { w.byte(5).byte(on ? 1 : 0); }
void GsmPin(ScriptWriter& w, const std::string& pin) { w.byte(6).piece(Text(pin)); }
// The initialisation up to the SIM check, with this answer to AT+CPIN?.
void GsmStart(ScriptWriter& w, uint8_t sim) {
  w.dword(0x20000000);
  GsmEnable(w, true);
  for (int k = 0; k < 3; ++k) GsmAnswer(w, kOk);  // AT, AT&F, ATE0
  GsmAnswer(w, sim);
}
// The rest of it after the SIM (and its PIN), then the first signal reading.
void GsmReady(ScriptWriter& w) {
  for (int k = 0; k < 5; ++k) GsmAnswer(w, kOk);  // CLIP, CMEE, CMGF, CPMS, CNMI
  GsmTime(w, 1100);  // the first listening, then the first signal reading
  GsmCycle(w);
  GsmAnswer(w, kSignal);
  GsmCycle(w);
}
void GsmOpen(ScriptWriter& w) {
  GsmStart(w, kPinReady);
  GsmReady(w);
}
void GsmSend(ScriptWriter& w, int k, const std::string& number, const std::string& text,
             uint8_t codepage = 0) {
  GsmAnswer(w, kSignal);  // a signal reading that may be due, else heard while listening
  GsmTime(w, 1100);
  w.byte(7).byte(uint8_t(k | 2 | codepage << 2)).piece(Text(number)).piece(Text(text));
  GsmTime(w, 1100);  // past the listening
  GsmAnswer(w, kOk);       // AT+CMGF=0
  GsmCycle(w);             // the PDU is made
  GsmAnswer(w, kPrompt, 600);
  GsmCycle(w);             // its hexadecimal digits
  GsmAnswer(w, kSent, 50);
}
void GsmRead(ScriptWriter& w, const std::string& pdu_hex, uint8_t flags = 1 | 4,
             uint16_t stated = 0) {
  GsmAnswer(w, kSignal);
  GsmTime(w, 1100);
  w.byte(8).byte(1);
  w.byte(2).byte(1);  // +CMTI: "SM",1
  GsmTime(w, 1100);
  w.byte(3).byte(flags);
  if (!(flags & 1)) w.word(stated);
  w.piece(FromHex(pdu_hex));
  GsmCycle(w);
  GsmTime(w, 600);
  GsmAnswer(w, kOk);  // AT+CMGD
  GsmCycle(w);
}

// Service centre +49171000, from +4917112345, a time stamp; then the user data.
const std::string kHead = "0591947101F0" "04" "0A91" "9471113254" "0000" "42506070809000";

void GsmSeeds(const std::string& dir) {
  {
    ScriptWriter w;
    GsmOpen(w);
    GsmTime(w, 5100);
    GsmRaw(w, "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
    Save(dir, "open_ready_signal", w);
  }
  {
    ScriptWriter w;
    GsmStart(w, kPinAsked);
    GsmPin(w, "4711");
    GsmAnswer(w, kOk);
    GsmReady(w);
    Save(dir, "open_with_pin", w);
  }
  {
    ScriptWriter w;
    GsmStart(w, kPinAsked);
    GsmPin(w, "1234");
    GsmAnswer(w, kCmeError);
    GsmCycle(w);
    GsmPin(w, "12a4");
    GsmCycle(w);
    Save(dir, "pin_refused", w);
  }
  {
    ScriptWriter w;
    GsmStart(w, kPinPuk);
    GsmEnable(w, false);
    GsmCycle(w);
    Save(dir, "sim_locked", w);
  }
  {
    ScriptWriter w;
    w.dword(0xFFFFFF00);  // the tick wraps during the start
    GsmEnable(w, true);
    for (int k = 0; k < 4; ++k) GsmTime(w, 600);
    GsmAnswer(w, kError);
    Save(dir, "no_answer", w);
  }
  {
    ScriptWriter w;
    GsmOpen(w);
    GsmSend(w, 0, "+4912345", "hello");
    GsmSend(w, 1, "4917112345", "Gr\xFC\xDF" "e [x] {y} \xE4\xF6\xFC");
    Save(dir, "send_7bit", w);
  }
  {
    ScriptWriter w;
    GsmOpen(w);
    GsmSend(w, 0, "+8613800000000", "\xE4\xBD\xA0\xE5\xA5\xBD", 2);  // UTF-8
    GsmSend(w, 1, "+4912345", std::string(200, 'x'));
    Save(dir, "send_ucs2_long", w);
  }
  {
    ScriptWriter w;
    GsmOpen(w);
    w.byte(7).byte(2).piece(Text("+49 171")).piece(Text("x"));  // not a number
    GsmCycle(w);
    GsmSend(w, 0, "+4912345", "refused");
    GsmAnswer(w, kCmsError);
    Save(dir, "send_refused", w);
  }
  {
    ScriptWriter w;
    GsmOpen(w);
    GsmRead(w, kHead + "05" "E8329BFD06");  // "hello"
    GsmRead(w, "00" "44" "0191F1" "0008" "42506070809000" "08" "050003010201" "4F60", 1 | 2 | 4);
    Save(dir, "read_messages", w);
  }
  {
    ScriptWriter w;
    GsmOpen(w);
    GsmRead(w, kHead + "14" "E8329BFD06");       // 20 septets in 5 bytes
    GsmRead(w, kHead + "05" "E8329BFD06", 4, 40);  // the modem says 40 bytes
    GsmRaw(w, "\r\n+CMGR: 0,,23\r\n" "0591947101F0\r\n\r\nOK\r\n");
    Save(dir, "read_refused", w);
  }
  {
    ScriptWriter w;
    GsmOpen(w);
    for (int i = 0; i < 10; ++i) w.byte(2).byte(uint8_t(i + 1));  // more than the ring holds
    GsmRaw(w, "\r\n+CMTI: \"SM\",12\r\n\r\n+CMTI: \"SM\",999\r\n+CMTI: \"SM\"\r\n");
    Save(dir, "notices", w);
  }
  {
    ScriptWriter w;
    const std::string cases[] = {
        kHead + "05" "E8329BFD06",
        "0791947101",
        "0591947101F0" "01" "0A91",
        "00" "04" "1091" "11111111111111111111" "0000" "42506070809000" "00",
        "00" "04" "0191F1" "0000" "42506070809000" "A1" + std::string(282, '0'),
        "00" "04" "0191F1" "0008" "42506070809000" "03" "004100",
        "00" "44" "0191F1" "0008" "42506070809000" "04" "0500030102",
        "00" "44" "0191F1" "0000" "42506070809000" "0B" "050003010201" "A7543C05",
        "00" "04" "0191F1" "0004" "42506070809000" "02" "0102",
        "00040291F10000" "42506070809000" "04" "9BA0E801",
    };
    w.dword(0);
    for (const std::string& c : cases) w.byte(9).piece(FromHex(c));
    Save(dir, "pdus", w);
  }
}

// ---- the file-sending target (fuzz/q7_sendfile_fuzz.cpp) ---------------------------------

// The file's size and first byte, the password.
ScriptWriter SendfileJob(uint16_t size, const std::string& password = "secret") {
  ScriptWriter w;
  w.word(size).byte(0x5A).piece(Text(password));
  return w;
}
void SfChallenge(ScriptWriter& w) {
  w.byte(0);
  for (uint8_t b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}) w.byte(b);
}
void SfTake(ScriptWriter& w, int n = 1) {
  for (int k = 0; k < n; ++k) w.byte(1);
}
void SfLoginOk(ScriptWriter& w) { w.byte(2).byte(1); }
void SfHeaderAnswer(ScriptWriter& w, uint16_t flip = 0) { w.byte(3).word(flip); }
void SfEndAnswer(ScriptWriter& w, uint16_t flip = 0) { w.byte(4).word(flip); }
void SfTime(ScriptWriter& w, uint16_t ms) { w.byte(6).word(ms); }
// Challenge, login and its answer, header and its answer.
void SfUpToData(ScriptWriter& w) {
  SfChallenge(w);
  SfTake(w);
  SfLoginOk(w);
  SfTake(w);
  SfHeaderAnswer(w);
}

void SendfileSeeds(const std::string& dir) {
  struct Whole {
    const char* name;
    uint16_t size;
    int blocks;
  };
  for (const Whole& c : {Whole{"sent_1", 1, 1}, Whole{"sent_498", 498, 1},
                         Whole{"sent_499", 499, 2}, Whole{"sent_2000", 2000, 5}}) {
    ScriptWriter w = SendfileJob(c.size);
    SfUpToData(w);
    SfTake(w, c.blocks);
    SfEndAnswer(w);
    Save(dir, c.name, w);
  }
  {
    ScriptWriter w = SendfileJob(10);
    SfChallenge(w);
    SfTake(w);
    w.byte(2).byte(0).byte('N').byte('O');
    Save(dir, "login_refused", w);
  }
  {
    ScriptWriter w = SendfileJob(10);
    SfChallenge(w);
    SfTake(w);
    SfLoginOk(w);
    SfTake(w);
    SfHeaderAnswer(w, 0x0001);
    Save(dir, "header_answer_wrong", w);
  }
  {
    ScriptWriter w = SendfileJob(996);
    SfUpToData(w);
    SfTake(w, 2);
    SfEndAnswer(w, 0x8000);
    Save(dir, "end_answer_wrong", w);
  }
  {
    ScriptWriter w = SendfileJob(2000);
    SfUpToData(w);
    SfTake(w, 2);
    w.byte(7);
    Save(dir, "dropped_after_two_blocks", w);
  }
  {
    ScriptWriter w = SendfileJob(10);
    SfTime(w, 20001);  // accepted, and no challenge ever comes
    SfTime(w, 1000);
    Save(dir, "silent", w);
  }
  {
    ScriptWriter w = SendfileJob(10);
    SfChallenge(w);
    SfTake(w);
    SfTime(w, 21000);  // the login is never answered
    Save(dir, "silent_at_login", w);
  }
  {
    ScriptWriter w = SendfileJob(996);
    SfUpToData(w);
    SfTake(w, 2);
    SfTime(w, 21000);  // no end answer
    Save(dir, "silent_at_end", w);
  }
  {
    ScriptWriter w = SendfileJob(2000);
    SfUpToData(w);
    SfTake(w);
    w.byte(8);  // SEND_FILE_ABORT
    SfTake(w);
    Save(dir, "aborted", w);
  }
  {
    ScriptWriter w = SendfileJob(0);
    SfChallenge(w);
    SfTake(w);
    SfLoginOk(w);
    SfTake(w);
    Save(dir, "empty_source", w);
  }
  {
    ScriptWriter w = SendfileJob(20);
    w.byte(5).piece({0x11, 0x22, 0x33});  // the challenge in two pieces
    w.byte(5).piece({0x44, 0x55, 0x66, 0x77, 0x88});
    SfTake(w);
    w.byte(5).piece(Text("O"));
    w.byte(5).piece(Text("K"));
    SfTake(w);
    SfHeaderAnswer(w);
    w.byte(9);  // SEND_FILE_TO while running: refused
    SfTake(w);
    SfEndAnswer(w);
    w.byte(9);  // after the end: a new transfer
    SfUpToData(w);
    SfTake(w);
    SfEndAnswer(w);
    Save(dir, "pieces_and_again", w);
  }
  {
    ScriptWriter w = SendfileJob(10, "sec ret");  // refused by SEND_FILE_TO
    Save(dir, "password_refused", w);
  }
  {
    ScriptWriter w = SendfileJob(600, std::string(32, 'p'));
    SfUpToData(w);
    SfTake(w, 2);
    SfEndAnswer(w);
    Save(dir, "password_of_32", w);
  }
}

}  // namespace

// Writes <folder>/gsm and <folder>/sendfile.
bool Q7Fuzz_FblibSeeds(const std::string& dir) {
  GsmSeeds(dir + "/gsm");
  SendfileSeeds(dir + "/sendfile");
  return g_ok;
}

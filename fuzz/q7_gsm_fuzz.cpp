// The GSM modem driver and the SMS blocks: GSM_OPEN, two GSM_SEND_SMS and a GSM_READ_SMS are
// called cycle by cycle as an application calls them, against a modem played from the input
// on the port GSM_OPEN opens (a device inside the driver, as the modem tests attach theirs).
// What the modem says comes whenever the input says it, whatever the driver asked: the
// answers of every AT step, notices inside them, message lines of any length. The host tick
// is held and moves on 10 ms a cycle, or as far as the input says, so the driver's time-outs
// and silences pass without waiting. The SMS decoder also gets PDUs of its own. After every
// cycle the driver's ring and reply are within bounds and the outputs among their values.
//
// The input (see Script): the start tick (dword), then steps, each an operation byte and its
// own bytes, followed by one cycle:
//   0 a canned answer (a byte picks it: OK, the SIM's states, the signal, the prompt, the
//   sent message's reference, errors)   1 a piece as it stands   2 a new-message notice for
//   the SIM index of a byte   3 a "+CMGR:" answer: a flags byte (1: the stated length is
//   the PDU's, else a word gives it; 2: a notice between the line and the PDU; 4: "OK"
//   behind it), a piece of PDU in hexadecimal   4 time passes: a word of ms   5 EN: a byte's
//   bit 0   6 the PIN: a piece   7 a send: a byte (bit 0 the sender, bit 1 a rising edge,
//   bits 2-4 the code page), a piece of number and a piece of text   8 the reader: a byte
//   (bit 0 EN, bits 1-3 the code page)   9 a PDU decoded on its own: a piece   10 a cycle
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_database.h"
#include "core/vm/q7_db_hooks.h"
#include "fblib/fb_args.h"
#include "fblib/gsm_modem.h"
#include "fblib/gsm_pdu.h"
#include "fuzz/q7_fuzz_blocks.h"
#include "fuzz/q7_fuzz_common.h"
#include "fuzz/q7_fuzz_net.h"
#include "host/ce_base.h"
#include "host/ce_serial.h"
#include "host/codepage.h"
#include "shell/main/start_routes.h"
#include "tests/builder/q7_image_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using q7fuzz::Script;

constexpr int kPort = 5;
constexpr uint32_t kCycleMs = 10;
// What the modem holds for the driver at most: more is lost, as on a line nobody reads.
constexpr size_t kHeld = 8192;

// The modem's end of the line: what the driver sends is dropped (the transmit thread writes
// it); what the input says waits until the driver reads it.
class PlayedModem : public HostSerialDevice {
 public:
  void write(const uint8_t*, uint32_t, uint32_t) override {}
  uint32_t read(uint8_t* buffer, uint32_t n, uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    uint32_t k = n < held_.size() ? n : uint32_t(held_.size());
    held_.copy(reinterpret_cast<char*>(buffer), k);
    held_.erase(0, k);
    return k;
  }
  uint32_t waiting(uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    return uint32_t(held_.size());
  }
  void purge(bool rx, bool) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (rx) held_.clear();
  }
  void say(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.append(bytes, 0, held_.size() < kHeld ? kHeld - held_.size() : 0);
  }
  void clear() { purge(true, false); }

 private:
  std::mutex lock_;
  std::string held_;
};

const char* const kAnswers[] = {
    "\r\nOK\r\n",
    "\r\n+CPIN: READY\r\n\r\nOK\r\n",
    "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n",
    "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n",
    "\r\n+CSQ: 17,99\r\n\r\nOK\r\n",
    "\r\n> ",
    "\r\n+CMGS: 1\r\n\r\nOK\r\n",
    "\r\nERROR\r\n",
    "\r\n+CME ERROR: 16\r\n",
    "\r\n+CMS ERROR: 500\r\n",
};
constexpr unsigned kAnswerCount = sizeof kAnswers / sizeof kAnswers[0];

// Code pages an application may name: none, Windows Latin-1, UTF-8, a double-byte one,
// Cyrillic, one this system does not know.
const int32_t kCodePages[] = {0, 1252, CE_CP_UTF8, 936, 1251, 28591, 12345, -1};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string HexOf(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

std::string Notice(unsigned index) { return "\r\n+CMTI: \"SM\"," + std::to_string(index) + "\r\n"; }

// The application's variables and the blocks' instance data.
struct App {
  Q7Var en, port, pin, ready, signal, status;
  Q7Var send[2], number[2], text[2], codepage[2], send_status[2];
  Q7Var read_en, read_codepage, fresh, from, message;
  Bytes image;
};

App MakeApp() {
  App a;
  Q7ImageBuilder b;
  b.app("GSMFZ", 1);
  a.en = b.var_bool("EN");
  a.port = b.var_dint("PORT", kPort);
  a.pin = b.var_string("PIN", 16);
  a.ready = b.var_bool("READY");
  a.signal = b.var_usint("SIGNAL");
  a.status = b.var_int("STATUS");
  for (int k = 0; k < 2; ++k) {
    const std::string n = std::to_string(k);
    a.send[k] = b.var_bool("SEND" + n);
    a.number[k] = b.var_string("NUMBER" + n, 32);
    a.text[k] = b.var_string("TEXT" + n, 255);
    a.codepage[k] = b.var_dint("CODEPAGE" + n);
    a.send_status[k] = b.var_int("SEND_STATUS" + n);
  }
  a.read_en = b.var_bool("READ_EN");
  a.read_codepage = b.var_dint("READ_CODEPAGE");
  a.fresh = b.var_bool("NEW");
  a.from = b.var_string("FROM", 20);
  a.message = b.var_string("MESSAGE", 255);
  b.program("MAIN", {68});  // OP_RET
  a.image = b.build();
  return a;
}

struct Blocks {
  Q7FbHandler open = q7fuzz::MakerBlock("GSM_OPEN");
  Q7FbHandler send = q7fuzz::MakerBlock("GSM_SEND_SMS");
  Q7FbHandler read = q7fuzz::MakerBlock("GSM_READ_SMS");
  bool ok() const { return open && send && read; }
};

uint32_t Call(Q7FbHandler h, Q7Database* db, void* instance, int command,
              std::vector<uint16_t> args = {}) {
  args.resize(8, 0);
  return h(command, db, nullptr, instance, args.data(), nullptr);
}

int16_t Int(Q7Database* db, uint16_t i) {
  int16_t v = 0;
  if (const uint8_t* p = fb::p16(db, i)) std::memcpy(&v, p, 2);
  return v;
}

// What must hold after every cycle, whatever the modem said: the driver's ring and reply
// within their bounds, and the blocks' outputs among the values they may show.
void Check(Q7Database* db, const App& app) {
  if (const GsmContext* c = gsm_context(gsm_get_open())) {
    if (c->count > GSM_RING_SIZE || c->read_pos >= GSM_RING_SIZE) std::abort();
    if (c->received >= GSM_REPLY_SIZE || c->reply[c->received] != 0) std::abort();
    if (c->signal > 99 || c->status < -4 || c->status > 0) std::abort();
  }
  const int16_t status = Int(db, app.status);
  if (status < -5 || status > 0) std::abort();
  for (int k = 0; k < 2; ++k) {
    const int16_t sent = Int(db, app.send_status[k]);
    if (sent < -7 || sent > 4) std::abort();
  }
}

void SetStr(Q7Database* db, uint16_t i, const Bytes& v) {
  fb::set_chars(fb::string(db, i), reinterpret_cast<const char*>(v.data()), uint32_t(v.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PlayedModem modem;
  static const Blocks blocks;
  static const App app = [] {
    shell_install_route("database services");
    host_hold_tick(true);
    ce_serial_map_port(kPort, nullptr);
    ce_serial_attach_device(kPort, &modem);
    return MakeApp();
  }();
  if (!blocks.ok()) std::abort();
  Q7CodeImage im{app.image.data(), uint32_t(app.image.size())};
  Q7FuzzDb fdb;
  if (!Q7Fuzz_Build(&im, &fdb) || fdb.rc != 0) std::abort();
  Q7Database* db = fdb.db;

  alignas(8) uint8_t open_data[8] = {};
  alignas(8) uint8_t send_data[2][200] = {};
  alignas(8) uint8_t read_data[204] = {};
  Call(blocks.open, db, open_data, Q7FB_INSTANCE_INIT);
  for (auto& d : send_data) Call(blocks.send, db, d, Q7FB_INSTANCE_INIT);
  Call(blocks.read, db, read_data, Q7FB_INSTANCE_INIT);

  Script s(data, size);
  uint32_t now = s.dword();
  host_set_tick(now);
  modem.clear();
  auto cycle = [&] {
    Call(blocks.open, db, open_data, Q7FB_RUN,
         {app.en, app.port, app.pin, app.ready, app.signal, app.status});
    for (int k = 0; k < 2; ++k)
      Call(blocks.send, db, send_data[k], Q7FB_RUN,
           {app.send[k], app.number[k], app.text[k], app.codepage[k], app.send_status[k]});
    Call(blocks.read, db, read_data, Q7FB_RUN,
         {app.read_en, app.read_codepage, app.fresh, app.from, app.message});
    Check(db, app);
    now += kCycleMs;
    host_set_tick(now);
  };
  for (int step = 0; step < 512 && s.more(); ++step) {
    switch (s.pick(11)) {
      case 0:
        modem.say(kAnswers[s.pick(kAnswerCount)]);
        break;
      case 1:
        modem.say(Str(s.piece(1100)));
        break;
      case 2:
        modem.say(Notice(s.byte()));
        break;
      case 3: {
        const uint8_t flags = s.byte();
        const uint16_t stated = (flags & 1) ? 0 : s.word();
        const Bytes pdu = s.piece(700);
        const unsigned length =
            (flags & 1) ? (pdu.empty() ? 0u : unsigned(pdu.size()) - 1u - pdu[0]) : stated;
        std::string answer = "\r\n+CMGR: 0,," + std::to_string(length % 10000) + "\r\n";
        if (flags & 2) answer += "+CMTI: \"SM\",3\r\n";
        answer += HexOf(pdu) + "\r\n";
        if (flags & 4) answer += "\r\nOK\r\n";
        modem.say(answer);
        break;
      }
      case 4:
        now += s.word();
        host_set_tick(now);
        break;
      case 5:
        fb::set_bool(db, app.en, s.byte() & 1);
        break;
      case 6:
        SetStr(db, app.pin, s.piece(24));
        break;
      case 7: {
        const uint8_t how = s.byte();
        const int k = how & 1;
        SetStr(db, app.number[k], s.piece(40));
        SetStr(db, app.text[k], s.piece(300));
        fb::set_dint(db, app.codepage[k], kCodePages[(how >> 2) & 7]);
        if (how & 2) {
          fb::set_bool(db, app.send[k], false);
          cycle();
        }
        fb::set_bool(db, app.send[k], true);
        break;
      }
      case 8: {
        const uint8_t how = s.byte();
        fb::set_bool(db, app.read_en, how & 1);
        fb::set_dint(db, app.read_codepage, kCodePages[(how >> 1) & 7]);
        break;
      }
      case 9: {
        const Bytes pdu = s.piece(400);
        GsmDeliver m;
        if (gsm_decode_deliver(pdu.data(), int(pdu.size()), &m) == 0) {
          if (m.length > GSM_MAX_SEPTETS) std::abort();
          uint8_t latin[GSM_MAX_SEPTETS];
          gsm_wide_to_latin1(m.text, m.length, latin, int(sizeof latin));
          char out[4 * GSM_MAX_SEPTETS];
          ce_wide_to_codepage(CE_CP_UTF8, m.text, m.length, out, sizeof out);
        }
        break;
      }
      default:
        break;
    }
    cycle();
  }
  // The application's stop: every instance's exit, which closes the driver.
  Call(blocks.read, db, read_data, Q7FB_INSTANCE_EXIT);
  for (auto& d : send_data) Call(blocks.send, db, d, Q7FB_INSTANCE_EXIT);
  Call(blocks.open, db, open_data, Q7FB_INSTANCE_EXIT);
  modem.clear();
  Q7Fuzz_Stop(&fdb);
  Q7DB_ReleaseImage(&im);
  return 0;
}

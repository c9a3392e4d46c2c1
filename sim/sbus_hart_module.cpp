// The simulated HART input module "94Q62" of the slot serial bus and the HART field devices
// on its channels, written from the module's side. Its eight analog inputs read as those of
// the other input modules (slotN.aiK in mA, 4..20, encoded as the module does: (mA - 4) x
// 32767 / 16); its type code is 0x07.
//
// HART: "#AAHTA" + channel, preambles, delimiter, address (one byte, five with bit 7 of the
// delimiter), command (two hexadecimal digits each) and the request's data as hexadecimal
// pairs hands a request to the device on the channel: ">" + channel + command when the
// device takes it, "?AA" when it refuses. "#AAHTR" + channel polls for the answer: ">000"
// while it is not there yet, "?AAER" + the error number (at least two digits), "?AA" when
// there is nothing to answer, or ">" + L (four hexadecimal digits) + the answer's text + CR,
// L being the text's length + 2. The text: "FF" per preamble, the delimiter (the request's
// with bit 2 set), the request's address, the command, the byte count, then the status and
// data bytes. field_out.txt shows per channel the last request its device took
// (slotN.hartK_preambles, _delimiter, _address, _command, _data) and the count of requests
// and polls (_requests, _polls).
//
// Each device is scripted per channel K in field_in.txt:
//   slotN.hartK = answer [HEX]   answers with these status and data bytes (default: 0000)
//   slotN.hartK = refuse         the module refuses the request
//   slotN.hartK = error N        polls answered with error number N (0..999)
//   slotN.hartK = empty          polls answered "?AA"
//   slotN.hartK = never          polls answered "not yet" for ever
//   slotN.hartK_delay = MS       the answer is there MS ms after the request (default 20)
//   slotN.hartK_pieces = MS      the answer leaves in two pieces, the second MS ms later
//   slotN.hartK_preambles = N    preambles of its answer (default 5)
#include <cstdio>
#include <vector>

#include "host/host_text.h"
#include "sim/sbus_analog.h"

namespace {

constexpr SimSbusInProduct kHart{"94Q62", 8, 0, 0, 0x07, {1, {0x07}, {0x07}}, 0xFE};
constexpr size_t kLineMax = 640;

enum class Script { Answer, Refuse, Error, Empty, Never };

struct Device {
  Script script = Script::Answer;
  std::vector<uint8_t> answer = {0x00, 0x00};  // status and data
  uint32_t error = 0;
  uint32_t delay_ms = 20;
  uint32_t pieces_ms = 0;
  uint32_t preambles = 5;
  // The last request it took.
  bool asked = false;
  uint32_t asked_at = 0;
  uint32_t requests = 0, polls = 0;
  uint8_t head[8] = {};  // preambles, delimiter, address (5), command
  std::vector<uint8_t> data;
};

std::string hex_of(const uint8_t* p, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += sim_sbus_hex_text(p[i], 2);
  return text;
}

bool hex_bytes(const std::string& text, size_t at, std::vector<uint8_t>* out) {
  if (at > text.size() || (text.size() - at) % 2) return false;
  out->clear();
  for (size_t i = at; i < text.size(); i += 2) {
    uint32_t v;
    if (!sim_sbus_hex(text, i, 2, &v)) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

class HartModule : public SimSbusInput {
 public:
  explicit HartModule(int slot) : SimSbusInput(kHart, slot) {}

 protected:
  size_t line_max() const override { return kLineMax; }

  bool command(char prefix, const std::string& body, std::string* reply) override {
    if (prefix == '#' && body.compare(0, 3, "HTA") == 0) return request(body.substr(3), reply);
    if (prefix == '#' && body.compare(0, 3, "HTR") == 0) return poll(body.substr(3), reply);
    return SimSbusInput::command(prefix, body, reply);
  }

  bool request(const std::string& text, std::string* reply) {
    uint32_t ch, pre, delim, v;
    if (!sim_sbus_hex(text, 0, 2, &ch) || ch > 7 || !sim_sbus_hex(text, 2, 2, &pre) ||
        !sim_sbus_hex(text, 4, 2, &delim))
      return false;
    const size_t address_bytes = delim & 0x80 ? 5 : 1;
    Device& d = dev_[ch];
    uint8_t head[8] = {uint8_t(pre), uint8_t(delim)};
    for (size_t i = 0; i < address_bytes; ++i) {
      if (!sim_sbus_hex(text, 6 + 2 * i, 2, &v)) return false;
      head[2 + i] = uint8_t(v);
    }
    const size_t command_at = 6 + 2 * address_bytes;
    std::vector<uint8_t> data;
    if (!sim_sbus_hex(text, command_at, 2, &v) || !hex_bytes(text, command_at + 2, &data)) return false;
    head[7] = uint8_t(v);
    if (d.script == Script::Refuse) {
      *reply = "?" + address();
      return true;
    }
    std::copy(head, head + 8, d.head);
    d.data = data;
    d.asked = true;
    d.asked_at = now_;
    ++d.requests;
    shown_changed();
    *reply = ">" + sim_sbus_hex_text(ch, 2) + sim_sbus_hex_text(head[7], 2);
    return true;
  }

  bool poll(const std::string& text, std::string* reply) {
    uint32_t ch;
    if (text.size() != 1 || !sim_sbus_hex(text, 0, 1, &ch) || ch > 7) return false;
    Device& d = dev_[ch];
    ++d.polls;
    shown_changed();
    if (!d.asked || d.script == Script::Empty) {
      *reply = "?" + address();
      return true;
    }
    if (d.script == Script::Error) {
      char number[8];
      snprintf(number, sizeof number, "%02u", unsigned(d.error));
      *reply = "?" + address() + "ER" + number;
      return true;
    }
    if (d.script == Script::Never || now_ - d.asked_at < d.delay_ms) {
      *reply = ">000";
      return true;
    }
    const uint8_t delim = uint8_t(d.head[1] | 0x04);
    std::string answer;
    for (uint32_t i = 0; i < d.preambles; ++i) answer += "FF";
    answer += sim_sbus_hex_text(delim, 2) + hex_of(d.head + 2, delim & 0x80 ? 5 : 1);
    answer += sim_sbus_hex_text(d.head[7], 2) + sim_sbus_hex_text(uint32_t(d.answer.size()), 2);
    answer += hex_of(d.answer.data(), d.answer.size());
    *reply = ">" + sim_sbus_hex_text(uint32_t(answer.size() + 2), 4) + answer;
    if (d.pieces_ms) {
      piece_at_ = reply->size() / 2;
      piece_ms_ = d.pieces_ms;
    }
    return true;
  }

  bool family_key(const std::string& key, const std::string& value, std::string* why) override {
    int ch = -1;
    uint64_t v = 0;
    const size_t bar = key.find('_');
    const std::string stem = key.substr(0, bar);
    if (!host_text::numbered_key(stem, "hart", 7, &ch)) return SimSbusInput::family_key(key, value, why);
    Device& d = dev_[ch];
    const std::string what = bar == std::string::npos ? "" : key.substr(bar + 1);
    if (what == "delay" || what == "pieces") {
      if (!host_text::parse_uint(value, 60000, &v)) return *why = key + " takes milliseconds", false;
      (what == "delay" ? d.delay_ms : d.pieces_ms) = uint32_t(v);
      return true;
    }
    if (what == "preambles") {
      if (!host_text::parse_uint(value, 20, &v)) return *why = key + " is 0..20", false;
      d.preambles = uint32_t(v);
      return true;
    }
    if (!what.empty()) return false;
    const std::string word = value.substr(0, value.find(' '));
    const std::string arg = host_text::trim(value.substr(word.size()));
    std::vector<uint8_t> bytes;
    if (word == "answer" && (arg.empty() || hex_bytes(arg, 0, &bytes)) && bytes.size() <= 255) {
      d.script = Script::Answer;
      d.answer = arg.empty() ? std::vector<uint8_t>{0x00, 0x00} : bytes;
    } else if (word == "error" && host_text::parse_uint(arg, 999, &v)) {
      d.script = Script::Error;
      d.error = uint32_t(v);
    } else if ((word == "refuse" || word == "empty" || word == "never") && arg.empty()) {
      d.script = word == "refuse" ? Script::Refuse : word == "empty" ? Script::Empty : Script::Never;
    } else {
      return *why = "a HART device is answer [HEX], refuse, error N, empty or never", false;
    }
    return true;
  }

  void family_out(const std::string& prefix, std::string* text) override {
    SimSbusInput::family_out(prefix, text);
    for (int ch = 0; ch < 8; ++ch) {
      const Device& d = dev_[ch];
      if (!d.requests) continue;
      const std::string p = prefix + "hart" + std::to_string(ch) + "_";
      const int address_bytes = d.head[1] & 0x80 ? 5 : 1;
      *text += p + "requests = " + std::to_string(d.requests) + "\n";
      *text += p + "polls = " + std::to_string(d.polls) + "\n";
      *text += p + "preambles = " + std::to_string(d.head[0]) + "\n";
      *text += p + "delimiter = 0x" + sim_sbus_hex_text(d.head[1], 2) + "\n";
      *text += p + "address = " + hex_of(d.head + 2, size_t(address_bytes)) + "\n";
      *text += p + "command = 0x" + sim_sbus_hex_text(d.head[7], 2) + "\n";
      *text += p + "data = " + hex_of(d.data.data(), d.data.size()) + "\n";
    }
  }

  // A module that loses its power forgets what its devices were asked.
  void outputs_off() override {
    SimSbusInput::outputs_off();
    for (Device& d : dev_) d.asked = false;
  }

 private:
  Device dev_[8];
};

}  // namespace

std::unique_ptr<SimSlotModel> sim_make_sbus_hart(const std::string& product, int, int slot) {
  if (host_text::lower(product) != "94q62") return nullptr;
  return std::make_unique<HartModule>(slot);
}

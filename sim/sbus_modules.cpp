// The common part of the simulated slot serial-bus modules: command lines, addressing, the
// configuration triple, faults and the board state file.
#include <cstdio>

#include "host/host_text.h"
#include "sim/sbus_module.h"

namespace {

constexpr uint32_t kAnswerMs = 1;         // a module starts its reply this long after the CR
constexpr uint32_t kResetSilentMs = 1000;  // a module that resets is silent while it boots
constexpr const char* kStateTag = "sbus";

bool parse_ms(const std::string& text, uint32_t* out) {
  uint64_t v = 0;
  if (!host_text::parse_uint(text, 600000, &v)) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

// Takes upper and lower case. At most 8 digits fit the 32-bit result, and `*out` is written only
// on success. Text after the digits is not looked at, so a caller that needs an exact length
// checks it itself.
bool sim_sbus_hex(const std::string& text, size_t at, size_t digits, uint32_t* out) {
  if (digits == 0 || digits > 8 || at + digits > text.size()) return false;
  uint32_t v = 0;
  for (size_t i = at; i < at + digits; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | uint32_t(d);
  }
  *out = v;
  return true;
}

// Pads with zeros on the left, so 6 in two digits gives "06". A value too wide for `digits` keeps
// its leading digits: 0x123 in two gives "12". The callers here pass single bytes.
std::string sim_sbus_hex_text(uint32_t value, int digits) {
  char text[12];
  snprintf(text, sizeof text, "%0*X", digits, unsigned(value));
  return std::string(text).substr(0, size_t(digits));
}

SimBusModule::SimBusModule(const char* name, int slot, bool configured, uint8_t factory_type)
    : tt_(factory_type), cc_(0x06), ff_(0x00), name_(name), slot_(slot),
      configured_(configured), factory_type_(factory_type) {}

std::string SimBusModule::address() const { return "00"; }

void SimBusModule::shown_changed() { sim_field_out_changed(); }

// Rewrites the whole state: six digits and a newline, then the family's text. load_state() depends
// on this layout, so the two change together.
void SimBusModule::config_changed() {
  shown_changed();
  char head[16];
  snprintf(head, sizeof head, "%02X%02X%02X\n", tt_, cc_, ff_);
  sim_board_state_write(slot_, kStateTag, head + family_state());
}

// The configuration as the module kept it; a module never configured has the factory's.
void SimBusModule::load_state() {
  // The factory values go in first, so a state that can't be read or doesn't start with six hex
  // digits leaves a complete default configuration.
  tt_ = factory_type_;
  cc_ = 0x06;
  ff_ = 0x00;
  forget();
  std::string bytes;
  uint32_t v;
  if (!sim_board_state_read(slot_, kStateTag, &bytes) || !sim_sbus_hex(bytes, 0, 6, &v)) return;
  // "400600" reads as 0x400600 and splits into TT 40, CC 06 and FF 00.
  tt_ = uint8_t(v >> 16);
  cc_ = uint8_t(v >> 8);
  ff_ = uint8_t(v);
  size_t eol = bytes.find('\n');
  load_family_state(eol == std::string::npos ? "" : bytes.substr(eol + 1));
}

// A half-received command is lost with the power. Faults, counters and a reset still running are
// not touched here.
void SimBusModule::power_on() {
  pending_.clear();
  load_state();
  outputs_off();
  shown_changed();
}

void SimBusModule::bus_byte(uint8_t byte, uint32_t now, SimBusReply* reply) {
  now_ = now;
  if (byte != '\r') {
    // The buffer may grow one byte past the limit, and that extra byte marks the line as too long.
    // With a limit of 96 it stops at 97 bytes, and the CR then drops the line.
    if (pending_.size() <= line_max()) pending_ += char(byte);
    return;
  }
  std::string text;
  // Emptying the buffer before the line is handled lets the next command start clean, even when
  // this one is dropped.
  text.swap(pending_);
  if (text.size() <= line_max()) line(text, reply);
}

void SimBusModule::line(const std::string& text, SimBusReply* reply) {
  uint32_t a;
  if (text.size() < 3 || !sim_sbus_hex(text, 1, 2, &a)) return;  // noise: no answer
  if (text.substr(1, 2) != address()) return;  // another module's
  // Counted before the faults are looked at, so requests that get no answer show in the count too.
  ++requests_;
  shown_changed();
  // The signed difference keeps the comparison right when the millisecond counter wraps: now
  // 0xFFFFFFF0 and end 0x10 give -32, still silent.
  if (silent_ || (resetting_ && int32_t(now_ - reset_until_) < 0)) return;
  resetting_ = false;
  // Refuses before any command is looked at, so a refused configuration write changes nothing.
  if (refusing_) return answer("?" + address(), reply);
  const char prefix = text[0];
  const std::string body = text.substr(3);
  if (prefix == '$' && body == "M")
    return answer("!" + address() + (name_fault_.empty() ? name_ : name_fault_), reply);
  if (prefix == '~' && body == "1") return answer("!" + address(), reply);
  if (configured_ && prefix == '$' && body == "2")
    return answer("!" + address() + sim_sbus_hex_text(reported_type(), 2) +
                      sim_sbus_hex_text(cc_, 2) + sim_sbus_hex_text(ff_, 2), reply);
  uint32_t n, tt, cc, ff;
  // "%0000400600" is address 00, then NN 00, TT 40, CC 06 and FF 00. All four fields must parse
  // before any is stored; otherwise the line goes on to command().
  if (configured_ && prefix == '%' && body.size() == 8 && sim_sbus_hex(body, 0, 2, &n) &&
      sim_sbus_hex(body, 2, 2, &tt) && sim_sbus_hex(body, 4, 2, &cc) &&
      sim_sbus_hex(body, 6, 2, &ff)) {
    // The module keeps its address 00: a new address is not taken.
    if (n != 0 || !type_ok(uint8_t(tt))) return answer("?" + address(), reply);
    tt_ = uint8_t(tt);
    cc_ = uint8_t(cc);
    ff_ = uint8_t(ff);
    ++config_writes_;
    config_changed();
    return answer("!" + address(), reply);
  }
  std::string out;
  // Whatever command() left in `out` is replaced when it returns false.
  if (!command(prefix, body, &out)) out = "?" + address();
  answer(out, reply);
}

// Applies the faults to the finished text, then schedules it. The CR is added first, so the short
// fault removes it along with the last character: "!00" goes out as "!0" without a CR.
void SimBusModule::answer(std::string text, SimBusReply* reply) {
  text += '\r';
  if (garbled_) text[0] = char(text[0] ^ 0x20);
  if (short_) text.resize(text.size() > 2 ? text.size() - 2 : 0);
  // The delays add up: at 5000 with a late fault of 200 and no busy time, the reply starts at
  // 5201.
  uint32_t at = now_ + kAnswerMs + late_ms_ + busy_ms_;
  const size_t split = piece_at_;
  const uint32_t split_ms = piece_ms_;
  // Cleared before sending, so the next reply doesn't inherit them.
  busy_ms_ = 0;
  piece_at_ = 0;
  piece_ms_ = 0;
  // A split set by the command takes precedence over the pieces fault; one at or past the end of
  // the text is ignored.
  if (split > 0 && split < text.size()) {
    reply->send(text.data(), split, at);
    reply->send(text.data() + split, text.size() - split, at + split_ms);
    return;
  }
  if (pieces_ms_ == 0 || text.size() < 3) {
    reply->send(text.data(), text.size(), at);
    return;
  }
  // The last piece takes the remainder: 10 bytes leave as 3, 3 and 4.
  size_t third = text.size() / 3;
  reply->send(text.data(), third, at);
  reply->send(text.data() + third, third, at + pieces_ms_);
  reply->send(text.data() + 2 * third, text.size() - 2 * third, at + 2 * pieces_ms_);
}

// Clears the lasting faults but not a reset in progress, which runs to its end.
void SimBusModule::field_begin() {
  silent_ = garbled_ = short_ = refusing_ = false;
  late_ms_ = pieces_ms_ = 0;
  name_fault_.clear();
}

bool SimBusModule::field_key(const std::string& key, const std::string& value, std::string* why) {
  if (key == "fault") {
    const std::string word = value.substr(0, value.find(' '));
    const std::string arg = value.size() > word.size() ? host_text::trim(value.substr(word.size())) : "";
    uint32_t ms = 0;
    // Faults accumulate over successive keys, and "none" drops the ones set before it.
    if (word == "none" && arg.empty()) field_begin();
    else if (word == "silent" && arg.empty()) silent_ = true;
    else if (word == "garbled" && arg.empty()) garbled_ = true;
    else if (word == "short" && arg.empty()) short_ = true;
    else if (word == "refusing" && arg.empty()) refusing_ = true;
    else if (word == "late" && parse_ms(arg, &ms)) late_ms_ = ms;
    else if (word == "pieces" && (arg.empty() || parse_ms(arg, &ms))) pieces_ms_ = arg.empty() ? 10 : ms;
    else if (word == "name" && !arg.empty() && arg.size() <= 16) {
      name_fault_ = arg;
      for (char& c : name_fault_)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    } else if (word == "reset" && (arg.empty() || parse_ms(arg, &ms))) {
      // Forgets its configuration and outputs, and is silent while it starts again.
      tt_ = factory_type_;
      cc_ = 0x06;
      ff_ = 0x00;
      // The family's settings must be back to the factory's before config_changed() saves them, or
      // the next power-on would load the old ones.
      forget();
      outputs_off();
      config_changed();
      resetting_ = true;
      // Counted from the last time the module was given, by step() or a bus byte.
      reset_until_ = now_ + (arg.empty() ? kResetSilentMs : ms);
    } else {
      *why = "a bus module's fault is none, pulled, silent, late MS, pieces [MS], garbled, "
             "short, refusing, name NAME or reset [MS]";
      return false;
    }
    return true;
  }
  if (configured_ && key == "config") {
    uint32_t v;
    // The length is checked separately because the parser would accept longer text.
    if (value.size() != 6 || !sim_sbus_hex(value, 0, 6, &v))
      return *why = "config takes TTCCFF, six hexadecimal digits", false;
    // Unlike a write over the bus, this neither asks type_ok() nor counts in config_writes.
    tt_ = uint8_t(v >> 16);
    cc_ = uint8_t(v >> 8);
    ff_ = uint8_t(v);
    config_changed();
    return true;
  }
  return family_key(key, value, why);
}

void SimBusModule::field_out(const std::string& prefix, std::string* text) {
  char line[160];
  snprintf(line, sizeof line, "%smodule = %s\n%srequests = %u\n", prefix.c_str(), name_,
           prefix.c_str(), unsigned(requests_));
  *text += line;
  if (configured_) {
    // Shows the type as the module reports it on the bus, which a family may make differ from the
    // stored TT.
    snprintf(line, sizeof line, "%sconfig = %02X%02X%02X\n%sconfig_writes = %u\n",
             prefix.c_str(), reported_type(), cc_, ff_, prefix.c_str(), unsigned(config_writes_));
    *text += line;
  }
  family_out(prefix, text);
}

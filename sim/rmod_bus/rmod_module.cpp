// What every module on the bus does alike: its host watchdog and module status (~AA0 read
// the status, ~AA1 reset it, ~AA2 read the watchdog setting, ~AA3ETT set it), its name
// ($AAM) and configuration ($AA2), and the keys common to all modules (wdt, name, fault).
#include <cstdio>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

std::string rmod_hex(uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s(size_t(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) s[size_t(i)] = kHex[value & 0xF];
  return s;
}

int rmod_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string rmod_channel_key(const std::string& key, int* channel) {
  size_t end = key.size();
  while (end > 0 && key[end - 1] >= '0' && key[end - 1] <= '9') --end;
  uint64_t n = 0;
  *channel = end < key.size() && host_text::parse_uint(key.substr(end), 99, &n) ? int(n) : -1;
  return key.substr(0, end);
}

namespace {

std::string hex2(uint32_t v) { return rmod_hex(v, 2); }

// The baud code a module reports in its configuration.
uint32_t baud_code(uint32_t baud) {
  switch (baud) {
    case 1200: return 3;
    case 2400: return 4;
    case 4800: return 5;
    case 9600: return 6;
    case 19200: return 7;
    case 38400: return 8;
    case 57600: return 9;
    case 115200: return 10;
    default: return 6;
  }
}

constexpr uint64_t kNsPerTenth = 100'000'000ull;

}  // namespace

bool rmod_parse_fault(const std::string& text, RmodFault* out, std::string* why) {
  std::string t = host_text::lower(host_text::trim(text));
  std::string word = t.substr(0, t.find(' '));
  std::string arg = t.size() > word.size() ? host_text::trim(t.substr(word.size())) : "";
  uint64_t v = 0;
  RmodFault f;
  if (word == "none") f.kind = RmodFault::NONE;
  else if (word == "silent") f.kind = RmodFault::SILENT;
  else if (word == "firstchar") f.kind = RmodFault::FIRSTCHAR;
  else if (word == "badsum") f.kind = RmodFault::BADSUM;
  else if (word == "extra") f.kind = RmodFault::EXTRA;
  else if (word == "flood") f.kind = RmodFault::FLOOD;
  else if (word == "late" || word == "pieces") {
    if (!host_text::parse_uint(arg, word == "late" ? 60000 : 64, &v) || v == 0)
      return *why = word == "late" ? "late takes milliseconds 1..60000" : "pieces takes 1..64",
             false;
    f.kind = word == "late" ? RmodFault::LATE : RmodFault::PIECES;
    f.value = uint32_t(v);
  } else {
    return *why = "fault is silent, late MS, firstchar, badsum, extra, flood, pieces N or none",
           false;
  }
  if (f.kind != RmodFault::LATE && f.kind != RmodFault::PIECES && !arg.empty())
    return *why = word + " takes no value", false;
  *out = f;
  return true;
}

void RmodModule::attach(int address, const std::string& product, const RmodLine& line,
                        uint64_t now_ns) {
  address_ = address;
  product_ = product;
  line_ = line;
  last_alive_ = now_ns;
  now_ns_ = now_ns;
}

std::string RmodModule::address_text() const { return hex2(uint32_t(address_)); }

void RmodModule::alive(uint64_t now_ns) {
  tick(now_ns);
  last_alive_ = now_ns;
}

void RmodModule::tick(uint64_t now_ns) {
  if (now_ns > now_ns_) now_ns_ = now_ns;
  if (!wd_on_ || tripped_ || wd_tenths_ == 0) return;
  // The last broadcast may have ended on the line after the moment asked about.
  if (now_ns > last_alive_ && now_ns - last_alive_ >= wd_tenths_ * kNsPerTenth) {
    tripped_ = true;
    watchdog_trip();
  }
}

bool RmodModule::handle(char first, const std::string& body, uint64_t now_ns,
                        std::string* reply) {
  tick(now_ns);
  ++commands_;
  // The family first: a family may answer a common command its own way ($AA2 of an analog
  // module reports its range).
  if (command(first, body, reply)) return true;
  if (common(first, body, now_ns, reply)) return true;
  *reply = "?" + address_text();  // a command the module does not know
  return true;
}

bool RmodModule::common(char first, const std::string& body, uint64_t now_ns,
                        std::string* reply) {
  if (first == '~' && body == "0") {
    // Module status: bit 2 = the host watchdog timed out.
    *reply = ack() + hex2(tripped_ ? 0x04 : 0x00);
    return true;
  }
  if (first == '~' && body == "1") {
    tripped_ = false;
    last_alive_ = now_ns;
    *reply = ack();
    return true;
  }
  if (first == '~' && body == "2") {
    *reply = ack() + (wd_on_ ? "1" : "0") + hex2(wd_tenths_);
    return true;
  }
  if (first == '~' && body.size() == 4 && body[0] == '3' && (body[1] == '0' || body[1] == '1')) {
    int high = rmod_hex_digit(body[2]), low = rmod_hex_digit(body[3]);
    if (high < 0 || low < 0) return false;
    wd_on_ = body[1] == '1';
    wd_tenths_ = uint32_t(high * 16 + low);
    last_alive_ = now_ns;
    *reply = ack();
    return true;
  }
  if (first == '$' && body == "M") {
    *reply = ack() + name();
    return true;
  }
  if (first == '$' && body == "2") {
    // Type code, baud code and data format (bit 6: checksum).
    *reply = ack() + hex2(type_code()) + hex2(baud_code(line_.baud)) +
             hex2(line_.checksum ? 0x40 : 0x00);
    return true;
  }
  return false;
}

bool RmodModule::set_key(const std::string& key, const std::string& value, std::string* why) {
  if (key == "fault") return rmod_parse_fault(value, &fault, why);
  if (key == "name") {
    name_ = host_text::trim(value);
    return true;
  }
  if (key == "wdt") {
    // The host watchdog as the module holds it: off, or on with a time-out in ms.
    uint64_t ms = 0;
    std::string v = host_text::lower(host_text::trim(value));
    if (v == "off") {
      wd_on_ = false;
      return true;
    }
    if (!host_text::parse_uint(v, 25500, &ms) || ms < 100)
      return *why = "wdt takes off or a time-out of 100..25500 ms", false;
    wd_on_ = true;
    wd_tenths_ = uint32_t(ms / 100);
    return true;
  }
  if (key == "tripped") {
    uint64_t on = 0;
    if (!host_text::parse_uint(value, 1, &on)) return *why = "tripped takes 0 or 1", false;
    if (on && !tripped_) watchdog_trip();
    tripped_ = on != 0;
    return true;
  }
  return family_key(key, value, why);
}

void RmodModule::state(const std::string& prefix, std::string* text) const {
  char line[160];
  std::snprintf(line, sizeof line, "%skind = %s\n", prefix.c_str(), product_.c_str());
  *text += line;
  family_state(prefix, text);
  if (wd_on_)
    std::snprintf(line, sizeof line, "%swatchdog = on %u ms\n", prefix.c_str(),
                  unsigned(wd_tenths_ * 100));
  else
    std::snprintf(line, sizeof line, "%swatchdog = off\n", prefix.c_str());
  *text += line;
  std::snprintf(line, sizeof line, "%stripped = %d\n%scommands = %u\n", prefix.c_str(),
                tripped_ ? 1 : 0, prefix.c_str(), unsigned(commands_));
  *text += line;
}

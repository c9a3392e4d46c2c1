// The bus: its configuration and control files, the requests it hears, the replies it paces.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/host_text.h"
#include "sim/rmod_bus/rmod_bus.h"

namespace {

// configure() accepts only these rates, so the divisor in byte_ns() can't become zero.
constexpr uint32_t kBauds[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr size_t kRequestMax = 256;      // a longer line is noise: dropped
constexpr size_t kFloodBytes = 300;      // more than any reply buffer holds
constexpr uint64_t kPieceGapNs = 20'000'000ull;  // between the pieces of a reply
// The sum of the characters modulo 256, as two hexadecimal digits: "~**" is 126 + 42 + 42 = 210,
// so "D2". A nonzero add shifts the result, which is how schedule() makes a wrong checksum.
std::string checksum(const std::string& s, int add) {
  uint8_t sum = uint8_t(add);
  for (char c : s) sum = uint8_t(sum + uint8_t(c));
  return rmod_hex(sum, 2);
}

// "addrN" (N 1..255) at the start of a key: N, and what follows the number.
int address_of(const std::string& key, std::string* rest) {
  // The caller gets -1 for a missing prefix, no digits, zero or a number over 255, and then *rest
  // is left untouched. "addr12.di3" gives 12 and ".di3".
  if (key.compare(0, 4, "addr") != 0) return -1;
  size_t end = 4;
  while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
  uint64_t n = 0;
  if (end == 4 || !host_text::parse_uint(key.substr(4, end - 4), 255, &n) || n == 0) return -1;
  *rest = key.substr(end);
  return int(n);
}

// One "key = value" line of a bus file, '#' starting a comment: false for a blank line; the
// key lower-cased, "" when the line has no '='.
bool key_value(const std::string& raw, std::string* key, std::string* value) {
  // The '#' cuts the line wherever it stands, so a value can't contain one.
  std::string l = host_text::trim(raw.substr(0, raw.find('#')));
  if (l.empty()) return false;
  size_t eq = l.find('=');
  *key = eq == std::string::npos ? "" : host_text::lower(host_text::trim(l.substr(0, eq)));
  *value = eq == std::string::npos ? "" : host_text::trim(l.substr(eq + 1));
  return true;
}

void note(std::string* errors, int number, const std::string& line, const std::string& why) {
  if (errors) *errors += "line " + std::to_string(number) + ": " + why + ": " + line + "\n";
}

}  // namespace

// Replaces all modules and bus settings, but leaves the counters, a half-heard request and reply
// bytes already queued as they are. A bad line doesn't stop the reading: it is noted and the rest
// still applies.
bool RmodBus::configure(const std::string& text, uint64_t now_ns, std::string* errors) {
  modules_.clear();
  // Back to the defaults, so a file that names no baud or checksum gets 9600 and no checksum
  // rather than the previous values.
  line_ = RmodLine{};
  bool all = true;
  // Bus settings first, so that every module sees them whatever the order of the lines.
  struct ModuleLine {
    int number;
    std::string raw, key, value;
  };
  std::vector<ModuleLine> module_lines;
  int number = 0;
  for (const std::string& raw : host_text::lines(text.c_str())) {
    ++number;
    std::string key, value;
    if (!key_value(raw, &key, &value)) continue;
    uint64_t v = 0;
    if (key == "baud") {
      bool known = host_text::parse_uint(value, 115200, &v) &&
                   std::find(std::begin(kBauds), std::end(kBauds), uint32_t(v)) != std::end(kBauds);
      if (known) line_.baud = uint32_t(v);
      else note(errors, number, raw, "baud is 300, 600, 1200, ... or 115200"), all = false;
    } else if (key == "checksum") {
      if (host_text::parse_uint(value, 1, &v)) line_.checksum = v != 0;
      else note(errors, number, raw, "checksum is 0 or 1"), all = false;
    } else if (key.compare(0, 4, "addr") == 0) {
      // Only collected here; the address is checked in the second pass, when line_ is final.
      module_lines.push_back({number, raw, key, value});
    } else {
      note(errors, number, raw, "not a setting of the bus"), all = false;
    }
  }
  for (const ModuleLine& ml : module_lines) {
    std::string rest;
    int address = address_of(ml.key, &rest);
    // Text after the number is refused here: "addr3.di1" belongs to the control file, not to this
    // one.
    if (address < 0 || !rest.empty()) {
      note(errors, ml.number, ml.raw, "a module line is addrN = product (N 1..255)");
      all = false;
      continue;
    }
    // The first usable line for an address wins. A line that failed never reached modules_, so a
    // later one may still take its address.
    if (modules_.count(address)) {
      note(errors, ml.number, ml.raw, "address " + std::to_string(address) + " is taken");
      all = false;
      continue;
    }
    std::vector<std::string> words;
    // Splits at spaces and tabs; e > p skips the empty words that runs of them would give.
    for (size_t p = 0; p < ml.value.size();) {
      size_t e = ml.value.find_first_of(" \t", p);
      if (e == std::string::npos) e = ml.value.size();
      if (e > p) words.push_back(ml.value.substr(p, e - p));
      p = e + 1;
    }
    std::unique_ptr<RmodModule> m = words.empty() ? nullptr : rmod_make_module(words[0]);
    if (!m) {
      note(errors, ml.number, ml.raw, "no module of that product");
      all = false;
      continue;
    }
    // Attached before its keys are set, so that set_key() works on a module that already has its
    // address and the bus settings.
    m->attach(address, words[0], line_, now_ns);
    bool usable = true;
    // No early exit: each bad key of the line gets its own note, and a single one is enough to
    // leave the module off the bus.
    for (size_t i = 1; i < words.size(); ++i) {
      size_t k = words[i].find('=');
      std::string why = "key=value expected";
      if (k == std::string::npos ||
          !m->set_key(host_text::lower(words[i].substr(0, k)), words[i].substr(k + 1), &why)) {
        note(errors, ml.number, ml.raw, why);
        usable = false;
      }
    }
    if (!usable) {
      all = false;
      continue;
    }
    modules_[address] = std::move(m);
  }
  return all;
}

// Must come before the control keys are applied, since it clears every module's fault, including
// one just set.
void RmodBus::control_begin() {
  for (auto& [address, m] : modules_) m->keys_begin();
}

bool RmodBus::control_key(const std::string& key, const std::string& value, std::string* why) {
  std::string rest;
  int address = address_of(key, &rest);
  // At least two characters must follow the number, the dot and one of the key: "addr3." is
  // refused, "addr3.di1" passes "di1" on to module 3.
  if (address < 0 || rest.size() < 2 || rest[0] != '.')
    return *why = "a control key is addrN.<key>", false;
  RmodModule* m = module(address);
  if (!m) return *why = "no module at address " + std::to_string(address), false;
  return m->set_key(rest.substr(1), value, why);
}

// Lines before and after a bad one still take effect; nothing is rolled back.
bool RmodBus::control(const std::string& text, std::string* errors) {
  control_begin();
  bool all = true;
  int number = 0;
  for (const std::string& raw : host_text::lines(text.c_str())) {
    ++number;
    std::string key, value, why = "key = value expected";
    if (!key_value(raw, &key, &value)) continue;
    if (key.empty() || !control_key(key, value, &why)) {
      note(errors, number, raw, why);
      all = false;
    }
  }
  return all;
}

RmodModule* RmodBus::module(int address) {
  auto it = modules_.find(address);
  return it == modules_.end() ? nullptr : it->second.get();
}

// Also false for a null model or an address outside 1..255. The bus owns m from the call on, so a
// refused model is destroyed. configure() removes models added this way, so call it first.
bool RmodBus::attach(int address, const std::string& product, std::unique_ptr<RmodModule> m,
                     uint64_t now_ns) {
  if (!m || address < 1 || address > 255 || modules_.count(address)) return false;
  m->attach(address, product, line_, now_ns);
  modules_[address] = std::move(m);
  return true;
}

// A request may come split over several calls; pending_ holds its start until the carriage return.
// At 9600 baud a byte takes 1,041,666 ns, so five bytes given at once to an idle line are fully
// heard 5,208,330 ns after now_ns.
void RmodBus::receive(const uint8_t* data, size_t n, uint64_t now_ns) {
  counters.bytes_in += n;
  for (size_t i = 0; i < n; ++i) {
    // Each byte takes its 10 bit times on the line, after the one before it.
    in_end_ = std::max(in_end_, now_ns) + byte_ns();
    if (data[i] == '\r') {
      request(in_end_);
      pending_.clear();
    } else if (pending_.size() < kRequestMax) {
      pending_ += char(data[i]);
    }
  }
}

// The time passed in is when the carriage return finished on the line, so no reply can start
// before the whole request was heard. An empty line is not counted.
void RmodBus::request(uint64_t at) {
  std::string r = pending_;
  if (r.empty()) return;
  ++counters.requests;
  // Recorded before any check, so refused requests are in the list too.
  heard.push_back(r);
  if (heard.size() > 50000) heard.pop_front();
  if (line_.checksum) {
    // Five is the shortest possible: leading character, two address digits, two checksum
    // characters. The broadcast needs its checksum as well, "~**D2".
    if (r.size() < 5 || checksum(r.substr(0, r.size() - 2), 0) != r.substr(r.size() - 2)) {
      ++counters.refused;  // a module ignores a request whose checksum does not match
      return;
    }
    r.resize(r.size() - 2);
  }
  if (r.size() < 3) {
    ++counters.refused;
    return;
  }
  // Tested before the address digits are read, as '*' is not one. Other requests to "**" get no
  // answer and don't count as refused.
  if (r[1] == '*' && r[2] == '*') {
    if (r[0] == '~' && r.size() == 3) {
      ++counters.broadcasts;
      for (auto& [address, m] : modules_) m->alive(at);
    }
    return;
  }
  // The address is hexadecimal here but decimal in the files: "1F" reaches the module configured
  // as addr31.
  int high = rmod_hex_digit(r[1]), low = rmod_hex_digit(r[2]);
  RmodModule* m = high < 0 || low < 0 ? nullptr : module(high * 16 + low);
  if (!m) {
    ++counters.refused;
    return;
  }
  std::string reply;
  // A module that chooses not to answer doesn't add to refused.
  if (m->handle(r[0], r.substr(3), at, &reply)) schedule(*m, reply, at);
}

// The order of the faults matters: a changed first character or an extra one goes in before the
// checksum is computed, so the checksum still matches the altered reply.
void RmodBus::schedule(const RmodModule& m, std::string reply, uint64_t at) {
  const RmodFault& f = m.fault;
  if (f.kind == RmodFault::SILENT || reply.empty()) return;
  if (f.kind == RmodFault::FIRSTCHAR) reply[0] = reply[0] == '>' ? '!' : '>';
  if (f.kind == RmodFault::EXTRA) reply += '0';
  std::string frame = reply;
  // With checksums off, BADSUM changes nothing.
  if (line_.checksum) frame += checksum(reply, f.kind == RmodFault::BADSUM ? 1 : 0);
  frame += '\r';
  // Replaces the finished frame, so the flood has neither checksum nor carriage return.
  if (f.kind == RmodFault::FLOOD) frame.assign(kFloodBytes, 'U');
  // A reply waits until the one before it has left, so due times in out_ never decrease. take(),
  // arrived() and drop_arrived() rely on this when they stop at the first byte not yet due.
  uint64_t t = std::max(at, out_end_);
  if (f.kind == RmodFault::LATE) t += uint64_t(f.value) * 1'000'000ull;
  // Capped at the frame's size so that no piece is empty; a value of 0 or 1 sends it whole. Ten
  // bytes in 3 pieces break before bytes 4 and 7, giving 4, 3 and 3.
  const size_t pieces = f.kind == RmodFault::PIECES ? std::min<size_t>(f.value, frame.size()) : 1;
  for (size_t i = 0; i < frame.size(); ++i) {
    // Piece p starts at byte p * size / pieces, after a pause.
    if (i > 0 && pieces > 1 && (i * pieces) / frame.size() != ((i - 1) * pieces) / frame.size())
      t += kPieceGapNs;
    t += byte_ns();
    out_.push_back(Byte{uint8_t(frame[i]), t});
  }
  out_end_ = t;
  // Counted when queued, so bytes dropped later are included.
  counters.bytes_out += frame.size();
}

size_t RmodBus::take(uint8_t* out, size_t max, uint64_t now_ns) {
  size_t n = 0;
  while (n < max && !out_.empty() && out_.front().due <= now_ns) {
    out[n++] = out_.front().value;
    out_.pop_front();
  }
  return n;
}

size_t RmodBus::arrived(uint64_t now_ns) const {
  size_t n = 0;
  for (const Byte& b : out_) {
    if (b.due > now_ns) break;
    ++n;
  }
  return n;
}

uint64_t RmodBus::next_due() const { return out_.empty() ? UINT64_MAX : out_.front().due; }

void RmodBus::drop_arrived(uint64_t now_ns) {
  while (!out_.empty() && out_.front().due <= now_ns) out_.pop_front();
}

// Also discards bytes still on their way and a half-heard request. in_end_ and out_end_ stay, so
// later traffic is still timed after what was dropped.
void RmodBus::drop_all() {
  out_.clear();
  pending_.clear();
}

void RmodBus::tick(uint64_t now_ns) {
  for (auto& [address, m] : modules_) m->tick(now_ns);
}

std::string RmodBus::state_text(const std::string& prefix) const {
  char line[400];
  std::snprintf(line, sizeof line,
                "%sbus.baud = %u\n%sbus.checksum = %d\n%sbus.requests = %u\n"
                "%sbus.broadcasts = %u\n%sbus.refused = %u\n%sbus.bytes_in = %llu\n"
                "%sbus.bytes_out = %llu\n",
                prefix.c_str(), unsigned(line_.baud), prefix.c_str(), line_.checksum ? 1 : 0,
                prefix.c_str(), unsigned(counters.requests), prefix.c_str(),
                unsigned(counters.broadcasts), prefix.c_str(), unsigned(counters.refused),
                prefix.c_str(), (unsigned long long)counters.bytes_in, prefix.c_str(),
                (unsigned long long)counters.bytes_out);
  std::string text = line;
  // The map keeps the modules in ascending address order, whatever their order in the
  // configuration.
  for (const auto& [address, m] : modules_)
    m->state(prefix + "addr" + std::to_string(address) + ".", &text);
  return text;
}

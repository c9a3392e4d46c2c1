/*
 * Turns lines of instruction text into the 16-bit words of VM code. code() cuts the text into
 * lines, records labels and hands each instruction to op(), which finds it in kQ7OpInfo and lets
 * operand() append words for each letter of its shape. A label used as a jump target is written as
 * 0 and noted in fixups_, so it may be defined later; finish() fills these in and has to come
 * last. An error does not stop the work, but the first one is kept and makes finish() return
 * nothing. Label offsets count bytes, fixup positions count words.
 */
#include "tests/asm/q7_asm.h"

#include <bit>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/vm/q7_opcodes.h"

namespace {

// The cast to uint8_t is needed because isspace is undefined for negative char values. The result
// is a view into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(uint8_t(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(uint8_t(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at commas outside brackets and quotes.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '[') ++depth;
    else if (!quoted && c == ']') --depth;
    else if (!quoted && depth == 0 && c == ',') {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(s.substr(start));
  // An empty input gives no items, but a trailing comma gives an empty last one: "x," yields two,
  // so the mistake is not lost.
  if (!last.empty() || !out.empty()) out.push_back(last);
  return out;
}

const Q7OpInfo* find(std::string_view m) {
  if (m.substr(0, 3) == "OP_") m.remove_prefix(3);
  // The table's names carry the "OP_" prefix, so three characters are skipped there too.
  for (const Q7OpInfo& i : kQ7OpInfo)
    if (m == std::string_view(i.name + 3)) return &i;
  return nullptr;
}

}  // namespace

uint16_t Q7Asm::opcode(std::string_view mnemonic) {
  const Q7OpInfo* i = find(mnemonic);
  return i ? i->number : 0;
}

void Q7Asm::fail(const std::string& what) {
  // Only the first error is kept, as later ones are often caused by it. Instructions added through
  // op() alone do not advance line_.
  if (error_.empty()) error_ = "line " + std::to_string(line_) + ": " + what;
}

Q7Asm& Q7Asm::label(const std::string& name) {
  if (labels_.count(name)) fail("label defined twice: " + name);
  labels_[name] = here();
  return *this;
}

Q7Asm& Q7Asm::word(uint16_t w) {
  words_.push_back(w);
  return *this;
}

uint32_t Q7Asm::labelOffset(const std::string& name) const {
  auto it = labels_.find(name);
  return it == labels_.end() ? 0xFFFFFFFFu : it->second;
}

// A number, a name, or (with labels) a label to patch later (*out = 0 then).
bool Q7Asm::number(std::string_view tok, int64_t* out, bool labels) {
  tok = trim(tok);
  if (tok.empty()) return fail("missing operand"), false;
  std::string s(tok);
  if (std::isdigit(uint8_t(s[0])) || s[0] == '-' || s[0] == '+') {
    char* end = nullptr;
    // Base 0 lets the prefix choose the notation: "0x10" is 16 and "010" is 8.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (end && *end == 0) return *out = v, true;
    unsigned long long u = std::strtoull(s.c_str(), &end, 0);
    if (end && *end == 0) return *out = int64_t(u), true;
    return fail("bad number: " + s), false;
  }
  auto it = names_.find(s);
  if (it != names_.end()) return *out = it->second, true;
  if (labels) {
    fixups_.push_back({words_.size(), s, false, line_});
    *out = 0;
    return true;
  }
  return fail("unknown name: " + s), false;
}

void Q7Asm::operand(char shape, std::string_view tok) {
  int64_t v = 0;
  std::string s(trim(tok));
  switch (shape) {
    case 'v':
    case '1':
    case '2':
    case '4':
    case '8':
    case 'T':
    case 'w':
      if (number(s, &v, false)) word(uint16_t(v));
      return;
    case 'r':
    case 'a': {
      // A known name wins over a label of the same spelling. Any other word is taken for a label,
      // so a misspelt one is reported only by finish().
      bool isLabel = !s.empty() && !std::isdigit(uint8_t(s[0])) && s[0] != '-' && !names_.count(s);
      if (isLabel) {
        // The fixup stores the index of the word pushed next, so it must be recorded before
        // word(0).
        fixups_.push_back({words_.size(), s, shape == 'r', line_});
        word(0);
      } else if (number(s, &v, false)) {
        word(uint16_t(v));
      }
      return;
    }
    case 'D':
      if (s.find('.') != std::string::npos || s.find("e") != std::string::npos) {
        if (s.rfind("0x", 0) != 0) {
          uint32_t bits = std::bit_cast<uint32_t>(std::strtof(s.c_str(), nullptr));
          // The high word goes first: 1.5 is 0x3FC00000 and becomes 0x3FC0, 0x0000.
          word(uint16_t(bits >> 16)).word(uint16_t(bits));
          return;
        }
      }
      if (number(s, &v, false)) word(uint16_t(uint64_t(v) >> 16)).word(uint16_t(v));
      return;
    case 'Q': {
      uint64_t bits;
      if (s.find('.') != std::string::npos && s.rfind("0x", 0) != 0) {
        bits = std::bit_cast<uint64_t>(std::strtod(s.c_str(), nullptr));
      } else {
        if (!number(s, &v, false)) return;
        bits = uint64_t(v);
      }
      for (int k = 3; k >= 0; --k) word(uint16_t(bits >> (16 * k)));
      return;
    }
    case 's': {
      if (s.size() < 2 || s.front() != '"' || s.back() != '"') return fail("text expected: " + s);
      std::string t = s.substr(1, s.size() - 2);
      // The character count, then one word per character: "AB" becomes 2, 0x41, 0x42. There are no
      // escapes.
      word(uint16_t(t.size()));
      for (unsigned char c : t) word(c);
      return;
    }
    case 'n':
    case 'c': {
      if (s.size() < 2 || s.front() != '[' || s.back() != ']') return fail("list expected: " + s);
      std::vector<std::string_view> items = split(std::string_view(s).substr(1, s.size() - 2));
      // The item count goes in front of the items. Items of a 'c' list are handled as 'a' and may
      // be labels; those of an 'n' list must be numbers or known names.
      word(uint16_t(items.size()));
      for (std::string_view it : items) operand(shape == 'c' ? 'a' : 'w', it);
      return;
    }
    default:
      fail(std::string("unknown operand shape ") + shape);
  }
}

Q7Asm& Q7Asm::op(std::string_view mnemonic, std::string_view operands) {
  const Q7OpInfo* info = find(trim(mnemonic));
  if (!info) {
    fail("unknown instruction: " + std::string(mnemonic));
    return *this;
  }
  word(info->number);
  std::vector<std::string_view> toks = split(operands);
  size_t k = 0;
  // When operands run out the error is noted and "0" stands in, so the loop over the shape can go
  // on to its end.
  auto next = [&]() -> std::string_view {
    if (k < toks.size()) return toks[k++];
    fail(std::string("too few operands for ") + info->name);
    ++k;
    return "0";
  };
  for (const char* p = info->shape; *p; ++p) {
    if (*p == 't') {
      for (int i = 0; i < 8; ++i) operand('w', next());
      operand('n', next());
    } else {
      operand(*p, next());
    }
  }
  if (k < toks.size()) fail(std::string("too many operands for ") + info->name);
  return *this;
}

Q7Asm& Q7Asm::code(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view ln = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_;
    // Comments start at ';' outside a quoted text.
    bool quoted = false;
    for (size_t i = 0; i < ln.size(); ++i) {
      if (ln[i] == '"') quoted = !quoted;
      if (ln[i] == ';' && !quoted) { ln = ln.substr(0, i); break; }
    }
    ln = trim(ln);
    if (ln.empty()) continue;
    size_t colon = ln.find(':');
    // A colon marks a label only if no quote and no space comes before it, so a colon inside a
    // quoted text is left alone.
    if (colon != std::string_view::npos && ln.find('"') > colon &&
        ln.substr(0, colon).find(' ') == std::string_view::npos) {
      label(std::string(trim(ln.substr(0, colon))));
      ln = trim(ln.substr(colon + 1));
      if (ln.empty()) continue;
    }
    size_t sp = ln.find_first_of(" \t");
    op(ln.substr(0, sp), sp == std::string_view::npos ? "" : ln.substr(sp + 1));
  }
  return *this;
}

std::vector<uint16_t> Q7Asm::finish() {
  for (const Fixup& f : fixups_) {
    auto it = labels_.find(f.label);
    if (it == labels_.end()) {
      line_ = f.line;
      fail("unknown label or name: " + f.label);
      continue;
    }
    int64_t target = it->second;
    // Relative targets count from the byte after the patched word. For word 5 and a label at byte
    // 4 this is 4 - 12 = -8, stored as 0xFFF8.
    int64_t v = f.relative ? target - int64_t(f.at + 1) * 2 : target;
    words_[f.at] = uint16_t(v);
  }
  if (!error_.empty()) return {};
  return words_;
}

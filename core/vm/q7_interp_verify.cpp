// The verifier: one walk over a program's code when it is loaded (see q7_interp_verify.h).
#include "core/vm/q7_interp_verify.h"

#include <array>

#include "core/vm/q7_opcodes.h"

namespace {

// Operand shapes by instruction number, null for a number that is refused.
constexpr std::array<const char*, Q7_OPCODE_MAX + 1> kShapes = [] {
  std::array<const char*, Q7_OPCODE_MAX + 1> t{};
#define Q7_SHAPE(num, name, handler, shape, comment) t[num] = shape;
  Q7_OPCODE_LIST(Q7_SHAPE)
#undef Q7_SHAPE
  return t;
}();

// Row of each instruction number in the list, plus one (0: not listed).
constexpr std::array<uint16_t, Q7_OPCODE_MAX + 1> kRows = [] {
  std::array<uint16_t, Q7_OPCODE_MAX + 1> t{};
  uint16_t row = 0;
#define Q7_ROW(num, name, handler, shape, comment) t[num] = ++row;
  Q7_OPCODE_LIST(Q7_ROW)
#undef Q7_ROW
  return t;
}();

uint32_t capacity(const Q7VerifyLimits& l, char c) {
  switch (c) {
    case '1': return l.n8;
    case '2': return l.n16;
    case '4': return l.n32;
    case '8': return l.n64;
    default: return l.nt;  // 'T'
  }
}

struct Jump {
  uint32_t at;     // the jumping instruction
  int64_t target;  // bytes from the code start
};

}  // namespace

void Q7VM_VerifyCode(const uint16_t* code, uint32_t words, const Q7VerifyLimits& limits,
                     Q7VerifiedProgram* out) {
  out->given = code;
  out->words = words;
  out->code.assign(code, code + words);
  out->code.push_back(0);
  out->starts.assign(words / 64 + 1, 0);
  std::vector<Jump> jumps;
  uint32_t p = 0;
  while (p < words) {
    out->starts[p >> 6] |= uint64_t(1) << (p & 63);
    uint16_t op = code[p];
    const char* shape = op <= Q7_OPCODE_MAX ? kShapes[op] : nullptr;
    uint64_t len = 1;
    bool known = shape != nullptr, sound = true;
    for (const char* c = shape; known && *c; ++c) {
      uint64_t at = p + len;  // this operand's first word
      uint64_t last = at + (*c == 't' ? 8 : 0);
      if (last >= words) {
        known = false;
        break;
      }
      switch (*c) {
        case 'n': case 's': len += 1 + uint64_t(code[at]); break;
        case 'c':
          for (uint64_t k = 0; k < code[at] && at + 1 + k < words; ++k)
            jumps.push_back({p, code[at + 1 + k]});
          len += 1 + uint64_t(code[at]);
          break;
        case 't': len += 9 + uint64_t(code[at + 8]); break;
        case 'r':
          jumps.push_back({p, int64_t(at + 1) * 2 + int16_t(code[at])});
          len += 1;
          break;
        case 'a':
          jumps.push_back({p, code[at]});
          len += 1;
          break;
        case '1': case '2': case '4': case '8': case 'T':
          if (code[at] >= capacity(limits, *c)) sound = false;
          len += 1;
          break;
        default: len += Q7OpShapeWords(*c);
      }
    }
    // The instruction and the word it falls through to must lie inside the code.
    uint64_t need = len + (known && Q7Op_NoFallthrough(op) ? 0 : 1);
    if (!known || p + need > words) {
      out->code[p] = 0;
      break;
    }
    out->code[p] = sound ? kRows[op] : 0;
    p += uint32_t(len);
  }
  for (const Jump& j : jumps)
    if (j.target < 0 || (j.target & 1) || !out->starts_at(uint64_t(j.target) / 2))
      out->code[j.at] = 0;
}

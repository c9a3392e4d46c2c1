// The verifier: walks a program's code once, before it runs, and makes a verified copy in
// which the interpreter can leave out the checks the walk has done.
//
// Every instruction of the copy starts where the walk found one (from the first word, each
// behind the one before), its operand words and the word it falls through to lie inside the
// code, its operand indexes of the shapes 1 2 4 8 T are below their tables' capacities, and
// its jump targets are instructions of the copy. The opcode word of such an instruction holds
// its row in the instruction list plus one in the copy, the verified loop's label for it. Any
// other one (an unknown number, a length past the end, an index outside its table, a jump
// elsewhere) gets 0 in the copy: reached, it hands the rest of the run to the checked
// interpreter at that very instruction, which then fails (or not) exactly as it does on code
// that was never verified. The walk ends at the first instruction whose length it cannot
// know. Operand words are copied unchanged.
#pragma once

#include <cstdint>
#include <vector>

// Capacities (elements) the operand indexes are checked against.
struct Q7VerifyLimits {
  uint32_t n8, n16, n32, n64, nt;
};

struct Q7VerifiedProgram {
  const uint16_t* given = nullptr;  // the code as given
  uint32_t words = 0;
  std::vector<uint16_t> code;       // words + 1 (a final 0 behind the code)
  std::vector<uint64_t> starts;     // one bit per word: an instruction starts here

  bool starts_at(uint64_t w) const {
    return w < words && ((starts[w >> 6] >> (w & 63)) & 1u);
  }
};

// Verifies `words` words at `code` (2-byte aligned) into `out`.
void Q7VM_VerifyCode(const uint16_t* code, uint32_t words, const Q7VerifyLimits& limits,
                     Q7VerifiedProgram* out);

// A small assembler for VM code in tests and benchmarks: instructions by name (the names of
// the instruction list without "OP_"), operands by variable name or number, labels for jumps.
//
//   Q7Asm a({{"x", 1}, {"y", 2}, {"flag", 1}});
//   a.code(R"(
//       CONST_32   x, 0
//     loop:
//       ADD_DINT   x, x, y
//       GT_DINT    flag, x, ten
//       JMPF       flag, loop
//       CALL_STF   12, [x, y]          ; count word and arguments from a list
//       CONST_STRING s, "text"
//       RET
//   )");
//   std::vector<uint16_t> words = a.finish();
//
// Operands follow the shape of the instruction list: r and a take a label (or a number),
// D a 32-bit number or a REAL written with a point (1.5), Q a 64-bit number or an LREAL,
// n and c a bracketed list, s a quoted text, t eight words and a bracketed list. Names
// that are neither variables nor labels, unknown instructions and wrong operand counts are
// reported through the error text (error()) and make finish() return an empty vector.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class Q7Asm {
 public:
  explicit Q7Asm(std::map<std::string, int64_t> names = {}) : names_(std::move(names)) {}

  // Adds a name for numbers in operands (variables, program or step numbers, constants).
  Q7Asm& name(const std::string& n, int64_t value) { names_[n] = value; return *this; }
  // Assembles lines of text: "label:", "MNEMONIC op, op, ...", comments after ';'.
  Q7Asm& code(std::string_view text);
  // One instruction with its operands given as text, e.g. op("ADD_DINT", "x, y, z").
  Q7Asm& op(std::string_view mnemonic, std::string_view operands = "");
  Q7Asm& label(const std::string& name);
  Q7Asm& word(uint16_t w);  // a raw word (for damaged code)
  // Byte offset of the next word, and of a label once it is defined.
  uint32_t here() const { return uint32_t(words_.size() * 2); }
  uint32_t labelOffset(const std::string& name) const;

  // The code with every label resolved; empty when an error was found.
  std::vector<uint16_t> finish();
  const std::string& error() const { return error_; }

  // Instruction number of a mnemonic ("ADD_DINT" or "OP_ADD_DINT"), 0 when unknown.
  static uint16_t opcode(std::string_view mnemonic);

 private:
  struct Fixup {
    size_t at;          // word to patch
    std::string label;
    bool relative;      // relative: from the word behind the patched word
    int line;
  };
  void fail(const std::string& what);
  bool number(std::string_view tok, int64_t* out, bool labels);
  void operand(char shape, std::string_view tok);

  std::map<std::string, int64_t> names_;
  std::map<std::string, uint32_t> labels_;
  std::vector<Fixup> fixups_;
  std::vector<uint16_t> words_;
  std::string error_;
  int line_ = 0;
};

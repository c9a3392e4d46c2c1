// The assembler: names, labels and operand shapes become the words the interpreter reads.
#include <gtest/gtest.h>

#include "core/vm/q7_opcodes.h"
#include "tests/asm/q7_asm.h"

TEST(Asm, LabelsListsAndLiterals) {
  Q7Asm a({{"x", 5}});
  std::vector<uint16_t> w = a.code(R"(
    top: JMPF x, done        ; relative: from the word behind the offset
         CONST_32 x, -2
         CONST_32 x, 1.0
         CASE x, [top, done]
         CONST_STRING x, "a;b"
    done:
         JMPA top
  )").finish();
  ASSERT_EQ(a.error(), "");
  // The label done is at word 22, byte 44: JMPF stores 44 - 6 = 38, CASE the absolute 44. Literals
  // go high word first, and the quoted semicolon starts no comment.
  std::vector<uint16_t> want = {OP_JMPF, 5, 38, OP_CONST_32, 5, 0xFFFF, 0xFFFE, OP_CONST_32, 5,
                                0x3F80, 0, OP_CASE, 5, 2, 0, 44, OP_CONST_STRING, 5, 3, 'a', ';',
                                'b', OP_JMPA, 0};
  EXPECT_EQ(w, want);
}

TEST(Asm, ReportsMistakes) {
  // In order: unknown instruction, too few operands, too many, undefined label, undeclared name,
  // and a bare number where CALL_STF takes a bracketed list.
  for (const char* bad : {"NO_SUCH_OP 1", "ADD_DINT 1, 2", "ADD_DINT 1, 2, 3, 4", "JMP nowhere",
                          "MOVE_DINT y, 1", "CALL_STF 1, 2"}) {
    Q7Asm a;
    EXPECT_TRUE(a.code(bad).finish().empty()) << bad;
    EXPECT_NE(a.error(), "") << bad;
  }
}

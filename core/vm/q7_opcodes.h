// The VM instruction list: one line per implemented instruction number.
//
// Everything else is derived from this list: the interpreter's dense dispatch table, the
// verified loop's labels (one per row), the verifier's operand shapes, the test assembler's
// mnemonics, the fixed instruction lengths used for the bounds check, and the error-8 set
// (every number 0..65535 that is not listed here).
//
// X(number, name, handler, shape, comment)
//   number  instruction number (opcode word)
//   name    enumerator of Q7Opcode; numbers that share a behaviour have their own name
//           (suffix _ALT) and the same handler
//   handler the handler function (defined in core/vm/q7_interp_*.cpp)
//   shape   operand words in order, one character each:
//             1 2 4 8 T  variable index into the 8-, 16-, 32-, 64-bit or TIME table;
//                the instruction fails (error 8) when it is not below the table's
//                capacity, so the verifier checks these once when the program is loaded
//             v  variable index checked where it is used (its table depends on a type word,
//                or it is the base of an indexed access)
//             w  literal word / number (program, step, type code...)
//             D  32-bit literal (2 words, high first)   Q  64-bit literal (4 words, MS first)
//             r  relative jump offset (bytes, from the word behind the offset word)
//             a  absolute jump target (bytes from the program's code start)
//             n  count word followed by that many words (call arguments, step lists)
//             c  count word followed by that many absolute targets (CASE table)
//             s  STRING literal: count word followed by one word per character
//             t  trace set-up: eight words, a count word, then that many words
//   comment what it does
//
// Type letters in comments: d destination, a/b sources, V DINT offset variable, L literal.
#pragma once

#include <cstddef>
#include <cstdint>

// clang-format off
#define Q7_OPCODE_LIST(X) \
  /* ---- arithmetic ------------------------------------------------------------- */ \
  X(1,   OP_NEG_DINT,        q7op_neg_dint,        "44",  "DINT d := -a (wraps)") \
  X(110, OP_NEG_DINT_LK,     q7op_neg_dint_lk,     "44",  "locked variant of 1") \
  X(2,   OP_NEG_REAL,        q7op_neg_real,        "44",  "REAL d := -a") \
  X(111, OP_NEG_REAL_LK,     q7op_neg_real_lk,     "44",  "locked variant of 2") \
  X(377, OP_NEG_SINT,        q7op_neg_sint,        "11",  "SINT d := -a") \
  X(376, OP_NEG_SINT_LK,     q7op_neg_sint_lk,     "11",  "locked variant of 377") \
  X(349, OP_NEG_INT,         q7op_neg_int,         "22",  "INT d := -a") \
  X(348, OP_NEG_INT_LK,      q7op_neg_int_lk,      "22",  "locked variant of 349") \
  X(289, OP_NEG_LINT,        q7op_neg_lint,        "88",  "LINT d := -a") \
  X(288, OP_NEG_LINT_LK,     q7op_neg_lint_lk,     "88",  "locked variant of 289") \
  X(321, OP_NEG_LREAL,       q7op_neg_lreal,       "88",  "LREAL d := -a") \
  X(320, OP_NEG_LREAL_LK,    q7op_neg_lreal_lk,    "88",  "locked variant of 321") \
  X(3,   OP_NOT_BOOL,        q7op_not_bool,        "11",  "BOOL d := (a = 0)") \
  X(112, OP_NOT_BOOL_LK,     q7op_not_bool_lk,     "11",  "locked variant of 3") \
  X(4,   OP_MUL_DINT,        q7op_mul_32,          "444", "32-bit d := a * b (DINT and UDINT)") \
  X(113, OP_MUL_DINT_LK,     q7op_mul_32_lk,       "444", "locked variant of 4") \
  X(500, OP_MUL_UDINT,       q7op_mul_32,          "444", "same as 4") \
  X(504, OP_MUL_UDINT_LK,    q7op_mul_32_lk,       "444", "same as 113") \
  X(5,   OP_MUL_REAL,        q7op_mul_real,        "444", "REAL d := a * b") \
  X(114, OP_MUL_REAL_LK,     q7op_mul_real_lk,     "444", "locked variant of 5") \
  X(379, OP_MUL_SINT,        q7op_mul_8,           "111", "8-bit d := a * b (SINT and USINT)") \
  X(378, OP_MUL_SINT_LK,     q7op_mul_8_lk,        "111", "locked variant of 379") \
  X(484, OP_MUL_USINT,       q7op_mul_8,           "111", "same as 379") \
  X(488, OP_MUL_USINT_LK,    q7op_mul_8_lk,        "111", "same as 378") \
  X(351, OP_MUL_INT,         q7op_mul_16,          "222", "16-bit d := a * b (INT and UINT)") \
  X(350, OP_MUL_INT_LK,      q7op_mul_16_lk,       "222", "locked variant of 351") \
  X(492, OP_MUL_UINT,        q7op_mul_16,          "222", "same as 351") \
  X(496, OP_MUL_UINT_LK,     q7op_mul_16_lk,       "222", "same as 350") \
  X(291, OP_MUL_LINT,        q7op_mul_lint,        "888", "LINT d := a * b") \
  X(290, OP_MUL_LINT_LK,     q7op_mul_lint_lk,     "888", "locked variant of 291") \
  X(323, OP_MUL_LREAL,       q7op_mul_lreal,       "888", "LREAL d := a * b") \
  X(322, OP_MUL_LREAL_LK,    q7op_mul_lreal_lk,    "888", "locked variant of 323") \
  X(6,   OP_DIV_DINT,        q7op_div_dint,        "444", "DINT d := a / b; b = 0: error 12, d := 0x7FFFFFFF") \
  X(115, OP_DIV_DINT_LK,     q7op_div_dint_lk,     "444", "locked variant of 6") \
  X(501, OP_DIV_UDINT,       q7op_div_udint,       "444", "UDINT d := a / b; b = 0: error 12, d := 0x7FFFFFFF") \
  X(505, OP_DIV_UDINT_LK,    q7op_div_udint_lk,    "444", "locked variant of 501") \
  X(7,   OP_DIV_REAL,        q7op_div_real,        "444", "REAL d := a / b; b = 0.0: error 12, d := 1.0e37") \
  X(116, OP_DIV_REAL_LK,     q7op_div_real_lk,     "444", "locked variant of 7") \
  X(381, OP_DIV_SINT,        q7op_div_sint,        "111", "SINT d := a / b; b = 0: error 21, d := 127") \
  X(380, OP_DIV_SINT_LK,     q7op_div_sint_lk,     "111", "locked variant of 381") \
  X(485, OP_DIV_USINT,       q7op_div_usint,       "111", "USINT d := a / b; b = 0: error 21, d := 127") \
  X(489, OP_DIV_USINT_LK,    q7op_div_usint_lk,    "111", "locked variant of 485") \
  X(353, OP_DIV_INT,         q7op_div_int,         "222", "INT d := a / b; b = 0: error 22, d := 32767") \
  X(352, OP_DIV_INT_LK,      q7op_div_int_lk,      "222", "locked variant of 353") \
  X(493, OP_DIV_UINT,        q7op_div_uint,        "222", "UINT d := a / b; b = 0: error 22, d := 32767") \
  X(497, OP_DIV_UINT_LK,     q7op_div_uint_lk,     "222", "locked variant of 493") \
  X(293, OP_DIV_LINT,        q7op_div_lint,        "888", "LINT d := a / b; b = 0: error 18, d := 0x7FFF...") \
  X(292, OP_DIV_LINT_LK,     q7op_div_lint_lk,     "888", "locked variant of 293") \
  X(325, OP_DIV_LREAL,       q7op_div_lreal,       "888", "LREAL d := a / b; b = 0.0: error 18, d := 1.0e307") \
  X(324, OP_DIV_LREAL_LK,    q7op_div_lreal_lk,    "888", "locked variant of 325") \
  X(8,   OP_ADD_DINT,        q7op_add_dint,        "444", "DINT d := a + b (wraps)") \
  X(117, OP_ADD_DINT_LK,     q7op_add_dint_lk,     "444", "locked variant of 8") \
  X(9,   OP_ADD_REAL,        q7op_add_real,        "444", "REAL d := a + b") \
  X(118, OP_ADD_REAL_LK,     q7op_add_real_lk,     "444", "locked variant of 9") \
  X(10,  OP_ADD_TIME,        q7op_add_time,        "TTT", "TIME d := a + b modulo 2^32") \
  X(283, OP_ADD_TIME_LK,     q7op_add_time_lk,     "TTT", "locked variant of 10") \
  X(11,  OP_CONCAT_STRING,   q7op_concat_string,   "vvv", "STRING d := a followed by b") \
  X(119, OP_CONCAT_STRING_LK,q7op_concat_string_lk,"vvv", "locked variant of 11") \
  X(383, OP_ADD_SINT,        q7op_add_sint,        "111", "8-bit d := a + b") \
  X(382, OP_ADD_SINT_LK,     q7op_add_sint_lk,     "111", "locked variant of 383") \
  X(355, OP_ADD_INT,         q7op_add_int,         "222", "16-bit d := a + b") \
  X(354, OP_ADD_INT_LK,      q7op_add_int_lk,      "222", "locked variant of 355") \
  X(295, OP_ADD_LINT,        q7op_add_lint,        "888", "LINT d := a + b") \
  X(294, OP_ADD_LINT_LK,     q7op_add_lint_lk,     "888", "locked variant of 295") \
  X(327, OP_ADD_LREAL,       q7op_add_lreal,       "888", "LREAL d := a + b") \
  X(326, OP_ADD_LREAL_LK,    q7op_add_lreal_lk,    "888", "locked variant of 327") \
  X(12,  OP_SUB_DINT,        q7op_sub_dint,        "444", "DINT d := a - b (wraps)") \
  X(120, OP_SUB_DINT_LK,     q7op_sub_dint_lk,     "444", "locked variant of 12") \
  X(13,  OP_SUB_REAL,        q7op_sub_real,        "444", "REAL d := a - b") \
  X(121, OP_SUB_REAL_LK,     q7op_sub_real_lk,     "444", "locked variant of 13") \
  X(14,  OP_SUB_TIME,        q7op_sub_time,        "TTT", "TIME d := a - b, 0 when a < b") \
  X(284, OP_SUB_TIME_LK,     q7op_sub_time_lk,     "TTT", "locked variant of 14") \
  X(385, OP_SUB_SINT,        q7op_sub_sint,        "111", "8-bit d := a - b") \
  X(384, OP_SUB_SINT_LK,     q7op_sub_sint_lk,     "111", "locked variant of 385") \
  X(357, OP_SUB_INT,         q7op_sub_int,         "222", "16-bit d := a - b") \
  X(356, OP_SUB_INT_LK,      q7op_sub_int_lk,      "222", "locked variant of 357") \
  X(297, OP_SUB_LINT,        q7op_sub_lint,        "888", "LINT d := a - b") \
  X(296, OP_SUB_LINT_LK,     q7op_sub_lint_lk,     "888", "locked variant of 297") \
  X(329, OP_SUB_LREAL,       q7op_sub_lreal,       "888", "LREAL d := a - b") \
  X(328, OP_SUB_LREAL_LK,    q7op_sub_lreal_lk,    "888", "locked variant of 329") \
  /* ---- comparisons: BOOL d := a op b; locked variants test bit 0x01 of d ----- */ \
  X(19,  OP_GT_DINT,         q7op_gt_dint,         "144", "d := a > b, signed 32-bit") \
  X(126, OP_GT_DINT_LK,      q7op_gt_dint_lk,      "144", "locked variant of 19") \
  X(20,  OP_GT_REAL,         q7op_gt_real,         "144", "d := a > b, REAL") \
  X(127, OP_GT_REAL_LK,      q7op_gt_real_lk,      "144", "locked variant of 20") \
  X(21,  OP_GT_TIME,         q7op_gt_time,         "1TT", "d := a > b, TIME (unsigned)") \
  X(129, OP_GT_TIME_LK,      q7op_gt_time_lk,      "1TT", "locked variant of 21") \
  X(22,  OP_GT_STRING,       q7op_gt_string,       "vvv", "d := compare(a, b) >= 1") \
  X(128, OP_GT_STRING_LK,    q7op_gt_string_lk,    "vvv", "locked variant of 22") \
  X(389, OP_GT_SINT,         q7op_gt_sint,         "111", "d := a > b, SINT") \
  X(388, OP_GT_SINT_LK,      q7op_gt_sint_lk,      "111", "locked variant of 389") \
  X(482, OP_GT_USINT,        q7op_gt_usint,        "111", "d := a > b, USINT") \
  X(486, OP_GT_USINT_LK,     q7op_gt_usint_lk,     "111", "locked variant of 482") \
  X(361, OP_GT_INT,          q7op_gt_int,          "122", "d := a > b, INT") \
  X(360, OP_GT_INT_LK,       q7op_gt_int_lk,       "122", "locked variant of 361") \
  X(490, OP_GT_UINT,         q7op_gt_uint,         "122", "d := a > b, UINT") \
  X(494, OP_GT_UINT_LK,      q7op_gt_uint_lk,      "122", "locked variant of 490") \
  X(498, OP_GT_UDINT,        q7op_gt_udint,        "144", "d := a > b, UDINT") \
  X(502, OP_GT_UDINT_LK,     q7op_gt_udint_lk,     "144", "locked variant of 498") \
  X(301, OP_GT_LINT,         q7op_gt_lint,         "188", "d := a > b, LINT") \
  X(300, OP_GT_LINT_LK,      q7op_gt_lint_lk,      "188", "locked variant of 301") \
  X(333, OP_GT_LREAL,        q7op_gt_lreal,        "188", "d := a > b, LREAL") \
  X(332, OP_GT_LREAL_LK,     q7op_gt_lreal_lk,     "188", "locked variant of 333") \
  X(27,  OP_GE_DINT,         q7op_ge_dint,         "144", "d := a >= b, signed 32-bit") \
  X(134, OP_GE_DINT_LK,      q7op_ge_dint_lk,      "144", "locked variant of 27") \
  X(28,  OP_GE_REAL,         q7op_ge_real,         "144", "d := a >= b, REAL") \
  X(135, OP_GE_REAL_LK,      q7op_ge_real_lk,      "144", "locked variant of 28") \
  X(29,  OP_GE_TIME,         q7op_ge_time,         "1TT", "d := a >= b, TIME") \
  X(137, OP_GE_TIME_LK,      q7op_ge_time_lk,      "1TT", "locked variant of 29") \
  X(30,  OP_GE_STRING,       q7op_ge_string,       "vvv", "d := compare(a, b) >= 0") \
  X(136, OP_GE_STRING_LK,    q7op_ge_string_lk,    "vvv", "locked variant of 30") \
  X(393, OP_GE_SINT,         q7op_ge_sint,         "111", "d := a >= b, SINT") \
  X(392, OP_GE_SINT_LK,      q7op_ge_sint_lk,      "111", "locked variant of 393") \
  X(483, OP_GE_USINT,        q7op_ge_usint,        "111", "d := a >= b, USINT") \
  X(487, OP_GE_USINT_LK,     q7op_ge_usint_lk,     "111", "locked variant of 483") \
  X(365, OP_GE_INT,          q7op_ge_int,          "122", "d := a >= b, INT") \
  X(364, OP_GE_INT_LK,       q7op_ge_int_lk,       "122", "locked variant of 365") \
  X(491, OP_GE_UINT,         q7op_ge_uint,         "122", "d := a >= b, UINT") \
  X(495, OP_GE_UINT_LK,      q7op_ge_uint_lk,      "122", "locked variant of 491") \
  X(499, OP_GE_UDINT,        q7op_ge_udint,        "144", "d := a >= b, UDINT") \
  X(503, OP_GE_UDINT_LK,     q7op_ge_udint_lk,     "144", "locked variant of 499") \
  X(305, OP_GE_LINT,         q7op_ge_lint,         "188", "d := a >= b, LINT") \
  X(304, OP_GE_LINT_LK,      q7op_ge_lint_lk,      "188", "locked variant of 305") \
  X(337, OP_GE_LREAL,        q7op_ge_lreal,        "188", "d := a >= b, LREAL") \
  X(336, OP_GE_LREAL_LK,     q7op_ge_lreal_lk,     "188", "locked variant of 337") \
  X(35,  OP_EQ_BOOL,         q7op_eq_8,            "111", "d := a = b, whole bytes") \
  X(141, OP_EQ_BOOL_LK,      q7op_eq_8_lk,         "111", "locked variant of 35") \
  X(395, OP_EQ_SINT,         q7op_eq_8,            "111", "same as 35") \
  X(394, OP_EQ_SINT_LK,      q7op_eq_8_lk,         "111", "same as 141") \
  X(367, OP_EQ_INT,          q7op_eq_16,           "122", "d := a = b, 16-bit") \
  X(366, OP_EQ_INT_LK,       q7op_eq_16_lk,        "122", "locked variant of 367") \
  X(31,  OP_EQ_DINT,         q7op_eq_32,           "144", "d := a = b, 32-bit") \
  X(138, OP_EQ_DINT_LK,      q7op_eq_32_lk,        "144", "locked variant of 31") \
  X(32,  OP_EQ_REAL,         q7op_eq_real,         "144", "d := a = b, REAL") \
  X(139, OP_EQ_REAL_LK,      q7op_eq_real_lk,      "144", "locked variant of 32") \
  X(33,  OP_EQ_TIME,         q7op_eq_time,         "1TT", "d := a = b, TIME") \
  X(142, OP_EQ_TIME_LK,      q7op_eq_time_lk,      "1TT", "locked variant of 33") \
  X(34,  OP_EQ_STRING,       q7op_eq_string,       "vvv", "d := compare(a, b) = 0") \
  X(140, OP_EQ_STRING_LK,    q7op_eq_string_lk,    "vvv", "locked variant of 34") \
  X(307, OP_EQ_LINT,         q7op_eq_lint,         "188", "d := a = b, 64-bit") \
  X(306, OP_EQ_LINT_LK,      q7op_eq_lint_lk,      "188", "locked variant of 307") \
  X(339, OP_EQ_LREAL,        q7op_eq_lreal,        "188", "d := a = b, LREAL") \
  X(338, OP_EQ_LREAL_LK,     q7op_eq_lreal_lk,     "188", "locked variant of 339") \
  X(40,  OP_NE_BOOL,         q7op_ne_8,            "111", "d := a <> b, whole bytes") \
  X(146, OP_NE_BOOL_LK,      q7op_ne_8_lk,         "111", "locked variant of 40") \
  X(397, OP_NE_SINT,         q7op_ne_8,            "111", "same as 40") \
  X(396, OP_NE_SINT_LK,      q7op_ne_8_lk,         "111", "same as 146") \
  X(369, OP_NE_INT,          q7op_ne_16,           "122", "d := a <> b, 16-bit") \
  X(368, OP_NE_INT_LK,       q7op_ne_16_lk,        "122", "locked variant of 369") \
  X(36,  OP_NE_DINT,         q7op_ne_32,           "144", "d := a <> b, 32-bit") \
  X(143, OP_NE_DINT_LK,      q7op_ne_32_lk,        "144", "locked variant of 36") \
  X(37,  OP_NE_REAL,         q7op_ne_real,         "144", "d := a <> b, REAL") \
  X(144, OP_NE_REAL_LK,      q7op_ne_real_lk,      "144", "locked variant of 37") \
  X(38,  OP_NE_TIME,         q7op_ne_time,         "1TT", "d := a <> b, TIME") \
  X(147, OP_NE_TIME_LK,      q7op_ne_time_lk,      "1TT", "locked variant of 38") \
  X(39,  OP_NE_STRING,       q7op_ne_string,       "vvv", "d := compare(a, b) <> 0") \
  X(145, OP_NE_STRING_LK,    q7op_ne_string_lk,    "vvv", "locked variant of 39") \
  X(309, OP_NE_LINT,         q7op_ne_lint,         "188", "d := a <> b, 64-bit") \
  X(308, OP_NE_LINT_LK,      q7op_ne_lint_lk,      "188", "locked variant of 309") \
  X(341, OP_NE_LREAL,        q7op_ne_lreal,        "188", "d := a <> b, LREAL") \
  X(340, OP_NE_LREAL_LK,     q7op_ne_lreal_lk,     "188", "locked variant of 341") \
  /* ---- moves and indexed access (V = DINT element offset) --------------------- */ \
  X(44,  OP_MOVE_BOOL,       q7op_move_8,          "11",  "8-bit d := a") \
  X(151, OP_MOVE_BOOL_LK,    q7op_move_8_lk,       "11",  "locked variant of 44") \
  X(399, OP_MOVE_SINT,       q7op_move_8,          "11",  "same as 44") \
  X(398, OP_MOVE_SINT_LK,    q7op_move_8_lk,       "11",  "same as 151") \
  X(371, OP_MOVE_INT,        q7op_move_16,         "22",  "16-bit d := a") \
  X(370, OP_MOVE_INT_LK,     q7op_move_16_lk,      "22",  "locked variant of 371") \
  X(45,  OP_MOVE_DINT,       q7op_move_32,         "44",  "32-bit d := a") \
  X(152, OP_MOVE_DINT_LK,    q7op_move_32_lk,      "44",  "locked variant of 45") \
  X(46,  OP_MOVE_REAL,       q7op_move_32,         "44",  "REAL d := a (bits)") \
  X(153, OP_MOVE_REAL_LK,    q7op_move_32_lk,      "44",  "locked variant of 46") \
  X(47,  OP_MOVE_TIME,       q7op_move_time,       "TT",  "TIME d := a") \
  X(155, OP_MOVE_TIME_LK,    q7op_move_time_lk,    "TT",  "locked variant of 47") \
  X(48,  OP_MOVE_STRING,     q7op_move_string,     "vv",  "STRING d := a") \
  X(154, OP_MOVE_STRING_LK,  q7op_move_string_lk,  "vv",  "locked variant of 48") \
  X(311, OP_MOVE_LINT,       q7op_move_64,         "88",  "64-bit d := a") \
  X(310, OP_MOVE_LINT_LK,    q7op_move_64_lk,      "88",  "locked variant of 311") \
  X(343, OP_MOVE_LREAL,      q7op_move_64,         "88",  "LREAL d := a (bits)") \
  X(342, OP_MOVE_LREAL_LK,   q7op_move_64_lk,      "88",  "locked variant of 343") \
  X(55,  OP_LDX_BOOL,        q7op_ldx_8,           "1v4", "8-bit d := element a + V") \
  X(161, OP_LDX_BOOL_LK,     q7op_ldx_8_lk,        "1v4", "locked variant of 55") \
  X(401, OP_LDX_SINT,        q7op_ldx_8,           "1v4", "same as 55") \
  X(400, OP_LDX_SINT_LK,     q7op_ldx_8_lk,        "1v4", "same as 161") \
  X(373, OP_LDX_INT,         q7op_ldx_16,          "2v4", "16-bit d := element a + V") \
  X(372, OP_LDX_INT_LK,      q7op_ldx_16_lk,       "2v4", "locked variant of 373") \
  X(56,  OP_LDX_DINT,        q7op_ldx_32,          "4v4", "32-bit d := element a + V") \
  X(162, OP_LDX_DINT_LK,     q7op_ldx_32_lk,       "4v4", "locked variant of 56") \
  X(57,  OP_LDX_REAL,        q7op_ldx_32,          "4v4", "REAL d := element a + V") \
  X(163, OP_LDX_REAL_LK,     q7op_ldx_32_lk,       "4v4", "locked variant of 57") \
  X(58,  OP_LDX_TIME,        q7op_ldx_time,        "Tv4", "TIME d := element a + V") \
  X(165, OP_LDX_TIME_LK,     q7op_ldx_time_lk,     "Tv4", "locked variant of 58") \
  X(59,  OP_LDX_STRING,      q7op_ldx_string,      "vvv", "STRING d := element a + V") \
  X(164, OP_LDX_STRING_LK,   q7op_ldx_string_lk,   "vvv", "locked variant of 59") \
  X(313, OP_LDX_LINT,        q7op_ldx_64,          "8v4", "64-bit d := element a + V") \
  X(312, OP_LDX_LINT_LK,     q7op_ldx_64_lk,       "8v4", "locked variant of 313") \
  X(345, OP_LDX_LREAL,       q7op_ldx_64,          "8v4", "LREAL d := element a + V") \
  X(344, OP_LDX_LREAL_LK,    q7op_ldx_64_lk,       "8v4", "locked variant of 345") \
  X(60,  OP_STX_BOOL,        q7op_stx_8,           "v41", "8-bit element d + V := a") \
  X(166, OP_STX_BOOL_LK,     q7op_stx_8_lk,        "v41", "locked variant of 60 (tests the element)") \
  X(403, OP_STX_SINT,        q7op_stx_8,           "v41", "same as 60") \
  X(402, OP_STX_SINT_LK,     q7op_stx_8_lk,        "v41", "same as 166") \
  X(375, OP_STX_INT,         q7op_stx_16,          "v42", "16-bit element d + V := a") \
  X(374, OP_STX_INT_LK,      q7op_stx_16_lk,       "v42", "locked variant of 375") \
  X(61,  OP_STX_DINT,        q7op_stx_32,          "v44", "32-bit element d + V := a") \
  X(167, OP_STX_DINT_LK,     q7op_stx_32_lk,       "v44", "locked variant of 61") \
  X(62,  OP_STX_REAL,        q7op_stx_32,          "v44", "REAL element d + V := a") \
  X(168, OP_STX_REAL_LK,     q7op_stx_32_lk,       "v44", "locked variant of 62") \
  X(63,  OP_STX_TIME,        q7op_stx_time,        "v4T", "TIME element d + V := a") \
  X(256, OP_STX_TIME_LK,     q7op_stx_time_lk,     "v4T", "locked variant of 63") \
  X(64,  OP_STX_STRING,      q7op_stx_string,      "vvv", "STRING element d + V := a") \
  X(169, OP_STX_STRING_LK,   q7op_stx_string_lk,   "vvv", "locked variant of 64") \
  X(315, OP_STX_LINT,        q7op_stx_64,          "v48", "64-bit element d + V := a") \
  X(314, OP_STX_LINT_LK,     q7op_stx_64_lk,       "v48", "locked variant of 315") \
  X(347, OP_STX_LREAL,       q7op_stx_64,          "v48", "LREAL element d + V := a") \
  X(346, OP_STX_LREAL_LK,    q7op_stx_64_lk,       "v48", "locked variant of 347") \
  /* ---- logic and bit masks ----------------------------------------------------- */ \
  X(41,  OP_OR_BOOL,         q7op_or_bool,         "111", "d := a OR b, bitwise on bytes") \
  X(148, OP_OR_BOOL_LK,      q7op_or_bool_lk,      "111", "locked variant of 41") \
  X(42,  OP_AND_BOOL,        q7op_and_bool,        "111", "d := a AND b, bitwise") \
  X(149, OP_AND_BOOL_LK,     q7op_and_bool_lk,     "111", "locked variant of 42") \
  X(43,  OP_XOR_BOOL,        q7op_xor_bool,        "111", "d := a XOR b, bitwise") \
  X(150, OP_XOR_BOOL_LK,     q7op_xor_bool_lk,     "111", "locked variant of 43") \
  X(509, OP_TESTBITS_8,      q7op_testbits_8,      "111", "BOOL d := (a AND b) <> 0, 8-bit a, b") \
  X(517, OP_TESTBITS_8_LK,   q7op_testbits_8_lk,   "111", "locked variant of 509") \
  X(510, OP_TESTBITS_16,     q7op_testbits_16,     "122", "the same on 16-bit a, b") \
  X(518, OP_TESTBITS_16_LK,  q7op_testbits_16_lk,  "122", "locked variant of 510") \
  X(511, OP_TESTBITS_32,     q7op_testbits_32,     "144", "the same on 32-bit a, b") \
  X(519, OP_TESTBITS_32_LK,  q7op_testbits_32_lk,  "144", "locked variant of 511") \
  X(513, OP_SETBITS_8,       q7op_setbits_8,       "111", "8-bit d, mask a, BOOL c: c ? d OR a : d AND NOT a") \
  X(521, OP_SETBITS_8_LK,    q7op_setbits_8_lk,    "111", "locked variant of 513") \
  X(514, OP_SETBITS_16,      q7op_setbits_16,      "221", "the same on 16-bit d, a") \
  X(522, OP_SETBITS_16_LK,   q7op_setbits_16_lk,   "221", "locked variant of 514") \
  X(515, OP_SETBITS_32,      q7op_setbits_32,      "441", "the same on 32-bit d, a") \
  X(523, OP_SETBITS_32_LK,   q7op_setbits_32_lk,   "441", "locked variant of 515") \
  /* ---- constants (d = 0: store at the raw address, when one is set) ------------ */ \
  X(261, OP_SET_TRUE,        q7op_set_true,        "1",   "BOOL d := 1") \
  X(263, OP_SET_TRUE_LK,     q7op_set_true_lk,     "1",   "locked variant of 261") \
  X(262, OP_SET_FALSE,       q7op_set_false,       "1",   "BOOL d := 0") \
  X(264, OP_SET_FALSE_LK,    q7op_set_false_lk,    "1",   "locked variant of 262") \
  X(404, OP_CONST_8,         q7op_const_8,         "1w",  "8-bit d := low byte of L") \
  X(405, OP_CONST_8_LK,      q7op_const_8_lk,      "1w",  "locked variant of 404") \
  X(267, OP_CONST_16,        q7op_const_16,        "2w",  "16-bit d := L") \
  X(268, OP_CONST_16_LK,     q7op_const_16_lk,     "2w",  "locked variant of 267") \
  X(271, OP_CONST_32,        q7op_const_32,        "4D",  "32-bit d := L (DINT, UDINT or REAL bits)") \
  X(272, OP_CONST_32_LK,     q7op_const_32_lk,     "4D",  "locked variant of 271") \
  X(279, OP_CONST_TIME,      q7op_const_time,      "TD",  "TIME d := L") \
  X(280, OP_CONST_TIME_LK,   q7op_const_time_lk,   "TD",  "locked variant of 279") \
  X(316, OP_CONST_64,        q7op_const_64,        "8Q",  "64-bit d := L (LINT, ULINT or LREAL bits)") \
  X(317, OP_CONST_64_LK,     q7op_const_64_lk,     "8Q",  "locked variant of 316") \
  X(408, OP_CONST_STRING,    q7op_const_string,    "vs",  "STRING d := literal (cut at d's capacity)") \
  X(409, OP_CONST_STRING_LK, q7op_const_string_lk, "vs",  "locked variant of 408") \
  /* ---- locks (forcing from the workstation) ----------------------------------- */ \
  X(265, OP_LOCK_8,          q7op_lock_8,          "w",   "lock bit 0x01 of index") \
  X(406, OP_LOCK_8_ALT,      q7op_lock_8,          "w",   "same as 265") \
  X(266, OP_UNLOCK_8,        q7op_unlock_8,        "w",   "unlock bit 0x01 of index") \
  X(407, OP_UNLOCK_8_ALT,    q7op_unlock_8,        "w",   "same as 266") \
  X(269, OP_LOCK_16,         q7op_lock_16,         "w",   "lock bit 0x02") \
  X(270, OP_UNLOCK_16,       q7op_unlock_16,       "w",   "unlock bit 0x02") \
  X(273, OP_LOCK_32,         q7op_lock_32,         "w",   "lock bit 0x04") \
  X(274, OP_UNLOCK_32,       q7op_unlock_32,       "w",   "unlock bit 0x04") \
  X(318, OP_LOCK_64,         q7op_lock_64,         "w",   "lock bit 0x08") \
  X(319, OP_UNLOCK_64,       q7op_unlock_64,       "w",   "unlock bit 0x08") \
  X(281, OP_LOCK_TIME,       q7op_lock_time,       "w",   "lock bit 0x10") \
  X(282, OP_UNLOCK_TIME,     q7op_unlock_time,     "w",   "unlock bit 0x10") \
  X(410, OP_LOCK_STRING,     q7op_lock_string,     "w",   "lock bit 0x20") \
  X(411, OP_UNLOCK_STRING,   q7op_unlock_string,   "w",   "unlock bit 0x20") \
  X(554, OP_UNLOCK_ALL,      q7op_unlock_all,      "",    "clear every lock") \
  /* ---- edges, running TIME values, conversion ---------------------------------- */ \
  X(197, OP_RISING_EDGE,     q7op_rising_edge,     "111", "d := in AND NOT mem (not in the first cycle after a change); mem := in") \
  X(204, OP_RISING_EDGE_LK,  q7op_rising_edge_lk,  "111", "locked variant of 197") \
  X(196, OP_FALLING_EDGE,    q7op_falling_edge,    "111", "d := NOT in AND mem (same exception); mem := in") \
  X(203, OP_FALLING_EDGE_LK, q7op_falling_edge_lk, "111", "locked variant of 196") \
  X(275, OP_TIMER_START,     q7op_timer_start,     "T",   "start running the TIME variable") \
  X(277, OP_TIMER_START_LK,  q7op_timer_start_lk,  "T",   "locked variant of 275") \
  X(276, OP_TIMER_STOP,      q7op_timer_stop,      "T",   "stop running the TIME variable") \
  X(278, OP_TIMER_STOP_LK,   q7op_timer_stop_lk,   "T",   "locked variant of 276") \
  X(538, OP_TIMER_START_RAW, q7op_timer_start_raw, "v",   "start the TIME at raw offset V") \
  X(539, OP_TIMER_STOP_RAW,  q7op_timer_stop_raw,  "v",   "stop the TIME at raw offset V") \
  X(205, OP_CONVERT,         q7op_convert,         "vvww","d := a converted (d type, a type)") \
  X(207, OP_CONVERT_LK,      q7op_convert_lk,      "vvww","locked variant of 205 (bit from d's type)") \
  /* ---- raw data segment -------------------------------------------------------- */ \
  X(531, OP_RAW_LOAD,        q7op_raw_load,        "wvv", "type t, d := value at raw offset V") \
  X(566, OP_RAW_LOAD_ALT,    q7op_raw_load,        "wvv", "same as 531") \
  X(532, OP_RAW_STORE,       q7op_raw_store,       "wvv", "type t, value of a -> raw offset V") \
  X(567, OP_RAW_STORE_ALT,   q7op_raw_store,       "wvv", "same as 532") \
  X(533, OP_RAW_ADDRESS,     q7op_raw_address,     "D",   "raw address := L (for the next constant store to index 0)") \
  X(555, OP_RAW_COPY,        q7op_raw_copy,        "vvv", "copy V3 raw bytes from offset V2 to offset V1") \
  X(553, OP_RAW_POINTER,     q7op_raw_pointer,     "vv",  "DINT d := address of the raw segment + V") \
  X(552, OP_ADDRESS_OF,      q7op_address_of,      "vwvv","DINT d := address of variable (t, base + V)") \
  /* ---- control flow ------------------------------------------------------------ */ \
  X(67,  OP_JMP,             q7op_jmp,             "r",   "jump relative") \
  X(65,  OP_JMPT,            q7op_jmpt,            "1r",  "jump relative when the BOOL is not 0") \
  X(66,  OP_JMPF,            q7op_jmpf,            "1r",  "jump relative when the BOOL is 0") \
  X(528, OP_JMPA,            q7op_jmpa,            "a",   "jump absolute") \
  X(529, OP_JMPAT,           q7op_jmpat,           "1a",  "jump absolute when the BOOL is not 0") \
  X(530, OP_JMPAF,           q7op_jmpaf,           "1a",  "jump absolute when the BOOL is 0") \
  X(544, OP_JMPA_EQ,         q7op_jmpa_eq,         "a44", "jump absolute when the two DINTs are equal") \
  X(543, OP_CASE,            q7op_case,            "4c",  "k = low 16 bits of DINT; k < n: jump to target k") \
  X(423, OP_CALL_PROGRAM,    q7op_call_program,    "w",   "call a program as a subroutine") \
  X(68,  OP_RET,             q7op_ret,             "",    "return to the caller; at depth 0 the pass ends") \
  X(234, OP_RET_ALT,         q7op_ret,             "",    "same as 68") \
  X(506, OP_WAIT_MARK,       q7op_wait_mark,       "",    "saved position := this instruction") \
  X(507, OP_WAIT,            q7op_wait,            "1",   "BOOL 0: save the call stack and end the pass") \
  X(508, OP_STEP_POINT,      q7op_step_point,      "w",   "debugger step point with a marker word") \
  X(421, OP_CYCLE_DIVIDER,   q7op_cycle_divider,   "ww",  "run only every n-th cycle, in phase") \
  X(422, OP_RANGE_CHECK,     q7op_range_check,     "4ww", "DINT outside low..high: error 32") \
  X(564, OP_LOOP_START,      q7op_loop_start,      "",    "loop-guard head := here, counter := 1,000,000") \
  X(565, OP_LOOP_BACK,       q7op_loop_back,       "4",   "jump to the loop-guard head until the counter runs out") \
  X(526, OP_NOP,             q7op_nop,             "",    "nothing") \
  X(534, OP_NOP_ALT,         q7op_nop,             "",    "same as 526") \
  X(542, OP_NOP1,            q7op_nop1,            "w",   "nothing, one operand word") \
  /* ---- calls of functions and blocks --------------------------------------------- */ \
  X(285, OP_CALL_STF,        q7op_call_stf,        "wn",  "standard function N with arguments") \
  X(286, OP_CALL_CFUNC,      q7op_call_cfunc,      "wnw", "C function with arguments and a trailing word") \
  X(287, OP_CALL_FB,         q7op_call_fb,         "wn",  "block instance with arguments") \
  X(535, OP_CALL_FB_RAW,     q7op_call_fb_raw,     "vn",  "block instance numbered at raw offset V") \
  X(536, OP_CHECK_CFUNC,     q7op_check_cfunc,     "w",   "C function supports these argument types?") \
  X(537, OP_CHECK_FB_RAW,    q7op_check_fb_raw,    "v",   "block at raw offset V supports these argument types?") \
  /* ---- program control --------------------------------------------------------- */ \
  X(187, OP_PRG_START,       q7op_prg_start,       "w",   "start program P") \
  X(188, OP_PRG_SUSPEND,     q7op_prg_suspend,     "w",   "suspend program P") \
  X(189, OP_PRG_STOP,        q7op_prg_stop,        "w",   "stop program P") \
  X(190, OP_PRG_RESUME,      q7op_prg_resume,      "w",   "resume program P") \
  X(193, OP_PRG_STATUS,      q7op_prg_status,      "vw",  "DINT d := 1 active, 2 suspended, else 0") \
  X(200, OP_PRG_STATUS_LK,   q7op_prg_status_lk,   "vw",  "locked variant of 193") \
  /* ---- SFC (S step, T transition, R relative, A absolute) ------------------------ */ \
  X(412, OP_SFC_STEP,        q7op_sfc_step,        "wrrr","step block head: S, activate R1, deactivate R2, skip R3") \
  X(413, OP_SFC_TRANS,       q7op_sfc_trans,       "rwn", "transition R, T, upstream steps") \
  X(414, OP_SFC_DEACTIVATE,  q7op_sfc_deactivate,  "wn",  "T fired: listed steps := to be deactivated") \
  X(415, OP_SFC_ACTIVATE,    q7op_sfc_activate,    "wn",  "T fired: listed steps := to be activated; break") \
  X(416, OP_SFC_INIT,        q7op_sfc_init,        "wn",  "first pass: listed steps := to be activated") \
  X(417, OP_SFC_TRANS1,      q7op_sfc_trans1,      "rww", "transition R, T with one upstream step S") \
  X(418, OP_SFC_FIRE1,       q7op_sfc_fire1,       "www", "T fired: S1 := to be deactivated, S2 := to be activated") \
  X(419, OP_SFC_INIT1,       q7op_sfc_init1,       "ww",  "first pass: step S := to be activated") \
  X(420, OP_SFC_END,         q7op_sfc_end,         "n",   "end of the chart's pass; stops listed children") \
  X(107, OP_TRANS_SET,       q7op_trans_set,       "wv",  "value of T := BOOL") \
  X(549, OP_TRANS_BREAK,     q7op_trans_break,     "w",   "pause when T's break flag is set") \
  X(550, OP_TRANS_JMPAF,     q7op_trans_jmpaf,     "wa",  "jump to A when T's value is 0") \
  X(545, OP_PRGFLAGS_JMPA,   q7op_prgflags_jmpa,   "wa",  "jump to A unless started status AND mask") \
  X(546, OP_PRGFLAGS_SET,    q7op_prgflags_set,    "w",   "started program's status := value") \
  X(551, OP_SFC_KILL_JMPA,   q7op_sfc_kill_jmpa,   "va",  "being stopped: DINT := 0 and jump to A") \
  X(547, OP_STEP_SET,        q7op_step_set,        "ww",  "step S's state := value") \
  X(548, OP_STEP_CLOCK,      q7op_step_clock,      "ww",  "advance (flag <> 0) or reset S's activation time") \
  X(208, OP_STEP_ACTIVE,     q7op_step_active,     "vw",  "BOOL d := S not inactive (lock-tested)") \
  X(209, OP_STEP_TIME,       q7op_step_time,       "vw",  "TIME d := S's activation time (lock-tested)") \
  X(540, OP_STEP_MARK,       q7op_step_mark,       "ww",  "mark word of S (0: all) := value") \
  X(541, OP_TRANS_SETBREAK,  q7op_trans_setbreak,  "ww",  "break flag of T (0: all) := value") \
  /* ---- debugger and status ---------------------------------------------------- */ \
  X(257, OP_PAUSE,           q7op_pause,           "",    "clear run and step mode") \
  X(258, OP_RUN,             q7op_run,             "",    "run: clear stopped and step mode") \
  X(259, OP_ONE_CYCLE,       q7op_one_cycle,       "",    "clear step mode, request one cycle") \
  X(525, OP_STEP_MODE,       q7op_step_mode,       "",    "when not running: step mode and one cycle") \
  X(260, OP_SET_PERIOD,      q7op_set_period,      "D",   "configured cycle period := L microseconds") \
  X(527, OP_SET_BREAKPOINT,  q7op_set_breakpoint,  "www", "set or clear a breakpoint (program, position, kind)") \
  X(480, OP_TRACE_SETUP,     q7op_trace_setup,     "t",   "BOOL recorder set-up") \
  X(481, OP_TRACE_COMMAND,   q7op_trace_command,   "ww",  "BOOL recorder start / stop")
// clang-format on

// Instruction numbers. Numbers 1..567 not named here are refused with error 8.
enum Q7Opcode : uint16_t {
// Turns one list row into one enumerator and throws away the handler, shape and comment columns.
// The row for number 1 becomes OP_NEG_DINT = 1, and the comma it leaves behind the last row is
// legal in an enum. Because the handler name is dropped here, and again by the table macro further
// down, this header compiles without any declaration of the q7op_ functions. The value is written
// out from the row, so the order of the rows has no influence on it.
#define Q7_OPCODE_ENUM(num, name, handler, shape, comment) name = num,
  // Expands the whole list in place, so a new row gets its enumerator without an edit here. A
  // repeated name stops the build, but two different names with the same number are legal in C++,
  // so unique numbers have to be kept by whoever edits the list. Inside the list use block
  // comments: the backslashes join all its lines into one before comments are removed, so a
  // double-slash comment would swallow every row behind it. The last row has no backslash and
  // needs one when another row follows.
  Q7_OPCODE_LIST(Q7_OPCODE_ENUM)
#undef Q7_OPCODE_ENUM
};

// Highest instruction number; the dispatch table has one entry per number 1..Q7_OPCODE_MAX.
constexpr uint16_t Q7_OPCODE_MAX = 567;

// Words one operand-shape character stands for, without the words a count adds.
constexpr unsigned Q7OpShapeWords(char c) {
  // The character tells the kind of operand, and its value as a digit is not a length. An '8' is
  // an index into the 64-bit table and takes one word like any other index, while a 64-bit literal
  // written into the code is 'Q' and takes four. Upper and lower case are different operands too:
  // 'T' is a one-word TIME index, but 't' is the nine-word trace set-up.
  switch (c) {
    // A 32-bit literal is cut into two 16-bit words with the high half first. A period of
    // 1,000,000 microseconds is 0x000F4240, so OP_SET_PERIOD carries 0x000F and then 0x4240, and
    // with the opcode word it is three words long. Code that writes or reads such an operand must
    // keep that order whatever the byte order of the host.
    case 'D': return 2;
    // Four words of 16 bits hold one 64-bit value, most significant word first. The literal
    // 0x0001000200030004 is therefore stored as the words 1, 2, 3, 4. In the list this character
    // stands in the two OP_CONST_64 rows, whose shape "8Q" gives one opcode word, one index word
    // and four literal words, six in all.
    case 'Q': return 4;
    // Nine is the eight set-up words plus the count word behind them. The words announced by that
    // count come on top and are not included: a trace set-up whose count word says 3 has 1 opcode
    // word, these 9 and 3 more, 13 words together. The count is the last of the nine, so all nine
    // must be known to lie inside the program before it can be read.
    case 't': return 9;
    // Covers the variable indexes, literal words, relative offsets and absolute targets, which are
    // one word each, and also 'n', 'c' and 's', for which just the count word is meant. An unknown
    // character lands here as well and counts as one word without any error, so a new operand kind
    // that is wider needs its own case above; otherwise the lengths of the instructions using it
    // come out too short.
    default: return 1;
  }
}

// Fixed length of an instruction in words, the opcode word included.
constexpr unsigned Q7OpFixedWords(const char* shape) {
  // Starts at one for the opcode word, so an instruction with an empty shape, such as OP_RET or
  // OP_NOP, still has length 1 and a walk over the code moves forward at each instruction. The
  // result is in 16-bit words, while jump offsets and targets are in bytes: the four words of
  // OP_ADD_DINT (shape "444") are eight bytes.
  unsigned n = 1;
  // Adds up the operands until the terminating zero of the string, so the shape must be a real
  // string and not null; no operands means "", which skips the loop. For OP_CONST_32 with shape
  // "4D" the sum goes from 1 to 2 for the index and to 4 for the literal. Being constexpr, the sum
  // can be formed at compile time from a literal shape, and the same function also works at run
  // time on the shape of a table row.
  for (const char* p = shape; *p; ++p) n += Q7OpShapeWords(*p);
  // For shapes with 'n', 'c', 's' or 't' this is the smallest possible length, reached when the
  // count is 0. OP_CALL_STF ("wn") gives 3, and with four arguments the instruction really
  // occupies 7 words, so stepping to the next instruction needs the count added. Words behind the
  // counted part are included but move back with it: OP_CALL_CFUNC ("wnw") gives 4, and with two
  // arguments it is 6 words long, its trailing word being the sixth.
  return n;
}

// Instructions that never continue behind themselves: the last word of a program may be one.
constexpr bool Q7Op_NoFallthrough(uint16_t n) {
  // Conditional jumps are missing on purpose, since they go on with the next instruction when
  // their condition does not hold; the same goes for OP_CASE when k is not below n, and for
  // OP_LOOP_BACK once its counter has run out. A program ending in one of those would run past its
  // last word. The test is by number and not by handler, which is why OP_RET_ALT is named beside
  // OP_RET: another number given to one of these behaviours has to be added here too. Numbers
  // outside the list yield false.
  return n == OP_JMP || n == OP_JMPA || n == OP_RET || n == OP_RET_ALT || n == OP_SFC_END;
}

// One row of the list, for tools (assembler, disassembler, tests).
struct Q7OpInfo {
  // Equal to the Q7Opcode enumerator of the same row, as both come from the same list column. It
  // has to be stored because the position in the table says nothing about it: the table begins
  // with 1, 110, 2, 111, 377. The fields from here on must keep their order, since each row is
  // filled by position and not by field name.
  uint16_t number;
  // Made from the enumerator by the preprocessor, so text and enumerator cannot drift apart when
  // one is renamed. Numbers that share a handler still have different names, which lets a name
  // lead back to exactly one number: "OP_MOVE_SINT" is 399 and "OP_MOVE_BOOL" is 44, although both
  // run q7op_move_8. The text is a string literal that lives as long as the program and must not
  // be freed.
  const char* name;    // "OP_ADD_DINT"
  // Can be handed to Q7OpFixedWords as it is, because an instruction without operands has an empty
  // string here and not a null pointer. The characters stand in the order of the operand words, so
  // a reader can walk string and code side by side. It must look out for 'n', 'c', 's' and 't' on
  // the way: after their count word the code position has to move on by the count before the next
  // character applies.
  const char* shape;   // operand shape string (see above)
  // Text for people, with cross references written as plain numbers: the row of 500 says "same as
  // 4" and that of 110 says "locked variant of 1". To show what such an instruction does, a tool
  // has to look at the row referred to as well. The compiler does not check these numbers, so a
  // row that gets another number leaves stale references unless the texts are changed with it.
  const char* comment;
};

// Rows stand in list order, grouped by purpose and not sorted by number, so the table can be
// neither indexed by instruction number nor searched by halving. As an inline variable it is one
// object shared by all source files that include this header, so a row has the same address
// everywhere and pointers to rows may be compared. The array takes its length from the list, and
// the macro leaves out the handler, so tools can use the table without linking the interpreter.
inline constexpr Q7OpInfo kQ7OpInfo[] = {
#define Q7_OPCODE_INFO(num, name, handler, shape, comment) {num, #name, shape, comment},
    Q7_OPCODE_LIST(Q7_OPCODE_INFO)
#undef Q7_OPCODE_INFO
};

// Divides the bytes of the whole array by those of one row, which follows the list without a
// figure to maintain. It counts rows and not behaviours: 4 and 500 run the same handler and count
// twice. It is also not a limit for instruction numbers, which reach up to Q7_OPCODE_MAX and have
// gaps between them, so a loop over kQ7OpInfo ends at this value while a table indexed by number
// needs the other one.
inline constexpr size_t kQ7OpCount = sizeof(kQ7OpInfo) / sizeof(kQ7OpInfo[0]);
// The figure is written by hand so that a change in the number of rows is noticed: adding or
// losing a row stops the build until the number, here and in the message, is changed as well. Rows
// swallowed by a stray comment inside the list would show up in this way. The check sees the total
// and nothing else, so one row removed and another added pass it, and so does a row that repeats a
// number already in use.
static_assert(kQ7OpCount == 345, "the instruction set has 345 implemented numbers");

// The row of an instruction number, or null when the number is refused (error 8).
inline const Q7OpInfo* Q7Op_Find(uint16_t number) {
  // Goes through the rows from the front, as their order allows no shortcut, which costs up to
  // kQ7OpCount comparisons per call; that suits tools better than a path taken for each executed
  // instruction. The loop variable has to be a reference: with a copy, the address returned below
  // would point to a local that is gone after the return. As it is, the result points into the
  // constant table and stays valid for the whole run. If a number stood in two rows, the first
  // would win.
  for (const Q7OpInfo& i : kQ7OpInfo)
    if (i.number == number) return &i;
  // Reached after all rows were compared without a match, for 0, for numbers above Q7_OPCODE_MAX
  // and for the gaps in between: 15, for example, has no row, as the list has nothing from 15 to
  // 18. A caller decoding unknown words must test for null before it reads the shape. Without a
  // shape there is no length either, so a decoder cannot tell where the next instruction would
  // begin.
  return nullptr;
}

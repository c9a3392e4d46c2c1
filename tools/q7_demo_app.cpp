#include "tools/q7_demo_app.h"

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"

std::vector<uint8_t> Q7Demo_BuildImage(std::string* error, Q7DemoVars* vars) {
  Q7ImageBuilder b;
  b.app(Q7DEMO_NAME, Q7DEMO_VERSION).period_ms(Q7DEMO_PERIOD_MS).build_stamp(20261215);
  // The identifier a compiler stamps on its output; the status window shows it as "CRC=".
  b.code_id(0x5A3C9E17);
  // Spare room behind every table, so that an updated demo can be changed on-line.
  b.room(8);
  Q7Var count = b.var_dint("COUNT", 0);
  b.var_dint("PHASE", 0);
  b.var_dint("ONE", 1);
  b.var_dint("ZERO", 0);
  b.var_dint("EVERY", Q7DEMO_TOGGLE_EVERY);
  Q7Var lamp = b.var_bool("LAMP", false);
  b.var_bool("WRAP", false);
  b.var_string("GREETING", 40, Q7DEMO_GREETING);
  b.var_string("TEXT", 12);
  Q7Var message = b.var_string("MESSAGE", 60);
  b.string_buffer_min(512);

  Q7Asm a(b.names());
  a.code(R"(
      ADD_DINT       COUNT, COUNT, ONE
      ADD_DINT       PHASE, PHASE, ONE
      GE_DINT        WRAP, PHASE, EVERY
      JMPF           WRAP, shown
      MOVE_DINT      PHASE, ZERO
      NOT_BOOL       LAMP, LAMP
    shown:
      CONVERT        TEXT, COUNT, 5, 2
      CONCAT_STRING  MESSAGE, GREETING, TEXT
      RET
  )");
  std::vector<uint16_t> words = a.finish();
  if (words.empty()) {
    if (error) *error = a.error();
    return {};
  }
  b.program("MAIN", words);
  if (vars) *vars = Q7DemoVars{count.index, lamp.index, message.index};
  return b.build();
}

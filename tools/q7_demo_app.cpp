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
  // The backplane: 16 inputs of the board in slot 0, 16 outputs of the board in slot 1.
  Q7Var switch0 = b.var_bool("SWITCH0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("SWITCH" + std::to_string(i), false);
  Q7Var light0 = b.var_bool("LIGHT0", false);
  for (int i = 1; i < 16; ++i) b.var_bool("LIGHT" + std::to_string(i), false);
  Q7Var on = b.var_bool("ON", true);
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
      MOVE_BOOL      LIGHT0, LAMP
      MOVE_BOOL      LIGHT1, SWITCH0
      RET
  )");
  std::vector<uint16_t> words = a.finish();
  if (words.empty()) {
    if (error) *error = a.error();
    return {};
  }
  b.program("MAIN", words);
  // Optional devices: without the boards in the controller the demo runs as before, with
  // no board error.
  b.io_config(Q7Builder_IoChain({{Q7DEMO_INPUT_TYPE, Q7DEMO_INPUT_SLOT, switch0.index, 16, 1},
                                 {Q7DEMO_OUTPUT_TYPE, Q7DEMO_OUTPUT_SLOT, light0.index, 16, 1}}));
  if (vars)
    *vars = Q7DemoVars{count.index, lamp.index, message.index, switch0.index, light0.index,
                       on.index};
  return b.build();
}

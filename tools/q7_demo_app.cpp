#include "tools/q7_demo_app.h"

#include "tests/asm/q7_asm.h"
#include "tests/builder/q7_image_builder.h"
#include "tests/modbus/mb_section.h"

namespace {

// The slave map of q7_demo_app.h: every value the demo shows, and one holding register
// whose bits a Modbus master sets to turn lights on.
Bytes DemoSlaveMap(const Q7DemoVars& v) {
  enum : uint16_t { kInputRegs = 1, kCoils, kInputs, kHolding };
  enum : uint16_t { kRead = 0, kWrite = 1 };  // binding types: map to variable, and back
  MbSection s;
  s.node(1, Q7DEMO_MB_UNIT, kSlaveMap, Q7DEMO_NAME);
  auto block = [&](uint16_t id, uint16_t area, uint16_t quantity, uint16_t size) {
    s.request({.id = id, .node = 1, .unit = Q7DEMO_MB_UNIT, .code = area, .start = 0,
               .quantity = quantity, .size = size});
  };
  block(kInputRegs, 4, 2, 4);
  block(kCoils, 1, Q7DEMO_MB_LAMP_COIL + 1, 3);
  block(kInputs, 2, 16, 2);
  block(kHolding, 3, 1, 2);
  auto bind = [&](uint16_t block_id, uint16_t item, uint16_t var, uint16_t type,
                  uint16_t mask = 0xFFFF) {
    s.binding({.request = block_id, .item = item, .mask = mask, .var_type = Q7BT_BOOL,
               .var_index = var, .type = type});
  };
  s.binding({.request = kInputRegs, .item = 0, .format = 2, .var_type = Q7BT_DINT,
             .var_index = v.count, .type = kWrite});
  // A master's coil write reaches its variable, as a coil's should; the program drives
  // LIGHT0 and LIGHT1 again in the same cycle, and LAMP until its next toggle.
  for (uint16_t i = 0; i < 16; ++i) bind(kCoils, i, uint16_t(v.light0 + i), kRead);
  bind(kCoils, Q7DEMO_MB_LAMP_COIL, v.lamp, kRead);
  for (uint16_t i = 0; i < 16; ++i) bind(kInputs, i, uint16_t(v.switch0 + i), kWrite);
  // Holding register 0 holds the lights, bit n for LIGHTn: the lights that the program
  // leaves alone themselves, and for the two it drives MBLIGHT0 and MBLIGHT1, which it ORs in.
  for (uint16_t i = 0; i < 16; ++i)
    bind(kHolding, 0, uint16_t(i < 2 ? v.mblight0 + i : v.light0 + i), kRead, uint16_t(1u << i));
  return s.bytes();
}

}  // namespace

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
  // The remote modules on COM1.
  b.var_dint("RPORT", Q7DEMO_REMOTE_PORT);
  for (int a = 1; a <= 3; ++a) b.var_dint("RADDR" + std::to_string(a), a);
  Q7Var rcom = b.var_bool("RCOM1", false);
  Q7Var rok1 = b.var_bool("ROK1", false);
  b.var_bool("ROK2", false);
  b.var_bool("ROK3", false);
  auto bools = [&b](const std::string& prefix, int n) {
    uint16_t first = 0;
    for (int i = 0; i < n; ++i) {
      Q7Var v = b.var_bool(prefix + std::to_string(i), false);
      if (i == 0) first = v.index;
    }
    return first;
  };
  uint16_t rdo0 = bools("RDO", 8), rdi0 = bools("RDI", 8), rout0 = bools("ROUT", 16),
           rin0 = bools("RIN", 14);
  // Bits 0 and 1 of the slave map's holding register.
  uint16_t mblight0 = bools("MBLIGHT", 2);
  b.block("D_4592", "RIO");
  b.block("D_4953", "ROUTS");
  b.block("D_4526", "RINS");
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
      OR_BOOL        LIGHT0, LAMP, MBLIGHT0
      OR_BOOL        LIGHT1, SWITCH0, MBLIGHT1
      MOVE_BOOL      ROUT0, LAMP
      MOVE_BOOL      RDO0, RIN0
  )");
  auto list = [](const std::string& prefix, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ", " + prefix + std::to_string(i);
    return s;
  };
  a.code("CALL_FB RIO, [ON, RPORT, RADDR1" + list("RDO", 8) + ", ROK1" + list("RDI", 8) + "]\n");
  a.code("CALL_FB ROUTS, [ON, RPORT, RADDR2" + list("ROUT", 16) + ", ROK2]\n");
  a.code("CALL_FB RINS, [ON, RPORT, RADDR3, ROK3" + list("RIN", 14) + "]\nRET\n");
  std::vector<uint16_t> words = a.finish();
  if (words.empty()) {
    if (error) *error = a.error();
    return {};
  }
  b.program("MAIN", words);
  // Optional devices: without the boards in the controller the demo runs as before, with
  // no board error.
  b.io_config(Q7Builder_IoChain(
      {{Q7DEMO_INPUT_TYPE, Q7DEMO_INPUT_SLOT, switch0.index, 16, 1},
       {Q7DEMO_OUTPUT_TYPE, Q7DEMO_OUTPUT_SLOT, light0.index, 16, 1},
       {5, 20, rcom.index, 1, 1, {Q7DEMO_REMOTE_PORT, Q7DEMO_REMOTE_BAUD, 1, 3000, 0, 0}}}));
  const Q7DemoVars v{count.index, lamp.index, message.index, switch0.index, light0.index,
                     on.index,    rcom.index, rok1.index,    rdo0,          rdi0,
                     rout0,       rin0,       mblight0};
  b.modbus(DemoSlaveMap(v));
  if (vars) *vars = v;
  return b.build();
}

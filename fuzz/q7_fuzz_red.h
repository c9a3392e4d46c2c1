// The redundancy target's pair (fuzz/q7_red_fuzz.cpp) and its seeds (q7_fuzz_red_seeds.cpp):
// the application both controllers run, whose code file lies in the standby's ROOT, and the
// addresses of the pair link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/vm/q7_opcodes.h"
#include "tests/builder/q7_image_builder.h"

namespace q7fuzz {

constexpr const char* kRedOwn = "127.0.86.2";      // the standby (its address is the lower)
constexpr const char* kRedPartner = "127.0.86.3";  // the active side the input plays
constexpr const char* kRedCodeFile = "\\System_Disk\\Trelvane\\q7.cod";

// Every kind of table the stream carries: status, a program, lock bytes, variables of each
// width, TIME, timers, the redundancy blocks' class and instance data, strings, SFC steps and
// transitions, the raw area; `words` more DINTs make its tables as large as a plant's.
inline std::vector<uint8_t> RedApp(const std::string& name = "REDFZ", uint16_t words = 600) {
  Q7ImageBuilder b;
  b.app(name, 1).period_ms(10).raw(64);
  b.var_dint("COUNT", 0);
  b.var_bool("FLAG", false);
  b.var_int("WORD", 0);
  b.var_lreal("REAL", 0.0);
  b.var_time("T", 0);
  b.var_string("S", 12, "abc");
  for (uint16_t i = 0; i < words; ++i) b.var_dint("X" + std::to_string(i), int32_t(i));
  b.highest_timer(2).highest_step(3).highest_transition(3);
  b.block("GETACTIVERTSTAT");
  b.block("ACTIVERTSWITCH");
  b.program("MAIN", {OP_RET});
  return b.build();
}

}  // namespace q7fuzz

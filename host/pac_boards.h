// The simulated backplane's own boards and the field around them, behind the slot port
// input and output of host/pac_sdk. Internal to the host layer; tests use the host_board_*
// calls of pac_sdk.h.
#pragma once

#include <cstdint>
#include <string>

struct HostBoardModel;

namespace host_boards {

// A digital board by its product number ("6231", "6526", ...), its id byte the board's own
// unless `id` overrides it (-1: the board's). False when the name is no digital board.
bool make_digital(const std::string& name, int id, int slot, HostBoardModel* out);
void reset_slot(int slot);  // the slot's board state back to power-on

// Faults of a slot, applied to every board in it.
struct Fault {
  bool pulled = false;     // the slot reads as empty (0xFF) and takes no writes
  int id = -1;             // register 0 reads this instead of the board's id
  bool ready_stuck = false;  // bit 0 of register 0 never shows ready
};
Fault& fault(int slot);

// Field inputs and outputs of a digital board (0 for a slot without one).
void set_inputs(int slot, uint32_t bits);
uint32_t outputs(int slot);
uint32_t output_writes(int slot);
bool is_digital(int slot);

// The field file below ROOT: read again when it changed (looked at every 20 ms at most);
// the outputs file is written whenever an output register is written.
void poll_field_file(uint32_t now);
void forget_field_file();

}  // namespace host_boards

// The simulated backplane: one board or bus-module model per slot (sim/board_model.h), the
// faults of each slot, and the field files around them. Internal to the simulated hardware
// (its table behind the SDK, sim/hardware.cpp, and the slot serial bus of sim/sbus_line.cpp
// use it); every call runs under the SDK's lock, host_pac_mutex().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/pac_hardware.h"
#include "sim/board_model.h"

namespace sim_backplane {

// Faults of a slot, applied to whatever board is in it.
struct Fault {
  bool pulled = false;       // the slot reads as empty (0xFF) and takes no writes
  int id = -1;               // register 0 reads this instead of the board's id
  bool ready_stuck = false;  // bit 0 of register 0 never shows ready
};

// The board table (sim/board_table.cpp): the model of a controller.txt name, from the
// models registered by name first, then the families by product number, else a plain
// register file whose register 0 reads `id`.
std::unique_ptr<SimSlotModel> make_model(const std::string& name, int id, int slot);

// Puts a model in the slot (null: the slot is empty), powered on at `now`.
void attach(int slot, std::unique_ptr<SimSlotModel> model, uint32_t now);
SimSlotModel* at(int slot);  // brought up to `now` by the callers below, not by this
// The model in the slot brought up to the tick: null for an empty or pulled slot.
SimSlotModel* live(int slot, uint32_t now);
const Fault& fault(int slot);
// A pulled board put back is powered on again.
void set_fault(int slot, const Fault& fault, uint32_t now);

// Register access with the slot's faults applied; the model sees the tick first.
uint8_t read(int slot, uint32_t reg, uint32_t now);
void write(int slot, uint32_t reg, uint8_t value, uint32_t now);

// field_in.txt below ROOT, read again when it changed (looked at every 20 ms at most):
// "slotN.<key>" lines go to the slot's model (the faults of the slot to the backplane),
// "comN.<key>" lines to the serial device played inside the driver on port N.
void poll_field_file(uint32_t now);
void forget_field_file();
// field_out.txt written now (tests; the writer thread does it otherwise).
void write_field_out();

}  // namespace sim_backplane

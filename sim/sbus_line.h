// The slot serial bus of the simulated controller: the line "COM0" that the SDK's slot
// selection (pac_ChangeSlot) connects to one slot at a time. Played inside the driver as the
// serial device of port 0 (unless serial_ports.txt gives com0 a device path): what the driver
// sends reaches the slot serial-bus module of the selected slot (sim/board_model.h), and its
// replies come back at the ticks and at the pace of the line's baud rate.
#pragma once

#include <cstdint>

// The slot selection changed at `now` (called by pac_ChangeSlot under the SDK's lock).
void sim_sbus_line_selected(int slot, uint32_t now);
// Attaches the line to port 0 (done when controller.txt is read).
void sim_sbus_line_attach();
// Bytes the line has taken from the driver so far (tests: a request has reached the module
// once this has grown by its length).
uint64_t sim_sbus_line_heard();

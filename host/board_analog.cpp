// STAND-IN: the analog input, analog output and PWM boards are not simulated yet; no product
// number is one of theirs.
#include "host/board_model.h"

std::unique_ptr<HostSlotModel> host_make_analog_board(const std::string&, int, int) {
  return nullptr;
}

// STAND-IN: the counter boards are not simulated yet; no product number is one of theirs.
#include "host/board_model.h"

std::unique_ptr<HostSlotModel> host_make_counter_board(const std::string&, int, int) {
  return nullptr;
}

// STAND-IN: no slot serial-bus module is simulated yet; no product name is one of theirs.
#include "host/board_model.h"

std::unique_ptr<HostSlotModel> host_make_sbus_module(const std::string&, int, int) {
  return nullptr;
}

// The simulated hardware as the SDK's table: the backplane and the slot serial bus behind it.
#include "sim/hardware.h"

#include <string>

#include "host/pac_hardware.h"
#include "host/pac_sdk.h"
#include "sim/backplane.h"
#include "sim/board_model.h"
#include "sim/sbus_line.h"

namespace {

// The models controller.txt names go into their slots (sim/board_table.cpp), and the slot
// serial bus line onto COM0.
void configure(const std::string* models, const int* ids, uint32_t now) {
  for (int k = 0; k < PAC_MAX_SLOTS; ++k)
    sim_backplane::attach(
        k, models[k].empty() ? nullptr : sim_backplane::make_model(models[k], ids[k], k), now);
  sim_sbus_line_attach();
}

constexpr HostPacHardware kHardware = {configure,
                                       sim_backplane::read,
                                       sim_backplane::write,
                                       sim_sbus_line_selected,
                                       sim_backplane::poll_field_file,
                                       sim_backplane::forget_field_file,
                                       sim_board_state_flush};

}  // namespace

void sim_install_hardware() { host_pac_set_hardware(&kHardware); }

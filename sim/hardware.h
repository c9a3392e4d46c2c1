// The simulated hardware behind the controller SDK: the backplane's boards and slot
// serial-bus modules, the slot serial bus COM0 and the field files. The driver installs it
// at its start, before anything reads the controller; tests, benchmarks and fuzz targets
// that link it have it installed before main (tests/support/sim_hardware.cpp).
#pragma once

// Puts the simulated hardware's table behind the SDK (host_pac_set_hardware).
void sim_install_hardware();

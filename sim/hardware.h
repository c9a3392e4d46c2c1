// The simulated hardware behind the controller SDK: the backplane's boards and slot
// serial-bus modules, the slot serial bus COM0 and the field files. Installed first, before
// anything reads the controller, by the driver and by every test, benchmark and fuzz program
// that links it (the table of routes, shell/main/start_routes.cpp).
#pragma once

// Puts the simulated hardware's table behind the SDK (host_pac_set_hardware).
void sim_install_hardware();

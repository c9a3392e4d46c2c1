// The database build's services from the subsystems above the kernel, installed at the
// kernel's start (the table of routes, shell/main/start_routes.cpp).
#pragma once

// The real services of the database build: the slot I/O driver, Modbus and the external
// variables (Q7DB_SetServices).
void Q7DB_InstallServices();

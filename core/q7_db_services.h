// The database build's services from the subsystems above the kernel, installed by the
// driver's main routine once at start.
#pragma once

// The real services of the database build: the slot I/O driver, Modbus and the external
// variables (Q7DB_SetServices).
void Q7DB_InstallServices();

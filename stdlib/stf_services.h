// The driver's services for the standard functions, kept apart so that the kernel library
// links without the driver's error reporter and Modbus.
#pragma once

// Installs the real ones (Q7Stf_SetServices): drv_report_error and Q7Mb_SetDeviceId.
void Q7Stf_InstallServices();

// CPU and memory load of the controller, measured by the monitor thread.
// STAND-IN: nothing is measured yet; a later change builds the measurement.
#pragma once

// Measures when more than 1000 ms passed since the last measurement; 1 when it measured.
int drv_update_load();

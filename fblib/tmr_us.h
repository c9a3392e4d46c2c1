// Microsecond timers (the TMR_* functions): the driver's entry.
// STAND-IN: the timers are not built yet.
#pragma once

// Clears all timer records (first cycle of every run and after an on-line change).
void tmr_reset_all();

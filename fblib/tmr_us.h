// Microsecond timers (TMR_START, TMR_GET, TMR_RESET, TMR_STOP): six timers, 0..5, on the
// platform's performance counter.
#pragma once

// Clears all timer records (first cycle of every run and after an on-line change).
void tmr_reset_all();

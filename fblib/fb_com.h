// The serial-port blocks' port records, for the I/O driver's first cycle and stop.
#pragma once

// First cycle of every run: every record closed and made ready.
void comblk_reset_ports();
// Application stop: the ports the COM_* blocks opened are closed.
void comblk_close_ports();

// The PLC cycle thread: one kernel cycle after another under "Q7VMCycle", the cycle
// statistics and the sleep that leaves the worker its share of the processor.
#pragma once

#include <cstdint>

#include "host/ce_base.h"

// State 1 and a new cycle thread (priority 113, quantum 100 ms); 0 done, 1 when the thread
// could not be created (state back to 0).
int drv_start_cycle();
// State 2, then waits in steps of 10 ms until the thread has set 0; nothing without a thread.
// A cycle still running 2 s after the request has a program that does not end its pass: it
// is asked to stop (Q7VM_SetStopRequest), which ends its run with error 39.
void drv_stop_cycle();
int drv_create_cycle_thread();
DWORD drv_cycle_thread_proc(void* argument);
void drv_cycle_loop();

// The sleep after a turn, advancing the turn counter (0..99): 1 ms every 100th turn, else
// (9 x busy client slots + 40 x previous turn in ms) / 100 + 1.
uint32_t drv_cycle_sleep_ms(uint16_t* turn, uint32_t busy_slots, uint32_t previous_ms);

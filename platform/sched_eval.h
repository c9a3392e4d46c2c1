// The schedule evaluator: the channel tables in force, and the pass that picks each enabled
// channel's period, day list and time slot from the controller clock once a second on the
// monitor thread and hands the slot's values to the channel's outputs (sched_outputs.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sched_file.h"
#include "platform/sched_outputs.h"

// Set when a file installed through the service was loaded: the redundancy stream sends it
// to the standby controller and clears the flag.
extern std::atomic<uint8_t> sched_file_changed;

// All ten channel enables 0; in every channel the defaults, period enables, yearly flags and
// list enables 0; highest enabled channel 0.
void sched_clear();
// Puts a parsed file's channels in force (the loader's last step).
void sched_install_table(const SchedTable* table);

// The evaluator pass, every 1000 ms on the monitor thread: the reload register 8215 asks
// for, the FALSE/0/0.0 of a channel just disabled, then (every 5 s and in each of the first
// five seconds of a minute) the values of every enabled channel.
void sched_run();

// The slot of a channel's (1..10) period (0..4) list (0..2 weekday lists 1..3, 3 the special
// date `special` 0..49) that covers `time` (hour x 100 + minute): 1 with its values, -1 when
// none does or an argument is out of range.
int sched_find_slot(int channel, int period, int list, int special, uint32_t time,
                    uint8_t* out_bool, int32_t* out_dint, float* out_real);

// Set by the first cycle once the file is loaded; cleared at the start of a run and at I/O
// close. Clearing waits for a pass in progress and forgets the outputs and their values.
void sched_set_configured(bool configured);
uint8_t sched_configured();

// Bit c - 1 for each enabled channel c (line 2 of the file), for the scheduler record's BOOL
// channels.
uint16_t sched_channel_enables();

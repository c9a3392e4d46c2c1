// The backplane's counter boards: the 3-channel counter board and the 8-channel
// counter/frequency board, set up from their I/O records and scanned every cycle.
#pragma once

#include <cstdint>

struct IoDeviceRecord;

void slot_cnt3_configure(int slot, const int modes[3], int switch_on, uint32_t* block,
                         bool keep_counts);
int slot_cnt3_status_bit(int slot, int counter);
void slot_cnt3_scan();
void slot_cnt8_configure(int slot, const IoDeviceRecord& record, uint32_t* block,
                         bool keep_counts);
void slot_cnt8_scan();
// A slot's board was lost: its counter boards' configured marks are cleared.
void slot_cnt_forget(int slot);

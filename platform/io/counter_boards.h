// The backplane's counter boards, driven through their byte registers: the 3-channel counter
// board (id byte 50) and the 8-channel counter/frequency board (id byte 113), which keeps its
// channel settings in an on-board serial EEPROM. The I/O configuration sets them up, the two
// scans of the I/O exchange keep 64-bit counts and averaged frequencies in the slot's counter
// block, and the counter functions read, start, stop and preset those counts.
//
// The slot counter block (32 words of the I/O driver's area, kept by a hot restart): bytes
// 0..7 are the counting flags of channels 0..7 (non-zero: counting), then eight 64-bit
// values, low word first (value c at words 2 + 2c, 3 + 2c).
//
// Operations answer 0, -2 for a slot outside 0..7, -1 when the slot's id byte is not the
// board's and -3 for a bad counter or channel, and then touch no register.
#pragma once

#include <cstdint>

struct IoDeviceRecord;

constexpr uint8_t CNT3_BOARD_ID = 50;
constexpr uint8_t CNT8_BOARD_ID = 113;
constexpr int CNT8_NO_MODE = 12;  // a channel's mode before the EEPROM restored one

// ---- 3-channel counter board (counters 0..2) ---------------------------------------------
// Counters 0 and 1 count in 32 bits, counter 2 in 24 (its count registers are 12..14;
// register 15 is the board's control register).
int slot_cnt3_check(int slot, int counter);
int slot_cnt3_init(int slot);
int slot_cnt3_set_mode(int slot, int counter, int mode);  // -4 for a mode outside 1..3
int slot_cnt3_set_switch(int slot, int counter, int on);  // -4 for a value above 1
int slot_cnt3_clear(int slot, int counter);
int slot_cnt3_status(int slot, int counter, int* out);  // bit 5 of the counter's control
int slot_cnt3_read(int slot, int counter, uint32_t* out);
void slot_cnt3_scan();  // every cycle; reads the counters once a second

// ---- 8-channel counter/frequency board (channels 0..7) -------------------------------------
int slot_cnt8_check(int slot, int channel);
int slot_cnt8_init(int slot);
int slot_cnt8_set_mode(int slot, int channel, int mode);  // -10 for a mode above 4
int slot_cnt8_set_input_flag(int slot, int channel, int on);
int slot_cnt8_set_filter_enable(int slot, int channel, int on);
int slot_cnt8_set_filter(int slot, int channel, int width);  // -10: width > 32767, channel > 7
int slot_cnt8_reset_channel(int slot, int channel);
int slot_cnt8_set_prescaler(int slot, int channel, int on);
int slot_cnt8_read_count(int slot, int channel, uint32_t* out, int* decreased);
int slot_cnt8_read_pair(int slot, int channel, int32_t* out, int* decreased);
int slot_cnt8_read_period(int slot, int channel, uint32_t* out);  // 10 ns ticks; 0: none new
int slot_cnt8_read_freq(int slot, int channel, uint32_t* out);  // Hz; -15: none within the limit
// The channel's hardware count by its mode (mode 3: channel c; pair modes 0, 1, 4: channels
// 2c - (2c + 1)); 0 in any other mode or on a failed check.
uint32_t slot_cnt8_read(int slot, int channel);
void slot_cnt8_clear(int slot, int channel);
void slot_cnt8_scan();  // every cycle
// The board's serial EEPROM, 64 words: 0, -2 bad slot, -10 address outside 0..63; a write
// answers 15 when the EEPROM never reports ready.
int slot_cnt8_eeprom_read(int slot, int address, uint16_t* out);
int slot_cnt8_eeprom_write(int slot, int address, uint16_t value);

// ---- set-up from the I/O records and supervision -------------------------------------------
// A 3-channel board from its record's modes (1..3) and switch. The counts in the slot's
// counter block are kept (the caller zeroed them when the slot held another type).
void slot_cnt3_configure(int slot, const int modes[3], int switch_on);
// An 8-channel board from a 0x6361C, 0x6361F4 or 0x6361F8 record; the counts in the slot's
// counter block are kept unless the caller zeroed them.
void slot_cnt8_configure(int slot, const IoDeviceRecord& record);
// The slot's board is gone: its counter boards' configured marks are cleared, so the scans
// skip it until it is configured again, and the last readings taken from it no longer count
// (a board put back has counted from 0 again).
void slot_cnt_forget(int slot);
// A new run: the configured marks are cleared; the last readings stay, for the catch-up of a
// board that its slot keeps.
void slot_cnt_new_run(int slot);
// Before a board that its slot keeps is set up again, which resets its counters: its counting
// channels are brought up to date from the hardware, against the last readings this process
// took from the same board (none in a process's first run, once the board was lost, or when
// the board shows it was put back while the application was stopped: it has counted anew).
void slot_cnt_catch_up_kept(int slot, bool eight);
// Every counting channel of the configured boards brought up to date from the hardware now
// (the state a stop saves holds every pulse counted until the stop).
void slot_cnt_catch_up_all();
bool slot_cnt3_configured(int slot);
bool slot_cnt8_configured(int slot);
int slot_cnt8_mode(int slot, int channel);  // CNT8_NO_MODE for a bad slot or channel

// ---- the counts as the counter functions reach them ----------------------------------------
// `eight`: the 8-channel board (channels 0..7 in mode 3, 0..3 in the pair modes), else the
// 3-channel board (0..2). Each answers false for a slot or channel the board does not
// configure in that way, and then changes nothing.
bool slot_cnt_board_usable(int slot, bool eight, int channel);
// When counting, the hardware count read now is added to the value (signed 32-bit step).
bool slot_cnt_board_catch_up(int slot, bool eight, int channel);
bool slot_cnt_board_value(int slot, bool eight, int channel, uint64_t* value, bool* counting);
// Counting from the hardware count read now (nothing changes when already counting).
bool slot_cnt_board_start(int slot, bool eight, int channel);
// A last catch-up, then counting stops.
bool slot_cnt_board_stop(int slot, bool eight, int channel);
// The hardware channel cleared, its count read again, and the value set to `preset`.
bool slot_cnt_board_preset(int slot, bool eight, int channel, uint64_t preset);

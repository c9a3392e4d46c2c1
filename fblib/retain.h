// Retain storage: variables bound to cells of the controller's battery-backed memory
// (RETAIN_VAR, RETAIN_ARY) are restored from them when declared and written back, page by
// changed page, after every cycle. Battery memory (memory area 0), byte addresses:
// 0..39,999 the 4-byte cells 1..10,000; 40,000..55,999 the 8-byte cells 10,001..12,000;
// 56,000 the flag word. The cell area is handled as 140 pages of 400 bytes.
#pragma once

#include <cstdint>

struct Q7Database;

constexpr uint32_t RETAIN_PAGE_BYTES = 400;
constexpr int RETAIN_PAGES = 140;
constexpr uint32_t RETAIN_FLAG_ADDRESS = 56000;
constexpr uint32_t RETAIN_VALID_MARK = 0x499602D2;  // the flag word of valid retained data

// First cycle of every run and first cycle after an on-line change, before the programs:
// forgets the definitions and reads the stored image from battery memory.
void retain_reset();
// After every cycle: the changed pages (and a changed flag word) go to battery memory
// together, so a power cut keeps either this cycle's values or the previous cycle's.
void retain_cycle(Q7Database* db);

// For the redundancy layer (never started in this build). Pages are written by the standby;
// marking all pages (those in use) also marks the flag word, so that a new standby gets all.
void retain_write_block(int k, const uint8_t* data);
void retain_mark_all_blocks();
// The active side's snapshot, on the cycle thread: page k's 400 bytes when it is marked to
// send (the mark tested and cleared at once), 1; else 0. The same for the flag word.
int retain_take_block(int k, uint8_t* out);
int retain_take_flag(uint32_t* word);
uint32_t retain_read_flag_word();
void retain_write_flag_word(uint32_t value);

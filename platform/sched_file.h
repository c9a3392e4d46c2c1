// The schedule file "schedule_in_pac.txt": its channel tables, the line reader, the checked
// parser, the loader that the first cycle and the evaluator call, and the entries through
// which the redundancy stream reads the installed file and installs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int SCHED_CHANNELS = 10;
constexpr int SCHED_PERIODS = 5;   // period 0 is the fallback without a date range
constexpr int SCHED_LISTS = 3;     // weekday lists 1..3
constexpr int SCHED_SPECIALS = 50;
constexpr int SCHED_TABLES = 5;
constexpr int SCHED_SLOTS = 15;
constexpr uint16_t SCHED_SLOT_UNUSED = 9999;  // start and end of a slot not in use
constexpr uint32_t SCHED_LINES = 2 + SCHED_CHANNELS * 56;  // lines after these are not read
constexpr uint32_t SCHED_LINE_MAX = 2398;                  // characters before the CR
constexpr uint32_t SCHED_FIELDS_MAX = 280;
constexpr uint32_t SCHED_FIELD_MAX = 15;
// The largest file the schedule service moves: its CRC list (two bytes per 2000-byte block,
// one entry more than full blocks) must fit the service's 2000-byte buffer.
constexpr uint32_t SCHED_FILE_MAX = 1997999;
// Set to 1 when a new file is installed; the evaluator then reloads it within a second.
constexpr uint32_t SCHED_RELOAD_REGISTER = 8215;

// Controller paths: the installed file, the service's upload target, the loader's working
// copy (a file of its own, so an upload in progress never feeds the loader).
extern const char* const kSchedInstalledFile;  // "\System_Disk\Trelvane\schedule_in_pac.txt"
extern const char* const kSchedStagingFile;    // "\EMAIL_ETH\schedule_in_pac.txt"
extern const char* const kSchedWorkingFile;    // "\System_Disk\Trelvane\schedule_in_pac.work"

// One time slot of a table: hour x 100 + minute; SCHED_SLOT_UNUSED in both when not in use.
struct SchedSlot {
  uint16_t start, end;
  uint8_t out_bool;
  int32_t out_dint;
  float out_real;
};

struct SchedPeriod {
  uint32_t start, end;        // year x 10000 + month x 100 + day; 0 and 0 for period 0
  uint8_t yearly;             // a date of the range had the year 1999: every year
  uint8_t list_enable[4];     // weekday lists 1..3, special dates
  uint8_t weekday[SCHED_LISTS][7];  // Sunday .. Saturday
  uint8_t list_table[SCHED_LISTS];  // 0-based
  uint32_t special[SCHED_SPECIALS];  // year x 10000 + month x 100 + day, 0 = not in use
  uint8_t special_table[SCHED_SPECIALS];  // 0-based
  SchedSlot slot[SCHED_TABLES][SCHED_SLOTS];
};

struct SchedChannel {
  uint8_t period_enable[SCHED_PERIODS];
  uint8_t default_bool;
  int32_t default_dint;
  float default_real;
  SchedPeriod period[SCHED_PERIODS];
};

// Everything one file gives: the ten channel enables of line 2, the highest enabled
// channel (1..10, 0 when none) and the channel records.
struct SchedTable {
  uint8_t enable[SCHED_CHANNELS];
  uint8_t highest;
  SchedChannel channel[SCHED_CHANNELS];
};

// Where the bytes of a file come from: an open file, or bytes in memory when `file` is null.
struct SchedReader {
  FILE* file;
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint32_t line;  // lines read so far
};

// One line: its fields (field mode), or the start of the title (text mode), and why it was
// refused.
struct SchedLine {
  uint32_t count;
  char field[SCHED_FIELDS_MAX][SCHED_FIELD_MAX + 1];
  char title[256];
  const char* why;
};

// Why a file was refused: the line (1..) and a text.
struct SchedError {
  uint32_t line;
  char text[120];
};

// Reads one line. Text mode (the title): the number of characters. Field mode: the number
// of fields. -1 at the end of the file before the line, -2 when a byte cannot be read, -3 for
// a line the lexical rules refuse (a CR without LF, an LF alone, a bad character, a field over
// 15 characters, more than 280 fields, a line over 2398 characters, a file ending inside the
// line); `why` then says which.
int sched_read_line(SchedReader* reader, int text_mode, SchedLine* line);

// Parses and checks a whole file into `table`; 0 when it is good, else 1 with `error` filled.
int sched_parse(SchedReader* reader, SchedTable* table, SchedError* error);
// Checks the file at a controller path as the loader would read it; 0 when it is good.
int sched_check_file(const char* path, SchedError* error);

// Loads the installed file through the working copy into the evaluator's channels: a good
// file replaces them, a bad one clears them (and is reported); a missing one leaves them
// and register 8215 as they are.
void sched_load_file();
// The same load when register 8215 asked for it: a good file is also marked for the
// redundancy stream (sched_file_changed).
void sched_reload_file();

// For the redundancy data stream. The installed file whole into `buffer`: 1 with *size set,
// 0 when there is none, it cannot be read or it is larger than `capacity`.
uint8_t sched_read_installed_file(uint8_t* buffer, uint32_t capacity, uint32_t* size);
// Checks `data` as a schedule file and installs it (written whole to a temporary file and
// renamed into place), then asks the evaluator to reload it through register 8215.
// 0 installed; 1 refused as a schedule file (`error` says why); 2 it could not be written.
int sched_install_file(const uint8_t* data, uint32_t n, SchedError* error);

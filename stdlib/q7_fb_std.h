// The kernel's built-in function blocks (edges, bistables, counters, timers, pulses, analog
// and signal blocks, serial, date and time, stacks, alarms, CSV log, SFC steps).
//
// The family's header for the rest of the driver: the handler by class id is defined in
// fb_std_table.cpp, the CSV row writer with the CSV log block in fb_csvlog.cpp.
#pragma once

#include <cstdint>

#include "core/vm/q7_blocks.h"

// Handler of the built-in block with class id `class_id`; null when it is not one of the
// blocks served here (the registry then asks the other owners of built-in classes).
Q7FbHandler Q7Fb_StdBlockHandler(uint16_t class_id);

struct Q7Os_File;
// Appends one row of CSV logging list k of the application's code image to `file`; false
// with *error 3 (no lists), 4 (k out of range) or 5 (a value or the write failed), true with
// *error 0.
bool Q7Stf_CsvWriteRow(Q7Database* db, Q7Os_File* file, int32_t k, int32_t* error);
